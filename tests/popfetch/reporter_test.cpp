// The progress line that accounts running side by side share: it shows the
// active ones together, a message in between clears and redraws it, an
// account that ends leaves the others on it, and only the last one leaves
// its final state on the terminal.
#include "Reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

using namespace popfetch;

namespace {

std::string Written(FILE* F) {
  std::fflush(F);
  std::string out;
  std::rewind(F);
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, F)) > 0) out.append(b, n);
  return out;
}

// The line as drawn last: what follows the last carriage return.
std::string LastDrawn(const std::string& Out) {
  const size_t cr = Out.rfind('\r');
  return cr == std::string::npos ? Out : Out.substr(cr + 1);
}

}  // namespace

TEST(SharedProgressLine, ShowsTheActiveAccountsTogether) {
  FILE* err = std::tmpfile();
  FILE* out = std::tmpfile();
  ASSERT_TRUE(err && out);
  Reporter::Settings s;
  s.progress = true;
  ProgressLine line;
  {
    Reporter a(s, out, err, &line), b(s, out, err, &line);
    a.SetAccount("alpha");
    b.SetAccount("beta");
    a.ProgressBegin(3, 3000);
    EXPECT_NE(LastDrawn(Written(err)).find("alpha"), std::string::npos) << Written(err);
    b.ProgressBegin(5, 5000);
    std::string now = LastDrawn(Written(err));
    EXPECT_NE(now.find("2 accounts"), std::string::npos) << now;
    EXPECT_NE(now.find("0/8"), std::string::npos) << now;
    a.ProgressAdvance(3, 3000);  // the last message is always drawn
    now = LastDrawn(Written(err));
    EXPECT_NE(now.find("3/8"), std::string::npos) << now;
    b.Warning("something");
    std::string all = Written(err);
    EXPECT_NE(all.find("\r\033[Kpopfetch: beta: warning: something\n"), std::string::npos) << all;
    EXPECT_NE(LastDrawn(all).find("3/8"), std::string::npos) << "drawn again after the warning";
    a.ProgressEnd();
    all = Written(err);
    now = LastDrawn(all);
    EXPECT_NE(now.find("beta"), std::string::npos) << now;
    EXPECT_NE(now.find("0/5"), std::string::npos) << now;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << "an account that ends leaves the line to the others";
    b.ProgressEnd();
    all = Written(err);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << "the last one keeps its final state";
    EXPECT_EQ(all.back(), '\n');
  }
  std::fclose(err);
  std::fclose(out);
}
