// The wait helper: the time limit on the 32-bit tick count (also across its
// wrap) and the sleep between passes, which ends with the next message or
// the limit and never spins.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "TestPump.h"
#include "TestingSeams.h"
#include "WSocketWait.h"

using namespace brelvik;

namespace {

// Puts the tick counter Before milliseconds ahead of its wrap.
void TickNearWrap(uint32_t Before) {
  testing_seams::SetTickOffset(0);
  const uint32_t Raw = GetTickCount();
  testing_seams::SetTickOffset(uint32_t(0u - Before - Raw));
}

class WaitDeadline : public ::testing::Test {
 protected:
  void SetUp() override { test::PumpFor(0); }  // nothing left queued by others
  void TearDown() override { testing_seams::SetTickOffset(0); }

  // Sleeps until the limit passes; the number of sleeps it took.
  static int SleepsUntilExpired(const TWaitDeadline& D, int Bound = 1000) {
    int Sleeps = 0;
    while (!D.Expired() && Sleeps < Bound) {
      D.SleepUntilMessage();
      ++Sleeps;
    }
    return Sleeps;
  }
};

class NoLimit : public ::testing::TestWithParam<int32_t> {};

TEST_P(NoLimit, NeverExpires) {
  const TWaitDeadline D(GetParam());
  EXPECT_FALSE(D.HasLimit());
  EXPECT_FALSE(D.Expired());
  EXPECT_EQ(D.MsLeft(), INT32_MAX);
}
INSTANTIATE_TEST_SUITE_P(ZeroOrLess, NoLimit, ::testing::Values(0, -1, INT32_MIN),
                         [](const ::testing::TestParamInfo<int32_t>& I) {
                           return I.param == 0 ? "Zero" : I.param == -1 ? "MinusOne" : "Int32Min";
                         });

TEST(WaitDeadlineDefault, HasNoLimit) {
  const TWaitDeadline D;
  EXPECT_FALSE(D.HasLimit());
  EXPECT_FALSE(D.Expired());
}

TEST_F(WaitDeadline, DeadlineIsTheTickCountPlusTheTimeOut) {
  testing_seams::SetTickOffset(0xFFFFFF00u);  // the sum wraps
  const uint32_t Before = GetTickCount();
  const TWaitDeadline D(60000);
  const uint32_t After = GetTickCount();
  EXPECT_TRUE(D.HasLimit());
  EXPECT_LE(uint32_t(D.Tick() - 60000u - Before), uint32_t(After - Before));
  EXPECT_FALSE(D.Expired());
  EXPECT_GT(D.MsLeft(), 0);
  EXPECT_LE(D.MsLeft(), 60000);
}

TEST_F(WaitDeadline, SleepsUntilTheLimitWithoutSpinning) {
  const TWaitDeadline D(150);
  const int Sleeps = SleepsUntilExpired(D);
  EXPECT_TRUE(D.Expired());
  // Each sleep lasts until the limit (or the longest sleep): a handful, not
  // one per pass of a busy loop.
  EXPECT_LT(Sleeps, 20);
  EXPECT_FALSE(D.SleepUntilMessage());  // after the limit: at once
}

TEST_F(WaitDeadline, DeadlineOnTheLastTickBeforeTheWrapPasses) {
  TickNearWrap(301);
  const TWaitDeadline D(300);  // lands on 0xFFFFFFFF or just past it
  EXPECT_FALSE(D.Expired());
  SleepsUntilExpired(D);
  EXPECT_TRUE(D.Expired());
}

TEST_F(WaitDeadline, LimitBeyondTheWrapDoesNotPassEarly) {
  TickNearWrap(50);
  const TWaitDeadline D(20000);
  EXPECT_LT(D.Tick(), GetTickCount());  // numerically below: wrapped
  test::PumpFor(150);                   // now past the wrap
  EXPECT_LT(GetTickCount(), 1000u);
  EXPECT_FALSE(D.Expired());
  EXPECT_GT(D.MsLeft(), 15000);
}

TEST_F(WaitDeadline, LongestLimitStillCounts) {
  const TWaitDeadline D(INT32_MAX);
  EXPECT_FALSE(D.Expired());
  EXPECT_GT(D.MsLeft(), INT32_MAX - 60000);
}

TEST_F(WaitDeadline, QueuedMessageEndsTheSleepAtOnce) {
  PostMessageA(0, WM_USER + 9, 0, 0);
  const TWaitDeadline D;
  EXPECT_TRUE(D.SleepUntilMessage());
  test::PumpFor(0);
}

TEST_F(WaitDeadline, MessageFromAnotherThreadWakesTheSleep) {
  TWaitDeadline D(30000);
  HWND Wnd = AllocateHWnd([](TMessage&) {});
  std::thread Poster([Wnd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PostMessageA(Wnd, WM_USER + 9, 0, 0);
  });
  // Woken by the post (or by the end of the longest sleep, which then tries
  // again): the message arrives long before the limit.
  bool Woken = false;
  for (int I = 0; I < 200 && !Woken; ++I) Woken = D.SleepUntilMessage();
  Poster.join();
  EXPECT_TRUE(Woken);
  EXPECT_FALSE(D.Expired());
  test::PumpFor(0);
  DeallocateHWnd(Wnd);
}

}  // namespace
