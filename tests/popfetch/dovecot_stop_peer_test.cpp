// popfetch stopped by SIGTERM in the middle of a pipelined fetch from the
// real Dovecot of the test namespace, with a slow delivery command: the stop
// is acted on at the next message (not after every reply on its way), the
// deletions wait for a run that ends with QUIT, and the next run brings the
// rest, each message exactly once. Skipped without the peer.
#include "E2eSupport.h"
#include "Pop3Peer.h"

using namespace popfetch::test;
namespace bt = brelvik::test;

TEST(DovecotStop, SigtermDuringAPipelinedFetchStopsAtTheNextMessage) {
  REQUIRE_POP3_PEER();
  TempDir dir;
  const std::string box = bt::BoxName();
  bt::FillBoxFromSeed(box);
  const auto seed = MaildirMessages(bt::Env("BRELVIK_POP3_SEED"));
  ASSERT_GT(seed.size(), 2u);
  Spit(dir / "pw", bt::Pop3Peer::Password() + "\n");
  ::chmod((dir / "pw").c_str(), 0600);
  const std::string piped = dir / "piped";
  std::filesystem::create_directory(piped);
  // Slow before it writes, and the file appears whole.
  auto run = [&](const char* pause, const std::function<void(pid_t, const std::string&)>& during = {}) {
    const std::string deliver = std::string("sleep ") + pause + "; cat > '" + piped + "/.part.'$$ && mv '" + piped +
                                "/.part.'$$ '" + piped + "/m.'$$";
    return RunProgram(
        {POPFETCH_BIN, "--host", "127.0.0.1", "--port", bt::Pop3Peer::Port(), "--user", box, "--password-file",
         dir / "pw", "--state", dir / "state.uidl", "--no-progress", "--pipe", deliver, "--delete", "-v"},
        {{"HOME", dir.path.string()}}, 120000, during);
  };
  bool sent = false;
  RunResult first = run("0.3", [&](pid_t pid, const std::string&) {
    if (!sent && FilesIn(piped).size() >= 1) {
      ::kill(pid, SIGTERM);
      sent = true;
    }
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(first.status, 143) << Describe(first);
  EXPECT_NE(first.err.find("the server announces PIPELINING; pipelining"), std::string::npos) << first.err;
  EXPECT_LT(FilesIn(piped).size(), seed.size()) << "stopped before the rest came";
  EXPECT_EQ(bt::StoredMessageCount(bt::BoxMaildir(box)), seed.size()) << "nothing deleted without QUIT";
  RunResult second = run("0");
  EXPECT_EQ(second.status, 0) << Describe(second);
  std::vector<std::string> got;
  for (auto& f : FilesIn(piped)) got.push_back(Slurp(f));
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(SameMessages(seed, got)) << "each message exactly once, byte for byte";
  EXPECT_EQ(bt::StoredMessageCount(bt::BoxMaildir(box)), 0u);
}
