// A delivery command that hangs (a child that sleeps, as a stuck filter
// would) against popfetch as users run it: its time-out, and SIGTERM, SIGINT
// or SIGHUP while it runs, end it with everything it started, release the
// account's lock, and lose no message: each one is either delivered or still
// on the server.
#include <signal.h>

#include <fstream>

#include "E2eSupport.h"

using namespace popfetch::test;

namespace {

constexpr const char* kPassword = "Zq9-pipe-secret-1203";

// Gone, or ended and only waiting to be reaped by whoever took it over.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

bool EndsWithin(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ProcessEnded(pid);
}

class PipeE2e : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path served, piped;
  std::string pwFile, state;
  std::unique_ptr<DemoServerProcess> server;
  std::vector<std::string> source;

  void SetUp() override {
    served = dir.path / "served";
    piped = dir.path / "piped";
    std::filesystem::copy(SAMPLE_MAILDIR, served, std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(piped);
    pwFile = dir / "pw";
    Spit(pwFile, std::string(kPassword) + "\n");
    ::chmod(pwFile.c_str(), 0600);
    state = dir / "state.uidl";
    source = MaildirMessages(served);
    server = std::make_unique<DemoServerProcess>(POPDEMO_BIN, served, pwFile);
    ASSERT_GT(server->Port(), 0) << "popdemo did not start";
  }

  // Stores each message in piped/, except the third one, for which it
  // starts a child that sleeps (its pid in the file "sleeper") and waits.
  std::string HangingOnTheThird() const {
    const std::string d = dir.path.string();
    return "n=$(cat '" + d + "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + d +
           "/count'; if [ $n -eq 3 ]; then sleep 300 & echo $! > '" + d + "/sleeper'; wait; fi; cat > \"$(mktemp '" +
           piped.string() + "/m.XXXXXX')\"";
  }

  RunResult Fetch(std::vector<std::string> More, int TimeoutMs = 30000,
                  const std::function<void(pid_t, const std::string&)>& During = {}) {
    std::vector<std::string> a = {POPFETCH_BIN, "--host",  "127.0.0.1", "--port", std::to_string(server->Port()),
                                  "--user",     "demo",    "--state",   state,    "--password-file",
                                  pwFile,       "--delete"};
    a.insert(a.end(), More.begin(), More.end());
    return RunProgram(a, {{"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}}, TimeoutMs, During);
  }

  std::vector<std::string> Piped() const {
    std::vector<std::string> out;
    for (auto& f : FilesIn(piped)) out.push_back(Slurp(f));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every message is delivered or still on the server (a message may be
  // both, when its deletion was not committed).
  ::testing::AssertionResult NothingLost() const {
    std::vector<std::string> both = Piped(), left = MaildirMessages(served);
    both.insert(both.end(), left.begin(), left.end());
    std::sort(both.begin(), both.end());
    both.erase(std::unique(both.begin(), both.end()), both.end());
    return SameMessages(source, both);
  }

  pid_t Sleeper() const {
    const std::string s = Slurp(dir / "sleeper");
    return s.empty() ? -1 : pid_t(std::stol(s));
  }

  // The lock is free and the rest of the mail comes: an ordinary run.
  void NextRunDeliversTheRest() {
    RunResult next = Fetch({"--pipe", "cat > \"$(mktemp '" + piped.string() + "/m.XXXXXX')\""});
    EXPECT_EQ(next.status, 0) << Describe(next);
    EXPECT_TRUE(SameMessages(source, Piped())) << "each message delivered once";
    EXPECT_TRUE(MaildirMessages(served).empty());
  }
};

class PipeSignal : public PipeE2e, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_F(PipeE2e, HangingCommandIsEndedAtItsTimeOut) {
  RunResult r = Fetch({"--pipe", HangingOnTheThird(), "--pipe-timeout", "1"});
  EXPECT_EQ(r.status, 74) << Describe(r);
  EXPECT_NE(r.err.find("did not finish within 1 s (pipe_timeout)"), std::string::npos) << r.err;
  ASSERT_GT(Sleeper(), 0);
  EXPECT_TRUE(EndsWithin(Sleeper(), 5000)) << "the command's own child is ended too";
  EXPECT_EQ(Piped().size(), 2u);
  EXPECT_TRUE(NothingLost());
  NextRunDeliversTheRest();
}

// One signal is enough: the command's group is ended and the run stops
// with 128 + the signal.
TEST_P(PipeSignal, OneSignalEndsTheCommandAndTheRun) {
  const int sig = GetParam();
  bool sent = false;
  RunResult r = Fetch({"--pipe", HangingOnTheThird()}, 30000, [&](pid_t pid, const std::string&) {
    if (!sent && Sleeper() > 0) {
      ::kill(pid, sig);
      sent = true;
    }
  });
  ASSERT_TRUE(sent) << Describe(r);
  EXPECT_EQ(r.status, 128 + sig) << Describe(r);
  EXPECT_TRUE(r.err.find("ended by the stop") != std::string::npos || r.err.find("stopped") != std::string::npos)
      << Describe(r);
  EXPECT_TRUE(EndsWithin(Sleeper(), 5000)) << "nothing of the command is left running";
  EXPECT_EQ(Piped().size(), 2u);
  EXPECT_TRUE(NothingLost());
  NextRunDeliversTheRest();
}

INSTANTIATE_TEST_SUITE_P(Signals, PipeSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGTERM ? "Term" : (i.param == SIGINT ? "Int" : "Hup"));
                         });
