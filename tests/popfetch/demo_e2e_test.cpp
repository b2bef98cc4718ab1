// popfetch against popdemo, both as the programs users run: fetching,
// delivery byte for byte, deletion, interrupted runs, login failures, the
// queries, and what the output never shows.
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "DemoFixture.h"

using namespace popfetch::test;

namespace {

// PasswordNeverReachesTheOutput searches all output for this text, so it must be something that
// cannot turn up there for any other reason.
constexpr const char* kPassword = "Zq9-demo-secret-7781";

class DemoE2e : public DemoFixture {
 protected:
  DemoE2e() : DemoFixture(kPassword) {}

  void SetUp() override {
    DemoFixture::SetUp();
    // Twelve is written into the counts, sizes and message numbers of the tests below. A changed
    // sample set stops each test here, because a fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_EQ(source.size(), 12u);
  }

  // Runs popfetch once and waits for it. The Maildir path is known only at run time, so callers
  // write "" where it belongs. The callback gets the process id, which lets a test send a signal
  // or start a second run while this one is still going.
  RunResult Fetch(std::vector<std::string> more = {"--maildir", ""}, int timeoutMs = 60000,
                  const std::function<void(pid_t, const std::string&)>& during = {}) {
    // Each empty element is replaced, whatever option stands before it, so an argument that is
    // really empty cannot be passed through here.
    for (auto& m : more)
      if (m.empty()) m = maildir;
    return RunProgram(Args(more), Env(), timeoutMs, during);
  }
};

}  // namespace

TEST_F(DemoE2e, FirstRunFetchesAllTheSecondNothingNew) {
  Serve();
  RunResult first = Fetch();
  ASSERT_EQ(first.status, 0) << Describe(first);
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir))) << "every message byte for byte";
  EXPECT_NE(first.out.find("12 new messages"), std::string::npos) << first.out;
  EXPECT_TRUE(first.err.empty()) << first.err;
  RunResult second = Fetch();
  // Status 1 means that there was nothing to do, not that something failed. Later tests tell it
  // apart from 0 in the same way.
  EXPECT_EQ(second.status, 1) << Describe(second);
  EXPECT_NE(second.out.find("no new messages"), std::string::npos) << second.out;
  EXPECT_EQ(MaildirMessages(maildir).size(), 12u) << "nothing fetched twice";
  EXPECT_EQ(ServedCount(), 12u) << "--keep is the default";
  RunResult all = Fetch({"--maildir", "", "--all", "-q"});
  EXPECT_EQ(all.status, 0) << Describe(all);
  EXPECT_TRUE(all.out.empty()) << "--quiet: " << all.out;
  // Twelve from the first run and the same twelve again; the run between them added none.
  EXPECT_EQ(MaildirMessages(maildir).size(), 24u) << "--all takes the seen ones too";
}

