// The synchronous layer: ReadLine against a POSIX peer, and WaitUntilReady's
// ends (flag, time-out, termination, the thread's quit message), across the
// wrap of the tick counter too.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestingSeams.h"
#include "line_support.h"

using namespace brelvik;
using brelvik::test::PeerConnection;
using brelvik::test::PumpFor;
using brelvik::test::PumpUntil;

namespace {

// A hidden window whose messages run a function on this thread.
struct CallbackWindow {
  std::function<void()> OnMessage;
  int Count = 0;
  // Declared after OnMessage and Count, which its lambda uses, so both are initialised first. The
  // lambda keeps the this pointer, so the object has to stay where it was built.
  HWND Wnd = AllocateHWnd([this](TMessage& M) {
    // A window also receives messages of other kinds; only the test's own message may be counted.
    if (M.Msg != WM_USER + 7) return;
    ++Count;
    if (OnMessage) OnMessage();
  });
  ~CallbackWindow() { DeallocateHWnd(Wnd); }
  // Only queues the message. OnMessage runs later, when the thread that created the window
  // dispatches messages.
  void Post() const { PostMessageA(Wnd, WM_USER + 7, 0, 0); }
};

// Posts to a window from another thread after a delay, unless cancelled.
class DelayedPost {
 public:
  DelayedPost(HWND Wnd, int Ms)
      : T([this, Wnd, Ms] {
          std::unique_lock<std::mutex> L(M);
          // wait_for returns the value of the predicate: false when the delay ran out, which posts
          // the message, and true when the destructor cancelled. The predicate also covers a
          // cancellation made before the wait began, and spurious wake-ups.
          if (!Cv.wait_for(L, std::chrono::milliseconds(Ms), [this] { return Cancelled; }))
            PostMessageA(Wnd, WM_USER + 7, 0, 0);
        }) {}
  ~DelayedPost() {
    {
      // The flag changes under the mutex, so the notification cannot fall between the thread's
      // test of the flag and its going to sleep.
      std::lock_guard<std::mutex> L(M);
      Cancelled = true;
    }
    Cv.notify_all();
    // The thread uses the members of this object and must have ended before they are destroyed.
    // Thanks to the cancellation this does not take the rest of the delay, which is 5 seconds in
    // one test.
    T.join();
  }

 private:
  std::mutex M;
  std::condition_variable Cv;
  bool Cancelled = false;
  // Must stay the last member: the thread starts during construction and at once uses the mutex,
  // the condition variable and the flag declared above it.
  std::thread T;
};

class ReadLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(C.Open()); }
  test::ProbeSocket& S() { return *C.Sock; }
  PeerConnection C;
};

// ---------------------------------------------------------------- ReadLine

TEST_F(ReadLineTest, ReturnsALineAlreadyThere) {
  C.PeerSend("hello\r\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "hello\r\n");
  EXPECT_EQ(S().LastWaitResult, 0);
}

TEST_F(ReadLineTest, ReturnsALineArrivingInPieces) {
  std::thread Peer([&] {
    C.PeerSend("hel");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    C.PeerSend("lo\r\n");
  });
  std::string Line;
  S().ReadLine(10, Line);
  Peer.join();
  EXPECT_EQ(Line, "hello\r\n");
  EXPECT_EQ(S().LastWaitResult, 0);
}

TEST_F(ReadLineTest, LinesOfOneReadComeOneByOne) {
  C.PeerSend("a\r\nb\r\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "a\r\n");
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "b\r\n");
  EXPECT_EQ(S().LastWaitResult, 0);
  S().ReadLine(-200, Line);
  EXPECT_EQ(Line, "");
  EXPECT_EQ(S().LastWaitResult, WSA_WAIT_TIMEOUT_RESULT);
}

TEST_F(ReadLineTest, ManyLinesSentAtOnceAreReadInOrder) {
  std::string All;
  for (int i = 0; i < 2000; ++i) All += "line " + std::to_string(i) + " " + std::string(60, 'p') + "\r\n";
  // Sent from a second thread, because a send of this size may block until the other side reads,
  // and the reader is this thread.
  std::thread Peer([&] { C.PeerSend(All); });
  std::string Line;
  bool InOrder = true;
  int i = 0;
  for (; i < 2000 && InOrder; ++i) {
    S().ReadLine(10, Line);
    InOrder = Line == "line " + std::to_string(i) + " " + std::string(60, 'p') + "\r\n";
  }
  Peer.join();
  // The loop increments i once more after the failing line, hence i - 1 in the message.
  EXPECT_TRUE(InOrder) << "line " << i - 1 << ": " << Line;
}

TEST_F(ReadLineTest, HeldLinesGoToTheApplicationAfterwards) {
  std::vector<std::string> AppLines;
  S().SetLineMode(true);
  S().OnDataAvailable = [&](TObject*, uint16_t) { AppLines.push_back(S().ReceiveStr()); };
  // One send with three fates: "a" goes to ReadLine, "b" to the handler afterwards, and the
  // unfinished "c" has to wait for its terminator.
  C.PeerSend("a\r\nb\r\nc");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "a\r\n");
  ASSERT_TRUE(PumpUntil([&] { return AppLines.size() == 1; }));
  EXPECT_EQ(AppLines, (std::vector<std::string>{"b\r\n"}));
  // Completes the "c" received earlier. The handler must get both parts as one line, "c\r\n", and
  // not a lone line end.
  C.PeerSend("\r\n");
  ASSERT_TRUE(PumpUntil([&] { return AppLines.size() == 2; }));
  EXPECT_EQ(AppLines[1], "c\r\n");
}

