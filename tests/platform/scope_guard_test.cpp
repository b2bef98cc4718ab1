// The sources' scope guard (detail/ScopeGuard.h): when the undo runs, which
// exception the caller gets when the undo raises too, a guard inside a
// catch block, and state put back around a call that throws.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "detail/ScopeGuard.h"

using brelvik::detail::OnScopeExit;
using brelvik::detail::OnScopeFailure;

namespace {

// Raises or not, out of sight of the optimiser.
__attribute__((noinline)) void MayThrow(bool Throw) {
  if (Throw) throw std::runtime_error("from the call");
}

struct Outcome {
  std::vector<std::string> Ran;
  std::string Caught;
};

Outcome LeaveScope(bool Throw, bool Dismiss) {
  Outcome O;
  try {
    const auto Exit = OnScopeExit([&] { O.Ran.push_back("exit"); });
    auto Failure = OnScopeFailure([&] { O.Ran.push_back("failure"); });
    if (Dismiss) Failure.Dismiss();
    MayThrow(Throw);
  } catch (const std::exception& E) {
    O.Caught = E.what();
  }
  return O;
}

TEST(ScopeGuard, WhenTheUndoRuns) {
  const Outcome Returned = LeaveScope(false, false);
  EXPECT_EQ(Returned.Ran, std::vector<std::string>{"exit"});
  EXPECT_EQ(Returned.Caught, "");
  // Reverse order of the guards.
  const Outcome Thrown = LeaveScope(true, false);
  EXPECT_EQ(Thrown.Ran, (std::vector<std::string>{"failure", "exit"}));
  EXPECT_EQ(Thrown.Caught, "from the call");
  const Outcome Dismissed = LeaveScope(true, true);
  EXPECT_EQ(Dismissed.Ran, std::vector<std::string>{"exit"});
}

TEST(ScopeGuard, AnUndoThatRaises) {
  // Leaving by return: the undo's exception is the caller's.
  std::string Caught;
  try {
    const auto Exit = OnScopeExit([] { throw std::runtime_error("from the undo"); });
    MayThrow(false);
  } catch (const std::exception& E) {
    Caught = E.what();
  }
  EXPECT_EQ(Caught, "from the undo");
  // Leaving by an exception: that one goes on, the undo's is dropped.
  bool Later = false;
  try {
    const auto Second = OnScopeExit([&] { Later = true; });
    const auto First = OnScopeFailure([] { throw std::runtime_error("from the undo"); });
    MayThrow(true);
  } catch (const std::exception& E) {
    EXPECT_STREQ(E.what(), "from the call");
  }
  EXPECT_TRUE(Later) << "the guards after a failing undo still run";
}

// A guard made while another exception is being handled (in a catch block)
// tells its own scope's exception from that one.
TEST(ScopeGuard, InsideACatchBlock) {
  std::vector<std::string> Ran;
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    {
      const auto Failure = OnScopeFailure([&] { Ran.push_back("wrongly"); });
      MayThrow(false);
    }
    try {
      const auto Failure = OnScopeFailure([&] { Ran.push_back("failure"); });
      MayThrow(true);
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(Ran, std::vector<std::string>{"failure"});
}

// The pattern of the socket's SOCKS connect: a state changed before a call
// that may throw, put back afterwards on either way out unless the call
// changed something else. (A first form of the guard, with two inlined
// copies of the undo, was compiled wrongly there by g++ 12 -O2: part of the
// copy on the way of the exception was lost, which
// SocksSettings.ConnectOnALiveProxiedSocketKeepsItsData showed.)
struct Machine {
  int Handle = 256;
  int Phase = 0;
  int Count = 7;
  bool Known = true;
  __attribute__((noinline)) void Inner() { MayThrow(Handle == 256); }
  void Step(bool Idle) {
    const int HandleBefore = Handle;
    const int PhaseBefore = Phase;
    const int CountBefore = Count;
    auto Forget = [this, Idle] {
      if (Idle) Known = false;
    };
    auto UndoIfNothingChanged = [&] {
      if (Handle == HandleBefore) {
        Phase = PhaseBefore;
        Count = CountBefore;
        Forget();
      }
    };
    Phase = 1;
    Count = 0;
    const auto Undo = OnScopeExit(UndoIfNothingChanged);
    Inner();
  }
};

TEST(ScopeGuard, StatePutBackOnTheWayOfAnException) {
  for (bool Idle : {false, true}) {
    Machine M;
    EXPECT_THROW(M.Step(Idle), std::runtime_error);
    EXPECT_EQ(M.Phase, 0) << Idle;
    EXPECT_EQ(M.Count, 7) << Idle;
    EXPECT_EQ(M.Known, !Idle);
  }
}

}  // namespace
