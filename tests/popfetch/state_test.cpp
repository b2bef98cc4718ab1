#include <gtest/gtest.h>

#include "Spool.h"
#include "TempDir.h"
#include "UidlState.h"

using namespace popfetch;
using popfetch::test::Slurp;
using popfetch::test::Spit;
using popfetch::test::TempDir;

TEST(UidlState, RecordsSurviveAReload) {
  TempDir d;
  {
    UidlState s;
    s.Open(d / "sub/dir/acct.uidl");
    EXPECT_EQ(s.Size(), 0u);
    s.Record("uid-1");
    s.Record("uid-2");
    s.Record("uid-1");
    EXPECT_TRUE(s.Contains("uid-2"));
  }
  UidlState s;
  s.Open(d / "sub/dir/acct.uidl");
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_TRUE(s.Contains("uid-1"));
  EXPECT_FALSE(s.Contains("uid-3"));
  EXPECT_THROW(s.Record(""), StateError) << "an empty id names no message";
}

TEST(UidlState, LineCutShortByACrashIsNotARecord) {
  TempDir d;
  Spit(d / "acct.uidl", "# header\nuid-1\nuid-2\nuid-3-tor");
  {
    UidlState s;
    s.Open(d / "acct.uidl");
    EXPECT_EQ(s.Size(), 2u);
    EXPECT_FALSE(s.Contains("uid-3-tor"));
    s.Record("uid-4");
  }
  UidlState s;
  s.Open(d / "acct.uidl", true);
  EXPECT_TRUE(s.Contains("uid-4")) << "the next record starts on a line of its own";
  EXPECT_TRUE(s.Contains("uid-1"));
  EXPECT_EQ(s.Size(), 3u);
}

TEST(UidlState, CompactKeepsWhatTheServerStillLists) {
  TempDir d;
  UidlState s;
  s.Open(d / "acct.uidl");
  for (const char* u : {"a", "b", "c", "d"}) s.Record(u);
  s.Compact({"d", "b", "x"});
  EXPECT_EQ(s.Size(), 2u);
  std::string text = Slurp(d / "acct.uidl");
  EXPECT_NE(text.find("\nd\nb\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\na\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d / "acct.uidl.new"));
  s.Record("e");
  UidlState again;
  again.Open(d / "other.uidl");
  UidlState reread;
  reread.Open(d / "acct.uidl", true);
  EXPECT_TRUE(reread.Contains("e"));
  EXPECT_FALSE(reread.Contains("a"));
}

TEST(UidlState, OneRunPerAccount) {
  TempDir d;
  UidlState first;
  first.Open(d / "acct.uidl");
  UidlState second;
  EXPECT_THROW(second.Open(d / "acct.uidl"), StateBusy);
  UidlState reader;
  EXPECT_NO_THROW(reader.Open(d / "acct.uidl", true)) << "queries need no lock";
}

TEST(Spool, SpillsToAFileAndReadsBackByLine) {
  Spool s(100);
  std::string want;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(size_t(i * 7), 'x') + "\n";
    s.Append(line.data(), line.size());
    want += line;
  }
  s.Append("tail", 4);
  want += "tail";
  EXPECT_EQ(s.Size(), want.size());
  EXPECT_EQ(s.Head(10), want.substr(0, 10));
  s.Rewind();
  std::string got, line;
  size_t lines = 0;
  while (s.ReadLine(line)) {
    got += line;
    ++lines;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines, 51u);
  s.Rewind();
  got.clear();
  std::string chunk;
  while (s.ReadChunk(chunk)) got += chunk;
  EXPECT_EQ(got, want);
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  s.Rewind();
  EXPECT_FALSE(s.ReadLine(line));
}
