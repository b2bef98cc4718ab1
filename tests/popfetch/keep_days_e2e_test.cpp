// keep_days against popdemo: messages delivered more than N days ago (by
// the state file's dates) go from the server, the rest stay; deletions
// count once QUIT is confirmed; with --all an old message comes again and
// goes after it.
#include "E2eSupport.h"

using namespace popfetch::test;

namespace {

constexpr const char* kPassword = "Zq9-keep-secret-2210";

class KeepDays : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path served;
  std::string pwFile, state, maildir;
  std::unique_ptr<DemoServerProcess> server;

  void SetUp() override {
    served = dir.path / "served";
    std::filesystem::copy(SAMPLE_MAILDIR, served, std::filesystem::copy_options::recursive);
    pwFile = dir / "pw";
    Spit(pwFile, std::string(kPassword) + "\n");
    ::chmod(pwFile.c_str(), 0600);
    state = dir / "state.uidl";
    maildir = dir / "Maildir";
    server = std::make_unique<DemoServerProcess>(POPDEMO_BIN, served, pwFile);
    ASSERT_GT(server->Port(), 0) << "popdemo did not start";
  }

  RunResult Fetch(std::vector<std::string> More) {
    std::vector<std::string> a = {POPFETCH_BIN, "--host", "127.0.0.1",       "--port", std::to_string(server->Port()),
                                  "--user",     "demo",   "--password-file", pwFile,   "--no-progress",
                                  "--state",    state,    "--maildir",       maildir};
    a.insert(a.end(), More.begin(), More.end());
    return RunProgram(a, {{"HOME", dir.path.string()}});
  }

  size_t Served() const { return MaildirMessages(served).size(); }

  // Dates the first Old records of the state file Days days back, as if
  // they had been delivered then; the others lose their dates.
  void AgeRecords(size_t Old, int Days) {
    const std::string text = Slurp(state);
    std::string out;
    size_t records = 0, pos = 0;
    const long then = long(std::time(nullptr)) - long(Days) * 86400;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("#@", 0) == 0) continue;
      if (!line.empty() && line[0] != '#' && records++ < Old) out += "#@" + std::to_string(then) + "\n";
      out += line + "\n";
    }
    Spit(state, out);
  }
};

}  // namespace

TEST_F(KeepDays, OnlyMessagesDeliveredLongerAgoGo) {
  RunResult first = Fetch({"--keep-days", "30"});
  ASSERT_EQ(first.status, 0) << Describe(first);
  EXPECT_NE(first.out.find("0 deleted"), std::string::npos) << first.out;
  EXPECT_EQ(Served(), 12u) << "delivered just now: kept";
  EXPECT_NE(Slurp(state).find("#@"), std::string::npos) << "the delivery dates are recorded";

  AgeRecords(5, 31);
  RunResult dry = Fetch({"--keep-days", "30", "--dry-run"});
  EXPECT_NE(dry.out.find("and delete 5 delivered more than 30 days ago"), std::string::npos) << dry.out;
  EXPECT_EQ(Served(), 12u);
  // 29 days are not 30: nothing goes.
  RunResult young = Fetch({"--keep-days", "32"});
  EXPECT_EQ(young.status, 1) << Describe(young);
  EXPECT_EQ(Served(), 12u);
  RunResult second = Fetch({"--keep-days", "30"});
  EXPECT_EQ(second.status, 0) << "nothing new, but deleted: " << Describe(second);
  EXPECT_NE(second.out.find("5 deleted"), std::string::npos) << second.out;
  EXPECT_EQ(Served(), 7u);
  EXPECT_EQ(MaildirMessages(maildir).size(), 12u) << "nothing fetched twice";
  // Without keep_days (and without --delete) nothing more goes.
  AgeRecords(7, 400);
  RunResult keep = Fetch({});
  EXPECT_EQ(keep.status, 1) << Describe(keep);
  EXPECT_EQ(Served(), 7u);
}

TEST_F(KeepDays, AllFetchesAnOldMessageAgainAndThenDeletesIt) {
  ASSERT_EQ(Fetch({}).status, 0);
  AgeRecords(3, 10);
  RunResult r = Fetch({"--keep-days", "7", "--all"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("3 deleted"), std::string::npos) << r.out;
  EXPECT_EQ(Served(), 9u);
  EXPECT_EQ(MaildirMessages(maildir).size(), 24u);
}
