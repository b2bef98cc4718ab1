// Several accounts fetched at the same time (--jobs): each server waits for
// the others, so the accounts can only finish if they really run side by
// side; one account's failure leaves the others alone and the exit status is
// what the accounts give in their order; a stop ends every account at its
// next safe point, and the next run delivers the rest exactly once.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "E2eSupport.h"
#include "HostileServer.h"

using namespace popfetch::test;

namespace {

std::string Text(const std::string& tag) {
  return "Subject: " + tag + "\n\nThe message " + tag + ".\n" + std::string(200, 'x') + "\n";
}

class Jobs : public ::testing::Test {
 protected:
  TempDir dir;
  std::string pwFile, conf;
  // What the servers' hooks share; declared first, so that they outlive
  // the servers' threads.
  std::atomic<size_t> listAsked{0};
  std::atomic<bool> ending{false};
  std::vector<std::unique_ptr<HostileServer>> servers;

  void TearDown() override {
    // A hook still waiting lets its server's thread end now.
    ending = true;
    servers.clear();
  }

  void SetUp() override {
    pwFile = dir / "pw";
    Spit(pwFile, "secret-pw\n");
    ::chmod(pwFile.c_str(), 0600);
    conf = dir / "config";
  }

  static std::string Name(size_t i) { return std::string(1, char('a' + i)); }
  std::string Maildir(size_t i) const { return dir / Name(i); }

  // Count servers, each with Messages messages, and a configuration with one
  // account (a, b, c, ...) on each, given up after TimeoutSeconds of silence.
  void Serve(size_t Count, size_t Messages, int TimeoutSeconds = 2) {
    std::string text = "[defaults]\nhost = 127.0.0.1\nuser = u\npassword_file = " + pwFile +
                       "\ntimeout = " + std::to_string(TimeoutSeconds) + "\n";
    for (size_t i = 0; i < Count; ++i) {
      std::vector<HostileMessage> box;
      for (size_t m = 0; m < Messages; ++m)
        box.push_back({Text(Name(i) + std::to_string(m)), Name(i) + "-" + std::to_string(m)});
      servers.push_back(std::make_unique<HostileServer>(box));
      text += "\n[account " + Name(i) + "]\nport = " + servers.back()->Port() + "\nmaildir = " + Maildir(i) +
              "\nstate = " + (dir / (Name(i) + ".uidl")) + "\n";
    }
    Spit(conf, text);
  }