TEST_F(ReadLineTest, HeldBytesGoToARawHandlerAfterwardsInOrder) {
  std::string AppData;
  S().OnDataAvailable = [&](TObject*, uint16_t) { AppData += S().ReceiveStr(); };
  std::string Tail(100000, 't');
  std::thread Peer([&] { C.PeerSend("a\r\nb\r\n" + Tail); });
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "a\r\n");
  // The 3 extra bytes are "b\r\n", which arrived behind the line that ReadLine took. They must
  // come before the tail, so the comparison below covers order as well as size.
  const bool All = PumpUntil([&] { return AppData.size() >= Tail.size() + 3; });
  Peer.join();
  ASSERT_TRUE(All) << AppData.size();
  EXPECT_TRUE(AppData == "b\r\n" + Tail);
}

TEST_F(ReadLineTest, PartialLineAtTimeOut) {
  C.PeerSend("part");
  std::string Line;
  S().ReadLine(-300, Line);
  EXPECT_EQ(Line, "part");
  EXPECT_EQ(S().LastWaitResult, WSA_WAIT_TIMEOUT_RESULT);
  // The partial line was handed out and is no longer held, so a later read cannot return it a
  // second time.
  EXPECT_EQ(S().HeldCount(), 0);
}

struct TimeoutCase {
  // The argument as given to ReadLine: seconds when positive, milliseconds when negative, and a
  // default of one minute when 0.
  int32_t WaitTime;
  int32_t Ms;
};

class ReadLineTimeout : public ReadLineTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadLineTimeout, ConvertsToMilliseconds) {
  // The fake wait lets the test look at the requested time without spending it; the largest case
  // would last more than 24 days.
  S().FakeWait = true;
  std::string Line;
  S().ReadLine(GetParam().WaitTime, Line);
  EXPECT_EQ(S().SeenTimeout, GetParam().Ms);
  // Kept for later direct waits.
  EXPECT_EQ(S().WaitTimeout(), GetParam().Ms);
}

// The last two cases are clamped. 3,000,000 seconds are 3,000,000,000 ms, more than INT32_MAX
// (2,147,483,647), and INT32_MIN has no positive counterpart in 32 bits.
INSTANTIATE_TEST_SUITE_P(Forms, ReadLineTimeout,
                         ::testing::Values(TimeoutCase{0, 60000}, TimeoutCase{5, 5000}, TimeoutCase{-250, 250},
                                           TimeoutCase{3000000, INT32_MAX}, TimeoutCase{INT32_MIN, INT32_MAX}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& I) {
                           // Widened first, since negating INT32_MIN in 32 bits overflows. The
                           // sign is spelled out because a test name may not contain a minus.
                           const int64_t W = I.param.WaitTime;
                           return W < 0 ? "Minus" + std::to_string(-W) : "Plus" + std::to_string(W);
                         });

TEST(ReadLineNotConnected, RaisesSocketException) {
  test::ProbeSocket S(nullptr);
  std::string Line = "junk";
  try {
    S.ReadLine(1, Line);
    FAIL() << "no exception";
  } catch (const ESocketException& E) {
    EXPECT_STREQ(E.what(), "ReadLine failed: not connected");
  }
  EXPECT_EQ(Line, "");
  EXPECT_EQ(S.SeenTimeout, -1);  // no wait was started
}

