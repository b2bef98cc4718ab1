// Delivery dates in the state file (for keep_days): recorded with each id,
// kept through a rewrite, read from files that have none (those records
// count from the first run that reads them), and the setting itself.
#include <gtest/gtest.h>

#include <ctime>

#include "Account.h"
#include "Config.h"
#include "TempDir.h"
#include "UidlState.h"

using namespace popfetch;
using popfetch::test::Slurp;
using popfetch::test::Spit;
using popfetch::test::TempDir;

namespace {
const std::string kHeader = "# popfetch: UIDLs of delivered messages, one a line, %XX-escaped\n";
}

TEST(DeliveryDates, RecordedKeptThroughARewriteAndReadFromOlderFiles) {
  TempDir d;
  const int64_t now = int64_t(std::time(nullptr));
  // An escaped file without dates, and one with dates, an undated record,
  // a date line damaged by hand, and a date line torn off by a crash.
  Spit(d / "a.uidl", kHeader + "#@1000000000\nold%20one\nundated\n#@12x\nbad-date\n#@1100000000\n");
  {
    UidlState s;
    s.SetKeepDates(true);
    s.Open(d / "a.uidl");
    EXPECT_EQ(s.Size(), 3u);
    EXPECT_EQ(s.DeliveredAt("old one"), 1000000000);
    EXPECT_GE(s.DeliveredAt("undated"), now) << "counts from the run that first reads it";
    EXPECT_GE(s.DeliveredAt("bad-date"), now);
    EXPECT_EQ(s.DeliveredAt("not-there"), 0);
    s.Record("new");
    EXPECT_GE(s.DeliveredAt("new"), now);
    s.Compact({"old one", "new", "bad-date"});
  }
  const std::string text = Slurp(d / "a.uidl");
  EXPECT_EQ(text.rfind(kHeader, 0), 0u);
  EXPECT_NE(text.find("#@1000000000\nold%20one\n"), std::string::npos) << text;
  UidlState s;
  s.Open(d / "a.uidl", true);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.DeliveredAt("old one"), 1000000000);
  EXPECT_FALSE(s.Contains("undated"));
  // The earliest form (ids as they stood, no header) still reads.
  Spit(d / "b.uidl", "id-1\nid-2\n");
  UidlState b;
  b.Open(d / "b.uidl");
  EXPECT_TRUE(b.Contains("id-2"));
  EXPECT_GE(b.DeliveredAt("id-1"), now);
  // Without keep_days no dates are written, but those recorded stay.
  UidlState c;
  c.Open(d / "c.uidl");
  c.Record("plain");
  EXPECT_EQ(Slurp(d / "c.uidl"), kHeader + "plain\n");
}

TEST(DeliveryDates, KeepDaysSetting) {
  SettingMap m = {{"host", {"h", "f:1"}}, {"user", {"u", "f:2"}}, {"keep_days", {"30", "f:3"}}};
  EXPECT_EQ(BuildAccount("a", m, false).keepDays, 30);
  for (const char* bad : {"0", "-1", "x", "36501"}) {
    m["keep_days"] = {bad, "f:3"};
    EXPECT_THROW(BuildAccount("a", m, false), ConfigError) << bad;
  }
  EXPECT_THROW(ParseConfig("[account a]\ndelete = yes\nkeep_days = 3\n", "rc"), ConfigError)
      << "deleting now and later contradict";
  // A higher level that says --delete replaces keep_days from below.
  SettingMap layered = Layer({{"keep_days", {"3", "f"}}}, {{"delete", {"yes", "--delete"}}});
  EXPECT_FALSE(layered.count("keep_days"));
}
