// The compact store of unique-ids: look-ups against a set kept beside it
// through many additions (across the tail's merges), ids that are prefixes
// of one another or hold any byte, duplicates given to a bulk fill, and a
// store filled in bulk and then one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "UidStore.h"

using popfetch::UidStore;

TEST(UidStore, AgreesWithASetThroughManyAdditions) {
  UidStore Store;
  std::set<std::string> Model;
  std::mt19937 Rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Short ids over a small alphabet: many repeats and many prefixes.
    std::string Id(1 + Rng() % 6, 'a');
    for (char& c : Id) c = char('a' + Rng() % 3);
    ASSERT_EQ(Store.Insert(Id), Model.insert(Id).second) << Id;
    const std::string Other(1 + Rng() % 6, char('a' + Rng() % 4));
    ASSERT_EQ(Store.Contains(Other), Model.count(Other) != 0) << Other;
  }
  EXPECT_EQ(Store.Size(), Model.size());
  std::set<std::string> Listed;
  Store.ForEach([&](std::string_view U) { EXPECT_TRUE(Listed.emplace(U).second) << "listed once"; });
  EXPECT_EQ(Listed, Model);
}

TEST(UidStore, BulkFillDropsRepeatsAndTakesAnyByte) {
  const std::string WithNul("x\0y", 3);
  struct Case {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> in, out;
    size_t size;
  };
  const Case Cases[] = {
      {"empty", {}, {}, {"", "a"}, 0},
      {"repeats", {"b", "a", "b", "a", "b"}, {"a", "b"}, {"", "ab", "c"}, 2},
      {"prefixes", {"abc", "ab", "a"}, {"a", "ab", "abc"}, {"abcd", "b", ""}, 3},
      {"any byte", {WithNul, "x", " y\x01\xff"}, {WithNul, "x", " y\x01\xff"}, {std::string("x\0", 2), "y"}, 3},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.name);
    UidStore Store;
    for (const std::string& A : K.added) Store.Add(A);
    Store.Seal();
    EXPECT_EQ(Store.Size(), K.size);
    for (const std::string& I : K.in) EXPECT_TRUE(Store.Contains(I)) << I;
    for (const std::string& O : K.out) EXPECT_FALSE(Store.Contains(O)) << O;
    // One at a time after the bulk fill: known ones are refused.
    for (const std::string& I : K.in) EXPECT_FALSE(Store.Insert(I)) << I;
    EXPECT_TRUE(Store.Insert("new"));
    EXPECT_TRUE(Store.Contains("new"));
    EXPECT_EQ(Store.Size(), K.size + 1);
  }
}

// Positions are what the state's tidying marks listed ids by: each id keeps
// one of its own, from 0 to Size() - 1, however the ids are asked for (in
// their order, backwards, at random, with unknown ids between), and again
// after ids added one at a time have moved the index.
TEST(UidStore, PositionsAreOwnAndStableInAnyOrderOfAsking) {
  UidStore Store;
  std::vector<std::string> Ids;
  for (int i = 0; i < 3000; ++i) Ids.push_back("id" + std::to_string(100000 + i * 3));
  for (const std::string& I : Ids) Store.Add(I);
  Store.Seal();
  std::mt19937 Rng(11);
  auto check = [&](const char* When) {
    SCOPED_TRACE(When);
    std::vector<std::string> Sorted = Ids;
    std::sort(Sorted.begin(), Sorted.end());
    std::vector<std::string> Reversed(Sorted.rbegin(), Sorted.rend()), Shuffled = Sorted;
    std::shuffle(Shuffled.begin(), Shuffled.end(), Rng);
    std::map<std::string, size_t> First;
    for (const auto* Order : {&Sorted, &Reversed, &Shuffled, &Sorted}) {
      std::set<size_t> Seen;
      for (const std::string& I : *Order) {
        const size_t At = Store.Position(I);
        ASSERT_LT(At, Store.Size()) << I;
        EXPECT_TRUE(Seen.insert(At).second) << I << " shares position " << At;
        EXPECT_EQ(First.emplace(I, At).first->second, At) << I << " moved";
        EXPECT_EQ(Store.Position(I + "x"), UidStore::npos);
        EXPECT_TRUE(Store.Contains(I));
        EXPECT_EQ(Store.Position(I), At) << I << " asked twice";
      }
      EXPECT_EQ(Seen.size(), Store.Size());
    }
  };
  check("filled at once");
  for (int i = 0; i < 700; ++i) {
    Ids.push_back("id" + std::to_string(100001 + i * 3));
    ASSERT_TRUE(Store.Insert(Ids.back()));
  }
  check("after additions");
}
