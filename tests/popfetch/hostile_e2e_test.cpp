// popfetch, as users run it, against hostile and broken POP3 servers: ids
// that only differ after a blank or an odd byte, ids shared or empty,
// listings without bound, numbers past 32 bits, deletions the server never
// commits, messages that cannot be fetched, lines of any length, a server
// that drips. Mail is never deleted undelivered, memory stays bounded, and
// the exit status tells what happened.
#include <sstream>

#include "E2eSupport.h"
#include "HostileServer.h"

using namespace popfetch::test;

namespace {

class Hostile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string pwFile, state, maildir;

  void SetUp() override {
    pwFile = dir / "pw";
    Spit(pwFile, "secret-pw\n");
    ::chmod(pwFile.c_str(), 0600);
    state = dir / "state.uidl";
    maildir = dir / "Maildir";
  }

  RunResult Fetch(const HostileServer& s, std::vector<std::string> more = {}, int timeoutMs = 60000,
                  const std::function<void(pid_t, const std::string&)>& during = {}) {
    std::vector<std::string> a = {POPFETCH_BIN, "--host", "127.0.0.1",       "--port", s.Port(),
                                  "--user",     "u",      "--password-file", pwFile,   "--no-progress"};
    auto given = [&more](const char* flag) { return std::find(more.begin(), more.end(), flag) != more.end(); };
    if (!given("--state")) a.insert(a.end(), {"--state", state});
    if (!given("--mbox") && !given("--pipe")) a.insert(a.end(), {"--maildir", maildir});
    a.insert(a.end(), more.begin(), more.end());
    return RunProgram(a, {{"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}}, timeoutMs, during);
  }

  std::vector<std::string> Delivered() const { return MaildirMessages(maildir); }
};

std::string Text(const std::string& tag) { return "Subject: " + tag + "\n\nThe message " + tag + ".\n"; }

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

// Unique-ids that are the same up to a blank, a tab, a 0 byte or an 8-bit
// byte are still different ids: the new message is delivered, and deleted
// only then.
class UidlCollision : public Hostile, public ::testing::WithParamInterface<std::pair<const char*, std::string>> {};

TEST_P(UidlCollision, NewMessageIsDeliveredNotDeleted) {
  const std::string sep = GetParam().second;
  HostileServer s({{Text("one"), "box" + sep + "1001"}, {Text("two"), "box" + sep + "1002"}});
  RunResult first = Fetch(s);
  ASSERT_EQ(first.status, 0) << Describe(first);
  ASSERT_EQ(Delivered().size(), 2u);
  s.Add({Text("three"), "box" + sep + "1003"});
  RunResult second = Fetch(s, {"--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_NE(second.out.find("1 new message "), std::string::npos) << second.out;
  EXPECT_EQ(Delivered(), Sorted({Text("one"), Text("two"), Text("three")})) << "each once, the new one too";
  EXPECT_EQ(s.Count(), 0u) << "all three deleted, the new one after its delivery";
  // The ids went into the state file whole, escaped, and still match.
  RunResult third = Fetch(s, {"--delete"});
  EXPECT_EQ(third.status, 1) << Describe(third);
}

INSTANTIATE_TEST_SUITE_P(Separators, UidlCollision,
                         ::testing::Values(std::make_pair("Space", std::string(" ")),
                                           std::make_pair("Tab", std::string("\t")),
                                           std::make_pair("Nul", std::string(1, '\0')),
                                           std::make_pair("EightBit", std::string("\xe9"))),
                         [](const auto& info) { return std::string(info.param.first); });

// An id two messages share, or an empty one, identifies no message: each is
// fetched (again on every run), never taken as seen, and deleted only right
// after its own delivery; one warning says so.
TEST_F(Hostile, SharedAndEmptyIdsAreFetchedNeverDeletedUnseen) {
  HostileServer s({{Text("first"), "same"}});
  RunResult first = Fetch(s);
  ASSERT_EQ(first.status, 0) << Describe(first);
  // A new message with the id of the one delivered before, and one with none.
  s.Add({Text("second"), "same"});
  s.Add({Text("third"), ""});
  s.Add({Text("fourth"), "own"});
  RunResult second = Fetch(s, {"--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);
  EXPECT_EQ(Delivered(), Sorted({Text("first"), Text("first"), Text("second"), Text("third"), Text("fourth")}))
      << "nothing lost; the ones without an id of their own may come again";
  EXPECT_EQ(s.Count(), 0u) << "each deleted after its delivery";
  EXPECT_EQ(Occurrences(second.err, "no unique-id of its own"), 1u) << second.err;
  EXPECT_NE(second.err.find("3 messages have no unique-id of its own"), std::string::npos) << second.err;
}

// A listing that never ends its lines, or that goes on and on, fails clearly
// before it takes the memory: the server gets to send only a little of it.
struct ListingAttack {
  const char* name;
  const char* verb;
  std::string line;
  size_t count;
  const char* says;
};

void PrintTo(const ListingAttack& k, std::ostream* os) { *os << k.name; }

class ListingBounds : public Hostile, public ::testing::WithParamInterface<ListingAttack> {};

TEST_P(ListingBounds, FailBeforeTheMemoryGrows) {
  const ListingAttack& k = GetParam();
  HostileServer s({{Text("one"), "u1"}});
  s.SetHook([&](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb != k.verb) return std::nullopt;
    Misdeed m;
    m.bytes = "+OK\r\n";
    m.repeat = k.line;
    m.repeatCount = k.count;
    m.after = ".\r\n";
    return m;
  });
  const uint64_t attack = uint64_t(k.line.size()) * k.count;
  RunResult r = Fetch(s, {}, 120000);
  EXPECT_EQ(r.status, 76) << Describe(r);
  EXPECT_NE(r.err.find(std::string("the server's ") + k.verb + " reply"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  EXPECT_LT(s.Sent(), attack / 4) << "the rest was never read";
  EXPECT_TRUE(Delivered().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, ListingBounds,
    ::testing::Values(
        ListingAttack{"UidlLongLines", "UIDL", "1 " + std::string(8 << 20, 'u') + "\r\n", 40, "longer than 1024 bytes"},
        ListingAttack{"ListLongLines", "LIST", "1 " + std::string(8 << 20, '7') + "\r\n", 40, "longer than 1024 bytes"},
        ListingAttack{"CapaLongLines", "CAPA", std::string(8 << 20, 'C') + "\r\n", 40, "longer than 1024 bytes"},
        ListingAttack{"UidlWithoutEnd", "UIDL", "1 " + std::string(998, 'u') + "\r\n", 200000, "too large"},
        ListingAttack{"CapaWithoutEnd", "CAPA", std::string(1000, 'C') + "\r\n", 200000, "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message number past 32 bits is refused, not wrapped onto another
// message: that line is left alone (and named), the rest is fetched once.
class HugeNumbers : public Hostile, public ::testing::WithParamInterface<std::pair<const char*, std::string>> {};

TEST_P(HugeNumbers, AreRefusedNotWrapped) {
  const std::string& huge = GetParam().second;
  HostileServer s({{Text("one"), "u1"}, {Text("two"), "u2"}});
  s.SetHook([&](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb != "LIST" || !c.arg.empty()) return std::nullopt;
    Misdeed m;
    m.bytes = "+OK\r\n1 30\r\n" + huge + " 30\r\n2 30\r\n.\r\n";
    return m;
  });
  RunResult r = Fetch(s, {"--delete"});
  EXPECT_EQ(r.status, 2) << "a partial run: " << Describe(r);
  EXPECT_NE(r.err.find("unusable listing line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(huge), std::string::npos) << r.err;
  EXPECT_EQ(Delivered(), Sorted({Text("one"), Text("two")}));
  for (const std::string& cmd : s.Commands()) {
    if (cmd.rfind("RETR ", 0) == 0 || cmd.rfind("DELE ", 0) == 0) {
      EXPECT_TRUE(cmd == "RETR 1" || cmd == "RETR 2" || cmd == "DELE 1" || cmd == "DELE 2") << cmd;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Numbers, HugeNumbers,
                         ::testing::Values(std::make_pair("TwentyDigits", std::string("99999999999999999999")),
                                           std::make_pair("WrapsToOne", std::string("4294967297")),
                                           std::make_pair("PastInt32", std::string("2147483648"))),
                         [](const auto& info) { return std::string(info.param.first); });

// Deletions count only once the server has answered QUIT with +OK. Each case
// differs only in how the server ends the session after the DELEs.
struct QuitCase {
  const char* name;
  const char* verb;  // the command the misdeed answers
  std::string arg;
  Misdeed misdeed;
};

void PrintTo(const QuitCase& k, std::ostream* os) { *os << k.name; }

class UncommittedDeletions : public Hostile, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(UncommittedDeletions, AreNotReportedAndComeNextRun) {
  const QuitCase& k = GetParam();
  HostileServer s({{Text("one"), "u1"}, {Text("two"), "u2"}, {Text("three"), "u3"}});
  s.SetHook([&](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb == k.verb && c.arg == k.arg) return k.misdeed;
    return std::nullopt;
  });
  RunResult first = Fetch(s, {"--delete"});
  EXPECT_EQ(first.status, 75) << Describe(first);
  EXPECT_EQ(first.out.find("3 deleted"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("3 deletions not committed"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("3 deletions were not committed"), std::string::npos) << first.err;
  EXPECT_EQ(s.Count(), 3u);
  EXPECT_EQ(Delivered().size(), 3u);
  s.SetHook(nullptr);
  RunResult second = Fetch(s, {"--delete"});
  EXPECT_EQ(second.status, 0) << Describe(second);  // a run that only deleted did something
  EXPECT_NE(second.out.find("3 deleted"), std::string::npos) << second.out;
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_EQ(Delivered(), Sorted({Text("one"), Text("two"), Text("three")})) << "each exactly once";
}

Misdeed Says(std::string bytes, Misdeed::Then then = Misdeed::kStay) {
  Misdeed m;
  m.bytes = std::move(bytes);
  m.then = then;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    QuitEndings, UncommittedDeletions,
    ::testing::Values(QuitCase{"ClosesInsteadOfAnsweringQuit", "QUIT", "", Says("", Misdeed::kClose)},
                      QuitCase{"ResetsInsteadOfAnsweringQuit", "QUIT", "", Says("", Misdeed::kReset)},
                      QuitCase{"ClosesAfterTheLastDele", "DELE", "3", Says("+OK deleted\r\n", Misdeed::kClose)},
                      QuitCase{"RefusesQuit", "QUIT", "", Says("-ERR not now\r\n", Misdeed::kClose)},
                      QuitCase{"AnswersQuitWithABarePlus", "QUIT", "", Says("+\r\n", Misdeed::kClose)}),
    [](const auto& info) { return std::string(info.param.name); });

// A message that cannot be fetched is left on the server and named, on
// every run, and never holds back the messages after it; the exit status
// says the run was partial. Each case differs only in what goes wrong with
// message two.
struct BadMessage {
  const char* name;
  std::vector<std::string> flags;
  bool newSession;  // the connection had to be dropped and made anew
  const char* says;
};

void PrintTo(const BadMessage& k, std::ostream* os) { *os << k.name; }

class UnfetchableMessage : public Hostile, public ::testing::WithParamInterface<std::tuple<BadMessage, bool>> {};

TEST_P(UnfetchableMessage, IsLeftNamedAndTheRestComes) {
  const auto& [k, pipelining] = GetParam();
  const std::string big = "Subject: big\n\n" + std::string(50000, 'b') + "\n";
  HostileServer s({{Text("one"), "u1"},
                   {std::string(k.name) == "OverTheSizeLimit" ? big : Text("two"), "u2"},
                   {Text("three"), "u3"}},
                  pipelining);
  const std::string name = k.name;
  s.SetHook([name](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb != "RETR" || !c.message || c.message->uidl != "u2") return std::nullopt;
    if (name == "RefusedRetr") return Says("-ERR message unavailable\r\n");
    if (name == "BodyWithoutEnd") {
      Misdeed m;
      m.bytes = "+OK\r\nSubject: endless\r\n\r\n";
      m.repeat = std::string(1000, 'e') + "\r\n";
      return m;
    }
    return std::nullopt;
  });
  std::vector<std::string> flags = k.flags;
  flags.push_back("--delete");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int sessionsBefore = s.Sessions();
    RunResult r = Fetch(s, flags);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.err.find("(unique-id u2) is left on the server: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_EQ(Delivered(), Sorted({Text("one"), Text("three")})) << "the others, each once";
    EXPECT_EQ(s.Count(), 1u) << "only the bad one stays";
    EXPECT_EQ(s.Sessions() - sessionsBefore, run == 1 && k.newSession ? 2 : 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UnfetchableMessage,
    ::testing::Combine(
        ::testing::Values(BadMessage{"RefusedRetr", {}, false, "the server refused to send it"},
                          BadMessage{"BodyWithoutEnd", {}, true, "the server sent more than twice"},
                          BadMessage{
                              "OverTheSizeLimit", {"--max-size", "10k"}, false, "over the size limit of 10.0 KiB"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Pipelined" : "OneByOne");
    });

// A line far longer than any the client holds whole is delivered byte for
// byte (in pieces), and the message after it too, into a Maildir and into an
// mbox (where a long line that begins like "From " is quoted all the same).
TEST_F(Hostile, LinesOfAnyLengthAreDeliveredByteExact) {
  const std::string huge = "Subject: huge\n\n" + std::string(80 << 20, 'h') + "\nafter\n";
  const std::string quoted = "Subject: quoted\n\n>>From " + std::string(3 << 20, 'q') + "\n";
  HostileServer s({{Text("one"), "u1"}, {huge, "u2"}, {quoted, "u3"}, {Text("four"), "u4"}});
  RunResult r = Fetch(s, {}, 120000);
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(SameMessages(Sorted({Text("one"), huge, quoted, Text("four")}), Delivered()));
  RunResult m = Fetch(s, {"--mbox", dir / "box.mbox", "--state", dir / "mbox.uidl"}, 120000);
  ASSERT_EQ(m.status, 0) << Describe(m);
  const std::string box = Slurp(dir / "box.mbox");
  EXPECT_NE(box.find("\n>>>From " + std::string(3 << 20, 'q') + "\n"), std::string::npos) << "quoted once";
  EXPECT_TRUE(SameMessages(Sorted({Text("one"), huge, quoted, Text("four")}), MboxMessages(box)));
}

// A server that drips its answer a few bytes a second is given up after a
// time-out's length, however long it would go on.
TEST_F(Hostile, DrippingServerIsGivenUp) {
  HostileServer s({{Text("one"), "u1"}});
  s.SetHook([](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb != "UIDL") return std::nullopt;
    Misdeed m;
    m.bytes = "+OK\r\n";
    m.repeat = "1 u1\r\n";
    m.dripMs = 50;
    return m;
  });
  RunResult r = Fetch(s, {"--timeout", "2"}, 30000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 75) << Describe(r);
  EXPECT_NE(r.err.find("sends too slowly"), std::string::npos) << r.err;
  EXPECT_TRUE(Delivered().empty());
}

// The time a slow delivery command takes is popfetch's own: it is neither
// the server's silence nor a slow server, pipelined or not; not even under a
// min_rate that the few bytes of these messages could never meet in the
// time the deliveries take.
TEST_F(Hostile, SlowDeliveryIsNotTheServersSilence) {
  for (const char* pipelining : {"off", "on"}) {
    SCOPED_TRACE(std::string("pipelining ") + pipelining);
    HostileServer s({{Text("one"), "u1"}, {Text("two"), "u2"}});
    std::filesystem::remove(state);
    RunResult r = Fetch(
        s, {"--pipe", "sleep 2.5; cat > /dev/null", "--timeout", "2", "--min-rate", "1k", "--pipelining", pipelining});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("2 new messages"), std::string::npos) << r.out;
  }
}

// A number listed twice in LIST, in order or out of it, is refused on its
// second line (and named); each message is fetched once.
TEST_F(Hostile, ListedTwiceInOrderOrNot) {
  int run = 0;
  for (const char* listing : {"1 30\r\n1 30\r\n2 30\r\n", "2 30\r\n1 30\r\n2 30\r\n"}) {
    SCOPED_TRACE(listing);
    state = dir / ("state" + std::to_string(run) + ".uidl");
    maildir = dir / ("Maildir" + std::to_string(run++));
    HostileServer s({{Text("one"), "u1"}, {Text("two"), "u2"}});
    s.SetHook([&](const HostileCommand& c) -> std::optional<Misdeed> {
      if (c.verb != "LIST" || !c.arg.empty()) return std::nullopt;
      Misdeed m;
      m.bytes = std::string("+OK\r\n") + listing + ".\r\n";
      return m;
    });
    RunResult r = Fetch(s);
    EXPECT_NE(r.err.find("listed twice"), std::string::npos) << Describe(r);
    EXPECT_EQ(Delivered(), Sorted({Text("one"), Text("two")}));
    size_t retrieved = 0;
    for (const std::string& cmd : s.Commands()) retrieved += cmd.rfind("RETR ", 0) == 0;
    EXPECT_EQ(retrieved, 2u);
  }
}
