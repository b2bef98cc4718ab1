#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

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
  // "uid-3-tor" has no line break after it, so it does not count, and neither does the header: two
  // records remain.
  Spit(d / "acct.uidl", "# header\nuid-1\nuid-2\nuid-3-tor");
  {
    UidlState s;
    s.Open(d / "acct.uidl");
    EXPECT_EQ(s.Size(), 2u);
    EXPECT_FALSE(s.Contains("uid-3-tor"));
    // Appended directly, this would produce "uid-3-toruid-4" and lose the new id.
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
  // Keeps ids that are both recorded and listed, in the order of the list: d, then b. "x" was
  // never recorded and is not added.
  s.Compact({"d", "b", "x"});
  EXPECT_EQ(s.Size(), 2u);
  std::string text = Slurp(d / "acct.uidl");
  EXPECT_NE(text.find("\nd\nb\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\na\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d / "acct.uidl.new"));
  // Recording must go on in the compacted file, not in the one it replaced.
  s.Record("e");
  UidlState again;
  again.Open(d / "other.uidl");
  UidlState reread;
  reread.Open(d / "acct.uidl", true);
  EXPECT_TRUE(reread.Contains("e"));
  EXPECT_FALSE(reread.Contains("a"));
}

// A run that finds nothing new drops nothing: the file is left as it is
// (not even written again), whatever order the server lists in. A file that
// holds more than its records in their written form is still tidied.
TEST(UidlState, CompactLeavesAFileWithNothingToDropAlone) {
  const std::string header = "# popfetch: UIDLs of delivered messages, one a line, %XX-escaped\n";
  struct Case {
    const char* what;
    std::string text;
    bool keepDates;
    bool rewritten;
  };
  const Case cases[] = {
      {"records in their written form", header + "a\nb%20c\nd\n", false, false},
      {"dated records", header + "#@1000000000\na\n#@1100000000\nb%20c\n#@1200000000\nd\n", true, false},
      {"dates kept without keep_days", header + "#@1000000000\na\nb%20c\nd\n", false, false},
      {"a record without a date, with keep_days", header + "#@1000000000\na\nb%20c\nd\n", true, true},
      {"an id recorded twice", header + "a\nb%20c\nd\na\n", false, true},
      {"a comment", header + "a\n# note\nb%20c\nd\n", false, true},
      {"an empty line", header + "a\n\nb%20c\nd\n", false, true},
      {"an escape in lower case", header + "a\nb%2fc\nd\nb%20c\n", false, true},
      {"a damaged record", header + "a\nb%20c\nd\n%zz\n", false, true},
      {"a date without its record", header + "a\nb%20c\nd\n#@1000000000\n#@1000000001\ne\n", false, true},
      {"the earlier form", "a\nb\nd\n", false, true},
  };
  for (const Case& c : cases) {
    TempDir d;
    Spit(d / "acct.uidl", c.text);
    struct stat before {};
    ASSERT_EQ(::stat((d / "acct.uidl").c_str(), &before), 0);
    {
      UidlState s;
      s.SetKeepDates(c.keepDates);
      s.Open(d / "acct.uidl");
      if (std::string(c.what) == "the earlier form") {
        s.Compact({"d", "b", "a", "new"});
      } else {
        s.Compact({"d", "unknown", "b c", "a", "d", "e", "", "b/c"});
      }
    }
    struct stat after {};
    ASSERT_EQ(::stat((d / "acct.uidl").c_str(), &after), 0);
    const std::string text = Slurp(d / "acct.uidl");
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.what << ":\n" << text;
    if (!c.rewritten) {
      EXPECT_EQ(text, c.text) << c.what;
    }
    UidlState reread;
    reread.SetKeepDates(c.keepDates);
    reread.Open(d / "acct.uidl", true);
    EXPECT_TRUE(reread.Contains("a") && reread.Contains("d")) << c.what;
  }
  // One record the server no longer lists: the file is rewritten without it.
  TempDir d;
  Spit(d / "acct.uidl", header + "a\nb\nd\n");
  {
    UidlState s;
    s.Open(d / "acct.uidl");
    s.Record("e");
    s.Compact({"e", "d", "a"});
  }
  EXPECT_EQ(Slurp(d / "acct.uidl"), header + "e\nd\na\n");
}

// Unique-ids are kept whole, whatever bytes they hold (blanks, tabs, 0 and
// 8-bit bytes, line ends, '%' and a leading '#'), one escaped line each.
TEST(UidlState, IdsOfAnyBytesAreKeptWhole) {
  TempDir d;
  const std::vector<std::string> ids = {"box 1001",
                                        "box\t1001",
                                        std::string("box\0"
                                                    "1001",
                                                    8),
                                        "box\xe9"
                                        "1001",
                                        "100%",
                                        "#not a comment",
                                        "cr\r\nlf",
                                        "plain",
                                        " "};
  {
    UidlState s;
    s.Open(d / "acct.uidl");
    for (const auto& id : ids) s.Record(id);
    EXPECT_FALSE(s.Contains("box")) << "no cut form of them";
  }
  const std::string text = Slurp(d / "acct.uidl");
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("\nbox%201001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n100%25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n%23not%20a%20comment\n"), std::string::npos) << text;
  EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), ids.size() + 1) << "the header and one line each";
  UidlState s;
  s.Open(d / "acct.uidl", true);
  EXPECT_EQ(s.Size(), ids.size());
  for (const auto& id : ids) EXPECT_TRUE(s.Contains(id)) << id;
}