  RunResult Fetch(std::vector<std::string> more, const std::function<void(pid_t, const std::string&)>& during = {}) {
    std::vector<std::string> a = {POPFETCH_BIN, "-c", conf, "--no-progress"};
    a.insert(a.end(), more.begin(), more.end());
    return RunProgram(a, {{"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}}, 60000, during);
  }

  // Every server answers LIST only once every server has been asked for it
  // (or after Bound): the accounts must be at the server at the same time.
  void ListOnlyWhenAllAreThere(std::chrono::milliseconds Bound) {
    const size_t all = servers.size();
    for (auto& s : servers)
      s->SetHook([this, Bound, all](const HostileCommand& c) -> std::optional<Misdeed> {
        if (c.verb != "LIST" || c.session != 1) return std::nullopt;
        ++listAsked;
        const auto until = std::chrono::steady_clock::now() + Bound;
        while (listAsked < all && !ending && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::nullopt;
      });
  }
};

size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

// One after another the first account waits for the others in vain and
// times out; side by side every account comes through.
struct Overlap {
  const char* jobs;
  int status;
  size_t delivered;  // by account a
};

class JobsOverlap : public Jobs, public ::testing::WithParamInterface<Overlap> {};

TEST_P(JobsOverlap, AccountsRunSideBySide) {
  // The accounts side by side reach LIST well within the time-out; the
  // servers wait for one another longer than that.
  Serve(3, 4, 5);
  ListOnlyWhenAllAreThere(std::chrono::milliseconds(10000));
  RunResult r = Fetch({"--jobs", GetParam().jobs, "-v"});
  EXPECT_EQ(r.status, GetParam().status) << Describe(r);
  EXPECT_EQ(MaildirMessages(Maildir(0)).size(), GetParam().delivered) << Describe(r);
  if (GetParam().status == 0) {
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(MaildirMessages(Maildir(i)).size(), 4u) << Name(i);
      EXPECT_NE(r.out.find(Name(i) + ": 4 new messages"), std::string::npos) << r.out;
      // The interleaved protocol traces say whose they are.
      EXPECT_NE(r.err.find("\n" + Name(i) + ": > LIST\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("\n> "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\n< "), std::string::npos) << r.err;
  } else {
    // The error names its account.
    EXPECT_NE(r.err.find("popfetch: a: LIST: no answer from 127.0.0.1:"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobsOverlap,
                         ::testing::Values(Overlap{"1", 75, 0}, Overlap{"3", 0, 4}, Overlap{"8", 0, 4}),
                         [](const auto& info) { return std::string("Jobs") + info.param.jobs; });

// Account b fails late (its server goes silent), c early (its login is
// refused): a and d are delivered all the same, each error names its own
// account, and the status is b's, the first failure in the accounts' order,
// as a run one account after another would give.
TEST_F(Jobs, OneFailureLeavesTheOthersAndTheOrderDecidesTheStatus) {
  Serve(4, 3);
  servers[1]->SetHook([](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb == "UIDL") return Misdeed{};  // no answer at all
    return std::nullopt;
  });
  servers[2]->SetHook([](const HostileCommand& c) -> std::optional<Misdeed> {
    if (c.verb == "PASS") {
      Misdeed m;
      m.bytes = "-ERR [AUTH] wrong password\r\n";
      return m;
    }
    return std::nullopt;
  });
  RunResult r = Fetch({"--jobs", "4"});
  EXPECT_EQ(r.status, 75) << Describe(r);
  EXPECT_EQ(MaildirMessages(Maildir(0)).size(), 3u);
  EXPECT_EQ(MaildirMessages(Maildir(3)).size(), 3u);
  EXPECT_TRUE(MaildirMessages(Maildir(1)).empty());
  EXPECT_TRUE(MaildirMessages(Maildir(2)).empty());
  EXPECT_NE(r.err.find("popfetch: b: UIDL: no answer"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("popfetch: c: login as u refused (PASS)"), std::string::npos) << r.err;
  // The late failure came after the early one, and still decides.
  EXPECT_LT(r.err.find("popfetch: c:"), r.err.find("popfetch: b:")) << r.err;
}

// SIGTERM while every account is in the middle of its messages: each stops
// at its next safe point, nothing is committed (no QUIT), and the next run
// delivers the rest, every message exactly once.
TEST_F(Jobs, StopEndsEveryAccountAndTheNextRunDeliversTheRestOnce) {
  Serve(3, 6);
  for (auto& s : servers)
    s->SetHook([](const HostileCommand& c) -> std::optional<Misdeed> {
      // The first session drips its messages; the next one is plain.
      if (c.verb != "RETR" || c.session != 1 || !c.message) return std::nullopt;
      Misdeed m;
      m.bytes = "+OK\r\n" + HostileServer::Wire(c.message->text);
      m.dripMs = 2;
      return m;
    });
  bool sent = false;
  RunResult stopped = Fetch({"--jobs", "3", "--delete"}, [&](pid_t pid, const std::string&) {
    if (sent) return;
    for (auto& s : servers)
      if (!s->Received("RETR 2")) return;
    ::kill(pid, SIGTERM);
    sent = true;
  });
  ASSERT_TRUE(sent) << Describe(stopped);
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << Describe(stopped);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(servers[i]->Received("QUIT")) << Name(i) << ": a stopped run commits nothing";
    EXPECT_EQ(servers[i]->Count(), 6u) << Name(i);
    EXPECT_LT(MaildirMessages(Maildir(i)).size(), 6u) << Name(i) << ": stopped before the end";
  }
  RunResult rest = Fetch({"--jobs", "3", "--delete"});
  EXPECT_EQ(rest.status, 0) << Describe(rest);
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<std::string> got = MaildirMessages(Maildir(i));
    EXPECT_EQ(got.size(), 6u) << Name(i);
    for (size_t m = 0; m < 6; ++m)
      EXPECT_EQ(std::count(got.begin(), got.end(), Text(Name(i) + std::to_string(m))), 1) << Name(i) << m;
    EXPECT_EQ(servers[i]->Count(), 0u) << Name(i) << ": deleted once delivered";
  }
  EXPECT_EQ(Occurrences(rest.err, "warning"), 0u) << rest.err;
}

// Under a low limit on open files the run takes fewer accounts at a time,
// says so, and still fetches every one.
TEST_F(Jobs, FewerAccountsAtATimeUnderALowLimitOnOpenFiles) {
  Serve(8, 2);
  const std::string cmd = "ulimit -n 120 && exec \"$0\" -c \"$1\" --no-progress --jobs 8";
  RunResult r = RunProgram({"/bin/sh", "-c", cmd, POPFETCH_BIN, conf},
                           {{"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find("room for 2 accounts at a time, not 8"), std::string::npos) << r.err;
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(MaildirMessages(Maildir(i)).size(), 2u) << Name(i);
}