TEST(ReadLineNotConnected, GoesToOnErrorWhenAssigned) {
  test::ProbeSocket S(nullptr);
  int Errors = 0;
  S.OnError = [&](TObject*) { ++Errors; };
  std::string Line = "junk";
  // With OnError assigned the handler is called instead of an exception being thrown. Line is
  // emptied and no wait is started, just as in the throwing case.
  EXPECT_NO_THROW(S.ReadLine(1, Line));
  EXPECT_EQ(Errors, 1);
  EXPECT_EQ(Line, "");
  EXPECT_EQ(S.SeenTimeout, -1);
}

class ReadLineRestores : public ReadLineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadLineRestores, HandlerAndModeAfterReturn) {
  const bool Mode = GetParam();
  S().SetLineMode(Mode);
  std::string AppData;
  S().OnDataAvailable = [&](TObject*, uint16_t) { AppData += S().ReceiveStr(); };
  C.PeerSend("x\r\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "x\r\n");
  // The line belonged to ReadLine alone. The handler must not have seen it, although it was
  // assigned the whole time.
  EXPECT_EQ(AppData, "");
  EXPECT_EQ(S().LineMode(), Mode);
  C.PeerSend("y\r\n");
  ASSERT_TRUE(PumpUntil([&] { return AppData == "y\r\n"; }));
}

TEST_P(ReadLineRestores, HandlerAndModeAfterAnExceptionFromAnotherComponent) {
  const bool Mode = GetParam();
  S().SetLineMode(Mode);
  std::string AppData;
  S().OnDataAvailable = [&](TObject*, uint16_t) { AppData += S().ReceiveStr(); };
  CallbackWindow Other;
  Other.OnMessage = [] { throw Exception("boom"); };
  // Queued before the read, so the message is dispatched by ReadLine's own wait and the exception
  // passes through ReadLine to the caller.
  Other.Post();
  std::string Line;
  try {
    S().ReadLine(5, Line);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "boom");
  }
  EXPECT_EQ(S().LineMode(), Mode);
  // The mode can be queried directly; that the handler is back in place shows only when new data
  // reaches it.
  C.PeerSend("y\r\n");
  ASSERT_TRUE(PumpUntil([&] { return AppData == "y\r\n"; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadLineRestores, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "LineMode" : "RawMode"; });

TEST_F(ReadLineTest, OtherComponentsRunWhileWaiting) {
  PeerConnection Other;
  ASSERT_TRUE(Other.Open());
  std::string OtherData;
  Other.Sock->OnDataAvailable = [&](TObject*, uint16_t) { OtherData += Other.Sock->ReceiveStr(); };
  Other.PeerSend("ping");
  std::string Line;
  // Nothing is sent to this socket, so the read lasts its full 300 ms. The other socket's data
  // must be handled within that time.
  S().ReadLine(-300, Line);
  EXPECT_EQ(OtherData, "ping");
}

TEST_F(ReadLineTest, PeerCloseEndsTheWaitWithSessionClosedHandler) {
  bool Closed = false;
  S().OnSessionClosed = [&](TObject*, uint16_t) { Closed = true; };
  C.PeerSend("rest");
  C.ClosePeer();
  std::string Line;
  // The 30 seconds are only an upper bound. With a handler for the close assigned, the close
  // itself ends the wait, with result 0 and the unterminated rest.
  S().ReadLine(30, Line);
  EXPECT_EQ(Line, "rest");
  EXPECT_EQ(S().LastWaitResult, 0);
  EXPECT_TRUE(Closed);
}

TEST_F(ReadLineTest, PeerCloseWithoutHandlerReturnsTheRestAtTimeOut) {
  C.PeerSend("rest");
  C.ClosePeer();
  std::string Line;
  S().ReadLine(-300, Line);
  EXPECT_EQ(Line, "rest");
  // Here the close does not end the wait: the read runs to its time-out, although the state is
  // wsClosed by then. The rest is still returned.
  EXPECT_EQ(S().LastWaitResult, WSA_WAIT_TIMEOUT_RESULT);
  EXPECT_EQ(S().State(), wsClosed);
  EXPECT_EQ(S().HeldCount(), 0);
}

TEST_F(ReadLineTest, WithEmptyLineEndReturnsWhatArrived) {
  S().SetLineEnd("");
  C.PeerSend("raw bytes");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "raw bytes");
  EXPECT_EQ(S().LastWaitResult, 0);
}

// ---------------------------------------------------------------- WaitUntilReady

class WaitTest : public ::testing::Test {
 protected:
  // The tick offset and the terminated flag outlive a single test. Left set, they would shift the
  // clock of the next test or end its waits at once.
  void TearDown() override {
    testing_seams::SetTickOffset(0);
    Application.ResetTerminated();
  }
  test::ProbeSocket S{nullptr};
  CallbackWindow W;
};

TEST_F(WaitTest, FlagAlreadySetReturnsWithoutPumping) {
  W.Post();
  bool Done = true;
  EXPECT_EQ(S.Wait(Done), 0);
  EXPECT_EQ(W.Count, 0);
  // Shows that the message really was waiting in the queue during the call, so the count of 0
  // above means that Wait did not dispatch it.
  PumpFor(20);
  EXPECT_EQ(W.Count, 1);
}

TEST_F(WaitTest, NoTimeOutEndsByTheFlag) {
  // A time-out of 0 means no limit, so only the flag can end this wait successfully.
  S.SetWaitTimeout(0);
  bool Done = false;
  W.OnMessage = [&] { Done = true; };
  DelayedPost Later(W.Wnd, 300);
  EXPECT_EQ(S.Wait(Done), 0);
}

TEST_F(WaitTest, NoTimeOutEndsByTerminationFromAnotherThread) {
  S.SetWaitTimeout(0);
  bool Done = false;
  std::thread Other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Application.Terminate();
  });
  const int32_t R = S.Wait(Done);
  Other.join();
  EXPECT_EQ(R, WSA_WAIT_TIMEOUT_RESULT);
}