// A file of the earlier form (ids written as they stood, all printable) is
// read as it stands, '%' included, and rewritten in the escaped form at the
// first run that may write; a query leaves it alone. A damaged escaped line
// stands for no message.
TEST(UidlState, FilesOfTheEarlierFormAreReadAndRewritten) {
  TempDir d;
  const std::string old = "# popfetch: UIDLs of delivered messages, one a line\nabc\n100%25\nx%41\n";
  Spit(d / "acct.uidl", old);
  {
    UidlState q;
    q.Open(d / "acct.uidl", true);
    EXPECT_TRUE(q.Contains("100%25"));
    EXPECT_TRUE(q.Contains("x%41"));
    EXPECT_FALSE(q.Contains("xA"));
    EXPECT_EQ(Slurp(d / "acct.uidl"), old);
  }
  {
    UidlState s;
    s.Open(d / "acct.uidl");
    EXPECT_EQ(s.Size(), 3u);
    s.Record("new one");
  }
  const std::string text = Slurp(d / "acct.uidl");
  EXPECT_NE(text, old);
  EXPECT_NE(text.find("\nx%2541\n"), std::string::npos) << text;
  UidlState s;
  s.Open(d / "acct.uidl", true);
  for (const char* id : {"abc", "100%25", "x%41", "new one"}) EXPECT_TRUE(s.Contains(id)) << id;
  EXPECT_EQ(s.Size(), 4u);
  // A line that is no well-formed record is no record.
  Spit(d / "damaged.uidl", text.substr(0, text.find('\n') + 1) + "ok\nbad%4\nbad%zz\n");
  UidlState damaged;
  damaged.Open(d / "damaged.uidl", true);
  EXPECT_EQ(damaged.Size(), 1u);
  EXPECT_TRUE(damaged.Contains("ok"));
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
    // Lines grow from 7 to 351 bytes, 8965 in total, far beyond the 100 passed to the constructor.
    std::string line = "line " + std::to_string(i) + std::string(size_t(i * 7), 'x') + "\n";
    s.Append(line.data(), line.size());
    want += line;
  }
  // Without a line break this still counts as a line, giving 50 + 1 = 51.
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

// Past the memory limit the bytes reach the file in larger writes: every one
// of them is read back, in order, whether the message ends on a write's
// edge or not, and a cleared spool spills again just as well.
TEST(Spool, LargeMessagesPastTheLimitReadBackWhole) {
  Spool s(1000);
  for (size_t total : {size_t(300000), size_t(64 * 1024 * 3 + 1000), size_t(999)}) {
    s.Clear();
    std::string want;
    for (size_t i = 0; want.size() < total; ++i) {
      std::string line = std::to_string(i) + std::string(i % 251, char('a' + i % 26)) + "\n";
      if (want.size() + line.size() > total) line.resize(total - want.size());
      s.Append(line.data(), line.size());
      want += line;
    }
    ASSERT_EQ(s.Size(), want.size());
    s.Rewind();
    std::string got, chunk;
    while (s.ReadChunk(chunk)) got += chunk;
    EXPECT_EQ(got, want) << total;
    s.Rewind();
    got.clear();
    std::string line;
    while (s.ReadLine(line)) got += line;
    EXPECT_EQ(got, want) << total;
  }
}
