// What a new user meets before any mail moves: a run without any account
// says which file it looked for, and a mistyped --maildir grows no tree of
// folders (only the Maildir itself is made, as --mbox needs its folder).
#include "E2eSupport.h"

using namespace popfetch::test;

TEST(CliE2e, NoAccountsNamesTheFileLookedFor) {
  TempDir dir;
  RunResult r = RunProgram({POPFETCH_BIN}, {{"HOME", dir.path.string()}, {"XDG_CONFIG_HOME", dir / "cfg"}});
  EXPECT_EQ(r.status, 78) << Describe(r);
  EXPECT_NE(r.err.find("no configuration file " + (dir / "cfg") + "/popfetch/config"), std::string::npos) << r.err;
}

TEST(CliE2e, MistypedMaildirIsNotMadeWithItsParents) {
  TempDir dir;
  Spit(dir / "pw", "x\n");
  ::chmod((dir / "pw").c_str(), 0600);
  auto run = [&](const std::string& maildir) {
    // Port 9 on loopback: nothing is fetched before the target is checked.
    return RunProgram({POPFETCH_BIN, "--host", "127.0.0.1", "--port", "9", "--user", "u", "--password-file", dir / "pw",
                       "--state", dir / "state", "--maildir", maildir, "--timeout", "1"},
                      {{"HOME", dir.path.string()}});
  };
  RunResult r = run(dir / "Mial/inbox/Maildir");
  EXPECT_EQ(r.status, 74) << Describe(r);
  EXPECT_NE(r.err.find("the folder " + (dir / "Mial/inbox") + " does not exist"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "Mial")) << "nothing made";
  // The Maildir itself is made, in a folder that exists.
  r = run(dir / "Maildir");
  EXPECT_NE(r.status, 74) << Describe(r);
  for (const char* sub : {"tmp", "new", "cur"}) EXPECT_TRUE(std::filesystem::is_directory(dir / "Maildir/" + sub));
}
