// keep_days against popdemo: messages delivered more than N days ago (by
// the state file's dates) go from the server, the rest stay; deletions
// count once QUIT is confirmed; with --all an old message comes again and
// goes after it.
#include "DemoFixture.h"

using namespace popfetch::test;

namespace {

constexpr const char* kPassword = "Zq9-keep-secret-2210";

class KeepDays : public DemoFixture {
 protected:
  KeepDays() : DemoFixture(kPassword) {}

  void SetUp() override {
    DemoFixture::SetUp();
    Serve();
  }

  RunResult Fetch(std::vector<std::string> More) {
    More.insert(More.begin(), {"--maildir", maildir});
    return RunProgram(Args(More), Env());
  }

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
  EXPECT_EQ(ServedCount(), 12u) << "delivered just now: kept";
  EXPECT_NE(Slurp(state).find("#@"), std::string::npos) << "the delivery dates are recorded";

  AgeRecords(5, 31);
  RunResult dry = Fetch({"--keep-days", "30", "--dry-run"});
  EXPECT_NE(dry.out.find("and delete 5 delivered more than 30 days ago"), std::string::npos) << dry.out;
  EXPECT_EQ(ServedCount(), 12u);
  // 29 days are not 30: nothing goes.
  RunResult young = Fetch({"--keep-days", "32"});
  EXPECT_EQ(young.status, 1) << Describe(young);
  EXPECT_EQ(ServedCount(), 12u);
  RunResult second = Fetch({"--keep-days", "30"});
  EXPECT_EQ(second.status, 0) << "nothing new, but deleted: " << Describe(second);
  EXPECT_NE(second.out.find("5 deleted"), std::string::npos) << second.out;
  EXPECT_EQ(ServedCount(), 7u);
  EXPECT_EQ(MaildirMessages(maildir).size(), 12u) << "nothing fetched twice";
  // Without keep_days (and without --delete) nothing more goes.
  AgeRecords(7, 400);
  RunResult keep = Fetch({});
  EXPECT_EQ(keep.status, 1) << Describe(keep);
  EXPECT_EQ(ServedCount(), 7u);
}

TEST_F(KeepDays, AllFetchesAnOldMessageAgainAndThenDeletesIt) {
  ASSERT_EQ(Fetch({}).status, 0);
  AgeRecords(3, 10);
  RunResult r = Fetch({"--keep-days", "7", "--all"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("3 deleted"), std::string::npos) << r.out;
  EXPECT_EQ(ServedCount(), 9u);
  EXPECT_EQ(MaildirMessages(maildir).size(), 24u);
}