TEST_F(WaitTest, TerminationInAHandlerEndsTheWait) {
  S.SetWaitTimeout(0);
  bool Done = false;
  W.OnMessage = [] { Application.Terminate(); };
  W.Post();
  EXPECT_EQ(S.Wait(Done), WSA_WAIT_TIMEOUT_RESULT);
  EXPECT_FALSE(Done);
}

TEST_F(WaitTest, QuitSeenByTheSocketsOwnPumpEndsTheWait) {
  S.SetWaitTimeout(0);
  S.SetMultiThreaded(true);
  PostQuitMessage(0);
  bool Done = false;
  EXPECT_EQ(S.Wait(Done), WSA_WAIT_TIMEOUT_RESULT);
  // The quit message ends this one wait; it must not mark the application as terminated.
  EXPECT_FALSE(Application.Terminated());
}

TEST_F(WaitTest, TimesOut) {
  S.SetWaitTimeout(100);
  bool Done = false;
  EXPECT_EQ(S.Wait(Done), WSA_WAIT_TIMEOUT_RESULT);
}

// Puts the tick counter Before milliseconds ahead of its wrap.
void TickNearWrap(uint32_t Before) {
  testing_seams::SetTickOffset(0);
  const uint32_t Raw = GetTickCount();
  // Unsigned arithmetic wraps, so Raw plus the offset is 2^32 - Before. With Raw 1000 and Before
  // 100 the offset is 4294966196 and the counter reads 4294967196, 100 short of the wrap.
  testing_seams::SetTickOffset(uint32_t(0u - Before - Raw));
}

TEST_F(WaitTest, DeadlineAtTheLastTickBeforeTheWrapStillTimesOut) {
  TickNearWrap(301);  // the deadline lands on 0xFFFFFFFF or just past it
  S.SetWaitTimeout(300);
  bool Done = false;
  W.OnMessage = [&] { Done = true; };
  DelayedPost Rescue(W.Wnd, 5000);  // ends a wait that would never time out
  EXPECT_EQ(S.Wait(Done), WSA_WAIT_TIMEOUT_RESULT);
}

TEST_F(WaitTest, WaitAcrossTheWrapDoesNotEndEarly) {
  TickNearWrap(100);
  // Starting 100 ms before the wrap, the deadline lands near tick 19900, a far smaller number than
  // the current tick. Comparing the two directly would end the wait at once.
  S.SetWaitTimeout(20000);
  bool Done = false;
  W.OnMessage = [&] { Done = true; };
  DelayedPost After(W.Wnd, 400);  // after the wrap
  EXPECT_EQ(S.Wait(Done), 0);
}

TEST_F(WaitTest, SynchronizeClearsTheFlagThenWaits) {
  S.SetWaitTimeout(100);
  bool Done = true;
  EXPECT_EQ(S.Synchronize(nullptr, Done), WSA_WAIT_TIMEOUT_RESULT);
  EXPECT_FALSE(Done);
  int Calls = 0;
  // The function sets the flag itself, so the flag has to be cleared before the call. Cleared
  // afterwards, the success would be lost and the wait would time out.
  EXPECT_EQ(S.Synchronize(
                [&] {
                  ++Calls;
                  Done = true;
                },
                Done),
            0);
  EXPECT_EQ(Calls, 1);
}

}  // namespace
