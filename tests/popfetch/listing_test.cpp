#include "Listing.h"

#include <gtest/gtest.h>

using namespace popfetch;

// Numbers that do not fit are refused, never wrapped; what follows a LIST
// size is the server's own; a unique-id is the whole rest of its line.
TEST(Listing, ListLines) {
  struct Case {
    const char* line;
    bool ok;
    int32_t number;
    uint64_t size;
    const char* why;
  } cases[] = {
      {"1 120", true, 1, 120, ""},
      {"  2\t300 and more", true, 2, 300, ""},
      {"2147483647 5", true, 2147483647, 5, ""},
      {"1 18446744073709551615", true, 1, UINT64_MAX, ""},
      {"99999999999999999999 5", false, 0, 0, "beyond 32 bits"},
      {"4294967297 5", false, 0, 0, "beyond 32 bits"},
      {"2147483648 5", false, 0, 0, "beyond 32 bits"},
      {"1 18446744073709551616", false, 0, 0, "beyond 64 bits"},
      {"0 5", false, 0, 0, "number 0"},
      {"1", false, 0, 0, "no size"},
      {"1 ", false, 0, 0, "no size"},
      {"x 1", false, 0, 0, "no message number"},
      {"1 5x", false, 0, 0, "no blank after the size"},
      {"-1 5", false, 0, 0, "no message number"},
  };
  for (const Case& c : cases) {
    int32_t n = 0;
    uint64_t size = 0;
    std::string why;
    EXPECT_EQ(ParseListLine(c.line, n, size, why), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.line;
      EXPECT_EQ(size, c.size) << c.line;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }
  }
}

TEST(Listing, UidlLines) {
  struct Case {
    std::string line;
    bool ok;
    int32_t number;
    std::string uidl;
  } cases[] = {
      {"1 abc", true, 1, "abc"},
      {"7 box 1001", true, 7, "box 1001"},
      {"7 box\t1001 ", true, 7, "box\t1001 "},
      {std::string("3 a\0b", 5), true, 3, std::string("a\0b", 3)},
      {"3 \xe9t\xe9", true, 3, "\xe9t\xe9"},
      {"2  two blanks", true, 2, " two blanks"},
      {"2\tafter a tab", true, 2, "after a tab"},
      {"5", true, 5, ""},
      {"5 ", true, 5, ""},
      {"5abc", false, 0, ""},
      {"4294967297 x", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    int32_t n = 0;
    std::string uidl, why;
    EXPECT_EQ(ParseUidlLine(c.line, n, uidl, why), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(n, c.number) << c.line;
    EXPECT_EQ(uidl, c.uidl) << c.line;
  }
}

// An id identifies a message only when it is its own: not empty, not on two
// lines, and its message's number not listed twice.
TEST(Listing, OnlyAnIdOfItsOwnIdentifies) {
  std::vector<ServerMessage> msgs(6);
  for (int i = 0; i < 6; ++i) msgs[size_t(i)].number = i + 1;
  // In number order, as servers list, out of order, and in the ids' order.
  const std::vector<std::pair<int32_t, std::string_view>> listings[] = {
      {{1, "same"}, {2, "same"}, {3, ""}, {4, "x"}, {4, "y"}, {5, "own"}},
      {{5, "own"}, {4, "y"}, {2, "same"}, {3, ""}, {4, "x"}, {1, "same"}},
      {{3, ""}, {5, "own"}, {1, "same"}, {2, "same"}, {4, "x"}, {4, "y"}},
  };
  for (const auto& listing : listings) {
    const size_t without = AssignUidls(msgs, listing);
    EXPECT_EQ(without, 5u);
    const bool identified[] = {false, false, false, false, true, false};
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].identified, identified[i]) << "message " << i + 1;
    EXPECT_EQ(msgs[0].uidl(), "same");
    EXPECT_EQ(msgs[3].uidl(), "") << "two ids for one number: neither";
    EXPECT_EQ(msgs[4].uidl(), "own");
    EXPECT_EQ(msgs[5].uidl(), "") << "not in the UIDL listing";
  }
}

// Many servers list ids that sort in number order: the same rules hold when
// both orders agree, with the messages asked for in order or not.
TEST(Listing, IdsInTheirOwnOrderFollowTheSameRules) {
  const std::vector<std::pair<int32_t, std::string_view>> listing = {{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"},
                                                                     {5, "e"}, {6, "g"}, {7, "g"}};
  for (const std::vector<int32_t>& numbers :
       {std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}, std::vector<int32_t>{7, 5, 6, 1, 4, 3, 2}}) {
    std::vector<ServerMessage> msgs(numbers.size());
    for (size_t i = 0; i < msgs.size(); ++i) msgs[i].number = numbers[i];
    EXPECT_EQ(AssignUidls(msgs, listing), 4u);
    for (const ServerMessage& m : msgs) {
      SCOPED_TRACE("message " + std::to_string(m.number));
      const char* id[] = {"a", "", "d", "", "e", "g", "g"};
      const bool own[] = {true, false, true, false, true, false, false};
      EXPECT_EQ(m.uidl(), id[m.number - 1]);
      EXPECT_EQ(bool(m.identified), own[m.number - 1]);
    }
  }
}
