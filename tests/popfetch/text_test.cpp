/*
 * Pins down, with fixed inputs, how sizes are read, file names and printable text are made, exit
 * codes are combined and the progress line is drawn. The tests share no state and need no server
 * or files, so their order doesn't matter. Most compare whole results; the progress test looks for
 * pieces of the line, which leaves the layout around them free.
 */
#include "Text.h"

#include <gtest/gtest.h>

#include "ExitCodes.h"
#include "Progress.h"

using namespace popfetch;

// Units are powers of 1024, so "500k" is 512000. Bad input gives nullopt, which keeps it apart
// from a real size of 0.
TEST(Text, Sizes) {
  EXPECT_EQ(ParseSize("20000"), 20000u);
  EXPECT_EQ(ParseSize("500k"), 500u * 1024);
  EXPECT_EQ(ParseSize("10 MiB"), 10u << 20);
  EXPECT_EQ(ParseSize("1G"), 1ull << 30);
  EXPECT_EQ(ParseSize(""), std::nullopt);
  EXPECT_EQ(ParseSize("-1"), std::nullopt);
  EXPECT_EQ(ParseSize("12 parsecs"), std::nullopt);
  EXPECT_EQ(ParseSize("99999999999999999999"), std::nullopt);
  // 17179869184 is 2^34 and G is 2^30: the number fits in 64 bits, but the product, 2^64, would
  // wrap to 0.
  EXPECT_EQ(ParseSize("17179869184G"), std::nullopt) << "overflow in the unit";
}

TEST(Text, FileComponentsNeverClimbOrHide) {
  EXPECT_EQ(SafeFileComponent("alice@pop.example.org_110"), "alice@pop.example.org_110");
  // Each slash and the leading dot become "_"; later dots stay, since without a slash they can't
  // climb.
  EXPECT_EQ(SafeFileComponent("../../etc/passwd"), "_._.._etc_passwd");
  EXPECT_EQ(SafeFileComponent(".hidden"), "_hidden");
  EXPECT_EQ(SafeFileComponent(""), "_");
  EXPECT_EQ(SafeFileComponent("a b\n"), "a_b_");
}

// A failure outranks kExitOk, which outranks kExitNothingNew. Between two failures the first
// argument wins, so the result so far belongs there.
TEST(Text, ExitCodesCombine) {
  EXPECT_EQ(CombineExit(kExitNothingNew, kExitNothingNew), kExitNothingNew);
  EXPECT_EQ(CombineExit(kExitNothingNew, kExitOk), kExitOk);
  EXPECT_EQ(CombineExit(kExitOk, kExitLogin), kExitLogin);
  EXPECT_EQ(CombineExit(kExitNetwork, kExitLogin), kExitNetwork) << "the first failure is kept";
  EXPECT_EQ(CombineExit(kExitDelivery, kExitOk), kExitDelivery);
}

TEST(Progress, LineFitsAndTells) {
  ProgressState s;
  s.label = "work";
  s.totalMessages = 40;
  s.doneMessages = 12;
  s.totalBytes = 4 << 20;
  s.doneBytes = 1 << 20;
  s.elapsedSeconds = 2;
  for (int width : {20, 40, 60, 80, 200}) {
    std::string line = RenderProgress(s, width);
    // One column stays free even at width 20, where the count must still fit into 19 characters.
    EXPECT_LE(int(line.size()), width - 1) << line;
    EXPECT_NE(line.find("12/40"), std::string::npos) << line;
  }
  std::string wide = RenderProgress(s, 120);
  // The bar follows bytes, not messages: 1 of 4 MiB fills 10 of 40 cells, where 12 of 40 messages
  // would fill 12.
  EXPECT_NE(wide.find("[##########------------------------------]"), std::string::npos) << wide;
  EXPECT_NE(wide.find("1.0/4.0 MiB"), std::string::npos) << wide;
  EXPECT_NE(wide.find("512.0 KiB/s"), std::string::npos) << wide;
  // 1 MiB in 2 s is 512 KiB/s, and the 3 MiB left take 6 s at that rate.
  EXPECT_NE(wide.find("6.00 s left"), std::string::npos) << wide;
  ProgressState empty;
  EXPECT_NE(RenderProgress(empty, 80).find("0/0"), std::string::npos);
}

// Messages show only ASCII; listings and headers keep TAB and UTF-8 readable.
// Both escape the other control bytes and DEL, and only the first cuts.
TEST(Text, PrintableByRule) {
  // in is a std::string so that it can hold a zero byte. max doesn't count the "..." added after a
  // cut: "abcdef" with 3 gives six characters.
  struct Case {
    std::string in;
    size_t max;
    Escaping how;
    std::string out;
  } cases[] = {
      {"plain text", 200, Escaping::kAscii, "plain text"},
      {"a\tb\r\n\x1b[2J\x7f", 200, Escaping::kAscii, "a\\x09b\\x0d\\x0a\\x1b[2J\\x7f"},
      {"a\tb\r\n\x1b[2J\x7f", std::string::npos, Escaping::kTerminal, "a\tb\\x0d\\x0a\\x1b[2J\\x7f"},
      {"caf\xc3\xa9", 200, Escaping::kAscii, "caf\\xc3\\xa9"},
      {"caf\xc3\xa9", std::string::npos, Escaping::kTerminal, "caf\xc3\xa9"},
      {std::string("n\0ul", 4), std::string::npos, Escaping::kTerminal, "n\\x00ul"},
      {"abcdef", 3, Escaping::kAscii, "abc..."},
      {"abc", 3, Escaping::kAscii, "abc"},
      {std::string(5000, 'x'), std::string::npos, Escaping::kTerminal, std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    // Cut to 40, as one input is 5000 bytes long.
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(Printable(c.in, c.max, c.how), c.out);
  }
}