TEST_F(DemoE2e, ProgressLineThenOneLineSummary) {
  Serve();
  RunResult r = Fetch({"--maildir", "", "--progress"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Redrawn in place on stderr; the last drawing shows everything done.
  EXPECT_NE(r.err.find("\rdemo@127.0.0.1 ["), std::string::npos) << r.err;
  // The progress line counts in whole KiB, so the total that the summary gives as 307.5 stands
  // here as 308.
  EXPECT_NE(r.err.find("12/12  308/308 KiB"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << "the line is ended before the summary";
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
  // time taken follows " in " and differs from run to run, so the comparison stops there.
  EXPECT_EQ(r.out.rfind("demo@127.0.0.1: 12 new messages (307.5 KiB) delivered to Maildir " + maildir + " in ", 0), 0u)
      << r.out;
  RunResult again = Fetch({"--maildir", "", "--progress"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.empty()) << "nothing to fetch, no progress line: " << again.err;
}

TEST_F(DemoE2e, MboxAndCommandDeliveriesAreByteExact) {
  Serve();
  // This run and the --pipe run below each get a state file of their own. With a shared one, the
  // second run would find every message already seen and deliver nothing.
  RunResult r = Fetch({"--mbox", dir / "box.mbox", "--state", dir / "s1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  std::string box = Slurp(dir / "box.mbox");
  EXPECT_TRUE(SameMessages(source, MboxMessages(box)));
  // Quoting puts one more '>' before a line that starts with "From " after any number of '>'.
  // Lines that came with none, one and two therefore stand in the file with one, two and three.
  EXPECT_NE(box.find("\n>From the desk of Bob\n>>From an earlier quote\n>>>From two levels down\n"), std::string::npos)
      << "mboxrd quoting";
  EXPECT_EQ(box.rfind("From hello@example.test ", 0), 0u) << "the envelope sender comes from Return-Path";

  // Each message to a command, one file per message.
  std::filesystem::create_directory(dir.path / "piped");
  // The shell that runs the command expands mktemp anew for each message, so no message overwrites
  // the one before it.
  const std::string cmd = "cat > \"$(mktemp '" + (dir / "piped") + "/m.XXXXXX')\"";
  r = Fetch({"--pipe", cmd, "--state", dir / "s2"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  std::vector<std::string> piped;
  for (auto& f : FilesIn(dir.path / "piped")) piped.push_back(Slurp(f));
  // The random file names say nothing about the order of the messages, so the contents are sorted
  // before they are compared.
  std::sort(piped.begin(), piped.end());
  EXPECT_TRUE(SameMessages(source, piped));
}

TEST_F(DemoE2e, FailingDeliveryCommandRecordsNothing) {
  Serve();
  // The command reads the whole message before it fails, so only its exit status can be what makes
  // the delivery fail.
  RunResult bad = Fetch({"--pipe", "cat >/dev/null; exit 75"});
  // Two statuses are in play: 75 is the command's own, which the error text must quote, and 74 is
  // what popfetch ends with when a delivery fails.
  EXPECT_EQ(bad.status, 74) << Describe(bad);
  EXPECT_NE(bad.err.find("status 75"), std::string::npos) << bad.err;
  // Going over to a Maildir does not make old messages new again. All twelve arrive only if the
  // failed run recorded none of them as seen.
  RunResult good = Fetch({"--maildir", ""});
  ASSERT_EQ(good.status, 0) << Describe(good);
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir))) << "the failed messages come on the next run";
}

TEST_F(DemoE2e, DeleteEmptiesTheMailbox) {
  Serve();
  RunResult r = Fetch({"--maildir", "", "--delete"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("12 deleted"), std::string::npos) << r.out;
  EXPECT_EQ(ServedCount(), 0u);
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));
  // On the emptied mailbox the same command has nothing to fetch and nothing to delete, which
  // gives status 1.
  r = Fetch({"--maildir", "", "--delete"});
  EXPECT_EQ(r.status, 1) << Describe(r);
}

TEST_F(DemoE2e, KeptMessagesAreDeletedByALaterDeleteRun) {
  Serve();
  ASSERT_EQ(Fetch().status, 0);
  RunResult r = Fetch({"--maildir", "", "-d"});
  // A run with nothing new normally ends with 1; deleting counts as work done, so this one ends
  // with 0.
  EXPECT_EQ(r.status, 0) << "nothing new, but deleted: " << Describe(r);
  EXPECT_NE(r.out.find("12 deleted"), std::string::npos) << r.out;
  EXPECT_EQ(ServedCount(), 0u) << "what was delivered before goes too";
  // Still one copy of each: the second run deleted the messages without fetching them again.
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));
}

TEST_F(DemoE2e, WrongPasswordGivesTheLoginStatus) {
  Serve();
  Spit(dir / "bad", "not-the-password\n");
  ::chmod((dir / "bad").c_str(), 0600);
  // Written out in full instead of going through Fetch, because the password file has to be the
  // one with the wrong password.
  std::vector<std::string> args = {POPFETCH_BIN,
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(server->Port()),
                                   "--user",
                                   "demo",
                                   "--password-file",
                                   dir / "bad",
                                   "--maildir",
                                   maildir,
                                   "--state",
                                   state};
  for (const char* auth : {"auto", "user", "apop"}) {
    auto a = args;
    a.insert(a.end(), {"--auth", auth});
    RunResult r = RunProgram(a, Env());
    EXPECT_EQ(r.status, 77) << auth << ": " << Describe(r);
    EXPECT_NE(r.err.find("login as demo refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("invalid user name or password"), std::string::npos) << "the server's own words: " << r.err;
  }
  // The folder may never have been made, which is fine too. Asking for its existence first keeps
  // FilesIn from being called on a missing folder.
  EXPECT_FALSE(std::filesystem::exists(maildir + "/new") && !FilesIn(maildir + "/new").empty());
}

TEST_F(DemoE2e, PasswordNeverReachesTheOutput) {
  Serve();
  for (const char* auth : {"user", "apop"}) {
    // --all is needed for the second round: the first has already fetched everything, and without
    // it the run would end with status 1.
    RunResult r = Fetch({"--maildir", "", "--auth", auth, "-v", "--all"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    const std::string shown = std::string(auth) == "user" ? "> PASS ********" : "> APOP demo ";
    // The login command itself must be in the log, masked for PASS. Otherwise the two searches
    // above would also succeed if -v printed nothing at all.
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
  }
  // From the environment, the variable is gone before delivery commands run.
  auto a = Args({"--pipe", "env | grep -c POPFETCH_SECRET_PW > /dev/null && exit 9 || cat >/dev/null", "--all"});
  // Takes out two elements, the option and the path after it, so that the environment variable is
  // the only source of the password.
  a.erase(std::find(a.begin(), a.end(), "--password-file"), std::find(a.begin(), a.end(), "--password-file") + 2);
  a.insert(a.end(), {"--password-env", "POPFETCH_SECRET_PW"});
  auto env = Env();
  env["POPFETCH_SECRET_PW"] = kPassword;
  // If the variable reached the delivery command, grep would find it, the command would exit with
  // 9 and the run could not end with 0. If it is gone, grep fails and cat takes the message.
  RunResult r = RunProgram(a, env);
  EXPECT_EQ(r.status, 0) << Describe(r);
}

TEST_F(DemoE2e, PipeliningOnlyWhenTheServerAnnouncesIt) {
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "PIPELINING announced" : "no PIPELINING");
    Serve(announce ? std::vector<std::string>{} : std::vector<std::string>{"--no-pipelining"});
    RunResult r = Fetch({"--maildir", "", "-v", "--all", "--delete"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // The Maildir is kept from round to round while the mailbox is refilled, so the second round,
    // the one without PIPELINING, ends at 24.
    EXPECT_EQ(MaildirMessages(maildir).size(), announce ? 12u : 24u);
    // Commands sent before the reply to the one before them.
    int outstanding = 0, most = 0;
    auto starts = [](const std::string& l, const char* p) { return l.rfind(p, 0) == 0; };
    bool inBatch = false;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      // Each command raises the count and each status reply lowers it. RETR, RETR, +OK gives 1, 2,
      // 1 and a peak of 2, while RETR, +OK, RETR, +OK never gets above 1.
      if (starts(line, "> RETR ") || starts(line, "> DELE ")) {
        // Replies from before the first RETR or DELE, such as those to the login, are not counted.
        // They would take the count below zero and hide commands sent ahead.
        inBatch = true;
        most = std::max(most, ++outstanding);
      } else if (inBatch && (starts(line, "< +") || starts(line, "< -"))) {
        --outstanding;
      }
    }
    if (announce) {
      EXPECT_GT(most, 1) << r.err;
    } else {
      EXPECT_EQ(most, 1) << r.err;
    }
    EXPECT_EQ(ServedCount(), 0u);
    // --delete has emptied the mailbox, so the samples are copied back and the state is removed.
    // The server goes too, since the next round starts one with other options.
    std::filesystem::remove_all(served);
    std::filesystem::copy(SAMPLE_MAILDIR, served, std::filesystem::copy_options::recursive);
    std::filesystem::remove(state);
    server.reset();
  }
}

// The server goes away, resets, or stops answering in the middle of a
// message; the next run brings the rest, and nothing comes twice.
class Interrupted : public DemoE2e, public ::testing::WithParamInterface<std::tuple<const char*, bool, bool>> {};

TEST_P(Interrupted, NextRunResumesWithoutLossOrDuplicates) {
  auto [kind, pipelining, del] = GetParam();
  // About two thirds into the reply stream: inside the largest message.
  Serve({"--fault", std::string(kind) + ":180000"});
  // Only the stalled server needs a short time-out to be given up on; the
  // other runs get one that a busy machine does not reach.
  const bool stall = std::string(kind) == "stall";
  std::vector<std::string> more = {"--maildir", ""};
  if (!pipelining) more.insert(more.end(), {"--pipelining", "off"});
  if (del) more.push_back("--delete");
  auto withTimeout = [&](const char* seconds) {
    auto a = more;
    a.insert(a.end(), {"--timeout", seconds});
    return a;
  };
  RunResult first = Fetch(withTimeout(stall ? "2" : "20"));
  EXPECT_EQ(first.status, 75) << Describe(first);
  const size_t afterFirst = MaildirMessages(maildir).size();
  // At least one message in and at least one still to come shows that the fault struck in the
  // middle of the fetch, not before or after it.
  EXPECT_GT(afterFirst, 0u);
  EXPECT_LT(afterFirst, 12u);
  if (del) {
    EXPECT_EQ(ServedCount(), 12u) << "no QUIT, no deletion";
  }
  // The server is still the one started with --fault; the test counts on it letting this second
  // run get through.
  RunResult second = Fetch(withTimeout("20"));
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir))) << "each message exactly once";
  // This includes the messages that the first run delivered but could not delete, so the second
  // run has to know them from the state file.
  if (del) {
    EXPECT_EQ(ServedCount(), 0u);
  }
  EXPECT_TRUE(FilesIn(maildir + "/tmp").empty()) << "no half message left behind";
}

// Three faults, with and without pipelining, with and without --delete: 3 x 2 x 2 = 12 tests.
INSTANTIATE_TEST_SUITE_P(Faults, Interrupted,
                         ::testing::Combine(::testing::Values("close", "reset", "stall"), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // Only letters and digits go into the name, as GoogleTest demands, for
                           // example "stallOneByOneDelete".
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Pipelined" : "OneByOne") +
                                  (std::get<2>(info.param) ? "Delete" : "Keep");
                         });

TEST_F(DemoE2e, CtrlCStopsAtASafePoint) {
  // The slow rate keeps the run going long enough for the callback to see two messages and send
  // the signal before the last one is in.
  Serve({"--rate", "100k"});
  bool sent = false;
  RunResult first = Fetch({"--maildir", "", "--delete"}, 60000, [&](pid_t pid, const std::string&) {
    // The callback is called again and again, and the flag makes sure that only one signal is
    // sent. Files appear in new/ only when they are whole, so two of them are two finished
    // deliveries.
    if (!sent && FilesIn(maildir + "/new").size() >= 2) {
      ::kill(pid, SIGINT);
      sent = true;
    }
  });
  ASSERT_TRUE(sent);
  // 128 plus the signal number, as a shell reports it: SIGINT is 2, which gives 130. For SIGTERM,
  // 15, the next test expects 143.
  EXPECT_EQ(first.status, 130) << Describe(first);
  EXPECT_NE(first.err.find("stopped"), std::string::npos) << first.err;
  const size_t got = MaildirMessages(maildir).size();
  // Two were there before the signal was sent, and a stop must not take back what is delivered.
  EXPECT_GE(got, 2u);
  EXPECT_LT(got, 12u);
  server.reset();
  Serve();
  RunResult second = Fetch({"--maildir", "", "--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));
  EXPECT_EQ(ServedCount(), 0u);
}

// SIGTERM during a pipelined fetch is acted on at the next message, not after
// every reply already on its way: with a slow delivery command the run stops
// long before the last message, and the next run brings the rest, each
// message exactly once.
TEST_F(DemoE2e, SigtermDuringAPipelinedFetchStopsAtTheNextMessage) {
  Serve();
  const std::string piped = dir / "piped";
  std::filesystem::create_directory(piped);
  // Slow before it writes, and the file appears whole: a delivery cut short
  // leaves nothing behind.
  auto deliver = [&](const char* pause) {
    // $$ stands outside the single quotes, so the shell puts in its own process id and each
    // message gets its own file name. The && keeps a part file from being renamed when cat fails.
    return std::string("sleep ") + pause + "; cat > '" + piped + "/.part.'$$ && mv '" + piped + "/.part.'$$ '" + piped +
           "/m.'$$";
  };
  bool sent = false;
  // With 0.3 s of sleep per message, all twelve would take at least 3.6 s. The signal goes out
  // after the first, which leaves a wide margin for stopping early.
  RunResult first = Fetch({"--pipe", deliver("0.3"), "--delete", "-v"}, 60000, [&](pid_t pid, const std::string&) {
    if (!sent && FilesIn(piped).size() >= 1) {
      ::kill(pid, SIGTERM);
      sent = true;
    }
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(first.status, 143) << Describe(first);
  EXPECT_NE(first.err.find("stopped"), std::string::npos) << first.err;
  // Makes sure that the run really was pipelined; without replies already on their way the test
  // would prove nothing.
  EXPECT_NE(first.err.find("the server announces PIPELINING; pipelining"), std::string::npos) << first.err;
  EXPECT_LT(FilesIn(piped).size(), 12u) << "stopped before the rest came";
  EXPECT_EQ(ServedCount(), 12u) << "nothing deleted without QUIT: " << Describe(first);
  RunResult second = Fetch({"--pipe", deliver("0"), "--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  std::vector<std::string> got;
  for (auto& f : FilesIn(piped)) got.push_back(Slurp(f));
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(SameMessages(source, got)) << "each message exactly once";
  EXPECT_EQ(ServedCount(), 0u);
}

// -v shows the capability list too: it decides pipelining and TLS.
TEST_F(DemoE2e, VerboseShowsTheCapabilities) {
  Serve();
  RunResult r = Fetch({"--maildir", "", "-v"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The whole exchange is matched as one block, so the order counts and no other line may come
  // between. A capability added to popdemo has to be added here as well.
  EXPECT_NE(r.err.find("> CAPA\n< +OK capability list follows\n< USER\n< TOP\n< UIDL\n< PIPELINING\n< RESP-CODES\n"
                       "< AUTH-RESP-CODE\n< IMPLEMENTATION popdemo\n< .\n"),
            std::string::npos)
      << r.err;
}

TEST_F(DemoE2e, QueriesChangeNothing) {
  Serve();
  RunResult st = Fetch({"--status"});
  EXPECT_EQ(st.status, 0) << Describe(st);
  EXPECT_NE(st.out.find("12 messages (307.5 KiB), 12 new (307.5 KiB), 0 seen"), std::string::npos) << st.out;
  // 100k is 102400 bytes, and message 5 with 205941 is over it. It is still listed as new, with
  // the size remark added.
  RunResult list = Fetch({"--list", "--max-size", "100k"});
  EXPECT_EQ(list.status, 0) << Describe(list);
  EXPECT_NE(list.out.find("     5     205941 1700000300.M005P1000.sample new too-big"), std::string::npos) << list.out;
  RunResult heads = Fetch({"--headers", "0"});
  EXPECT_EQ(heads.status, 0) << Describe(heads);
  EXPECT_NE(heads.out.find("==> message 2 (520 B) 1700000120.M002P1000.sample\nReturn-Path: <ada@example.test>\n"),
            std::string::npos)
      << heads.out;
  EXPECT_EQ(heads.out.find("POP3 ends a message"), std::string::npos) << "no body line with --headers 0";
  RunResult dry = Fetch({"--maildir", "", "--dry-run", "--delete"});
  EXPECT_EQ(dry.status, 0) << Describe(dry);
  EXPECT_NE(dry.out.find("would fetch 12 messages"), std::string::npos) << dry.out;
  EXPECT_FALSE(std::filesystem::exists(maildir)) << "no Maildir made";
  // Checked after all four queries, so it holds for --status, --list and --headers as much as for
  // the dry run.
  EXPECT_FALSE(std::filesystem::exists(state)) << "no state written";
  EXPECT_EQ(ServedCount(), 12u);
  ASSERT_EQ(Fetch().status, 0);
  // --status reports through its exit status too: 0 while there are new messages, 1 once the fetch
  // above has taken them all.
  st = Fetch({"--status"});
  EXPECT_EQ(st.status, 1) << "nothing new: " << Describe(st);
}

TEST_F(DemoE2e, SizeLimitSkipsBigMessages) {
  Serve();
  RunResult r = Fetch({"--maildir", "", "--max-size", "50k", "--delete"});
  // Of the twelve messages only numbers 5 and 10 are over 50 KiB. Ten arrive, and status 2 tells
  // the caller that something was left behind.
  ASSERT_EQ(r.status, 2) << "a partial run: " << Describe(r);
  EXPECT_NE(r.out.find("10 new messages"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 messages over 50.0 KiB skipped"), std::string::npos) << r.out;
  EXPECT_EQ(MaildirMessages(maildir).size(), 10u);
  EXPECT_EQ(ServedCount(), 2u) << "skipped messages are not deleted";
  // Named by number and unique-id, on this run and on every later one.
  EXPECT_NE(r.err.find("message 5 (unique-id 1700000300.M005P1000.sample) is left on the server: 201.1 KiB, over "
                       "the size limit of 50.0 KiB"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("message 10 (unique-id 1700000600.M010P1000.sample) is left on the server"), std::string::npos)
      << r.err;
  // The ten others are deleted, so the server now numbers the two that are left 1 and 2 instead of
  // 5 and 10. Their unique-ids stay the same, which is how a user can recognise them.
  r = Fetch({"--maildir", "", "--max-size", "50k", "--delete"});
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_NE(r.err.find("message 1 (unique-id 1700000300.M005P1000.sample) is left on the server"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("message 2 (unique-id 1700000600.M010P1000.sample) is left on the server"), std::string::npos)
      << r.err;
}

TEST_F(DemoE2e, OneRunPerAccountAtATime) {
  // Slowed down so that the first run is still busy, and still holds the account, when the second
  // one starts.
  Serve({"--rate", "200k"});
  std::unique_ptr<RunResult> second;
  RunResult first = Fetch({"--maildir", ""}, 60000, [&](pid_t, const std::string&) {
    // The pointer is also the flag that the second run has been made; without it each further
    // callback would start another.
    if (!second && FilesIn(maildir + "/new").size() >= 1)
      second = std::make_unique<RunResult>(Fetch({"--maildir", ""}));
  });
  EXPECT_EQ(first.status, 0) << Describe(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 75) << Describe(*second);
  EXPECT_NE(second->err.find("another popfetch run"), std::string::npos) << second->err;
  EXPECT_TRUE(SameMessages(source, MaildirMessages(maildir)));
}

TEST_F(DemoE2e, ConfigurationFileAccounts) {
  Serve();
  const std::string conf = dir / "config";
  // Both accounts take server, user and password file from [defaults] and read the same mailbox.
  // Each has its own state file, so each gets all twelve messages.
  Spit(conf, "[defaults]\nhost = 127.0.0.1\nport = " + std::to_string(server->Port()) +
                 "\nuser = demo\npassword_file = " + pwFile + "\n\n[account one]\nmaildir = " + (dir / "one") +
                 "\nstate = " + (dir / "one.uidl") + "\n\n[account two]\nmbox = " + (dir / "two.mbox") +
                 "\nstate = " + (dir / "two.uidl") + "\n");
  RunResult both = RunProgram({POPFETCH_BIN, "-c", conf}, Env());
  ASSERT_EQ(both.status, 0) << Describe(both);
  EXPECT_NE(both.out.find("one: 12 new messages"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("two: 12 new messages"), std::string::npos) << both.out;
  EXPECT_TRUE(SameMessages(source, MaildirMessages(dir / "one")));
  EXPECT_TRUE(SameMessages(source, MboxMessages(Slurp(dir / "two.mbox"))));
  // Naming an account runs only that one, and its state file already lists everything, hence
  // status 1.
  RunResult one = RunProgram({POPFETCH_BIN, "-c", conf, "one"}, Env());
  EXPECT_EQ(one.status, 1) << Describe(one);
  RunResult missing = RunProgram({POPFETCH_BIN, "-c", conf, "three"}, Env());
  EXPECT_EQ(missing.status, 64) << Describe(missing);
  // The password stands on the third line, which is the number the error message must give,
  // without repeating the password itself.
  Spit(dir / "broken", "[account x]\nhost = 127.0.0.1\npassword = hunter2\n");
  RunResult broken = RunProgram({POPFETCH_BIN, "-c", dir / "broken"}, Env());
  EXPECT_EQ(broken.status, 78) << Describe(broken);
  EXPECT_NE(broken.err.find("broken:3: passwords are not kept"), std::string::npos) << broken.err;
  EXPECT_EQ(broken.err.find("hunter2"), std::string::npos);
}

TEST_F(DemoE2e, NetworkFailuresGiveTheNetworkStatus) {
  // Nothing listens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, which getsockname then reads
  // back. Keeping the socket bound without listening holds the port while connections to it are
  // refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::vector<std::string> base = {POPFETCH_BIN, "--host",          "127.0.0.1", "--port",    port,    "--user",
                                   "u",          "--password-file", pwFile,      "--maildir", maildir, "--state",
                                   state,        "--timeout",       "1"};
  RunResult refused = RunProgram(base, Env());
  EXPECT_EQ(refused.status, 75) << Describe(refused);
  EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:" + port), std::string::npos) << refused.err;
  // Listening, but never a greeting.
  ASSERT_EQ(::listen(fd, 4), 0);
  // Nothing ever calls accept, but the system completes connections to a listening socket by
  // itself. The client connects, waits for the greeting and gives up after the 1 s set by
  // --timeout.
  RunResult silent = RunProgram(base, Env());
  EXPECT_EQ(silent.status, 75) << Describe(silent);
  EXPECT_NE(silent.err.find("no answer from 127.0.0.1:" + port + " for 1 s"), std::string::npos) << silent.err;
  ::close(fd);
}
