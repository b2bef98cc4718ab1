// ReadLine together with what users combine it with: a peer that closes
// right after its lines (with and without an OnSessionClosed handler),
// message pumps between two reads, switching to events afterwards, and a
// ReadLine called from inside a handler.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "line_support.h"

using namespace brelvik;
using brelvik::test::PeerConnection;
using brelvik::test::PumpFor;
using brelvik::test::PumpUntil;

namespace {

// ReadLine hands out a line together with its terminator, so the expected values carry the "\n"
// too. Joined, these strings are exactly the one-segment text sent below.
const std::vector<std::string> kLines = {"one\n", "two\n", "three\n"};

class ReadLineCombined : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(C.Open());
    S().SetLineEnd("\n");
  }
  test::ProbeSocket& S() { return *C.Sock; }

  // ReadLine on a connection that has ended: reported, Line empty.
  void ExpectNotConnected() {
    // Starts with text in it, so that the final check shows ReadLine emptied the string itself
    // before it reported the error.
    std::string Line = "stale";
    try {
      S().ReadLine(5, Line);
      ADD_FAILURE() << "no exception, Line '" << Line << "'";
    } catch (const ESocketException& E) {
      EXPECT_STREQ(E.what(), "ReadLine failed: not connected");
    }
    EXPECT_EQ(Line, "");
  }

  PeerConnection C;
};

// ---------------------------------------------------------------- peer closes after its lines

struct CloseCase {
  const char* Name;
  bool SessionClosedHandler;
  bool OneSegment;   // all lines in one send, or one send per line
  bool PumpBetween;  // the application dispatches messages between reads
};

class ReadLineAfterClose : public ReadLineCombined, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ReadLineAfterClose, LinesComeInOrderThenNotConnected) {
  const CloseCase& P = GetParam();
  int ClosedEvents = 0;
  if (P.SessionClosedHandler) S().OnSessionClosed = [&](TObject*, uint16_t) { ++ClosedEvents; };
  if (P.OneSegment) {
    C.PeerSend("one\ntwo\nthree\n");
  } else {
    for (const std::string& L : kLines) C.PeerSend(L);
  }
  // The peer closes before the first read, so the lines and the close are both on their way when
  // ReadLine starts. Neither may overtake the other.
  C.ClosePeer();

  std::vector<std::string> Got;
  for (size_t I = 0; I < kLines.size(); ++I) {
    std::string Line;
    S().ReadLine(5, Line);
    Got.push_back(Line);
    // Gives the socket a chance to process the close while later lines are still unread. The
    // result is not checked here, because the lines must come whether or not the close has been
    // seen yet.
    if (P.PumpBetween) PumpUntil([&] { return S().State() == wsClosed; }, 2000);
  }
  EXPECT_EQ(Got, kLines);
  // Without pumping, all three reads may finish before the close is processed. A read at that
  // moment would wait for data instead of reporting the missing connection, so the state has to be
  // wsClosed first.
  ASSERT_TRUE(PumpUntil([&] { return S().State() == wsClosed; }));
  ExpectNotConnected();
  // The second call shows that the error is repeatable: the first report must not leave a state in
  // which the next read waits or returns normally.
  ExpectNotConnected();
  EXPECT_EQ(ClosedEvents, P.SessionClosedHandler ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLineAfterClose,
                         ::testing::Values(CloseCase{"ClosedHandlerOneSegment", true, true, false},
                                           CloseCase{"ClosedHandlerOneSegmentPumping", true, true, true},
                                           CloseCase{"ClosedHandlerSegments", true, false, false},
                                           CloseCase{"ClosedHandlerSegmentsPumping", true, false, true},
                                           CloseCase{"NoHandlerOneSegment", false, true, false},
                                           CloseCase{"NoHandlerOneSegmentPumping", false, true, true},
                                           CloseCase{"NoHandlerSegments", false, false, false},
                                           CloseCase{"NoHandlerSegmentsPumping", false, false, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ReadLine after ReadLine, at once, on a connection whose peer closed right
// after sending: the close may come in while a read waits. Every line comes,
// the rest without a line end last, then the end is reported; never an empty
// line the peer did not send.
struct EndCase {
  const char* Name;
  bool SessionClosedHandler;
  const char* Sent;
  std::vector<std::string> Lines;
};

class ReadLineAtTheEnd : public ReadLineCombined, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReadLineAtTheEnd, LinesThenTheRestThenNotConnected) {
  const EndCase& P = GetParam();
  if (P.SessionClosedHandler) S().OnSessionClosed = [](TObject*, uint16_t) {};
  C.PeerSend(P.Sent);
  C.ClosePeer();
  std::vector<std::string> Got;
  std::string Failure;
  for (int I = 0; I < 8 && Failure.empty(); ++I) {
    std::string Line = "stale";
    try {
      S().ReadLine(-1000, Line);
      Got.push_back(Line);
    } catch (const ESocketException& E) {
      Failure = E.what();
      EXPECT_EQ(Line, "");
    }
  }
  EXPECT_EQ(Got, P.Lines);
  EXPECT_EQ(Failure, "ReadLine failed: not connected");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLineAtTheEnd,
                         ::testing::Values(EndCase{"LinesClosedHandler", true, "one\ntwo\n", {"one\n", "two\n"}},
                                           EndCase{"LinesNoHandler", false, "one\ntwo\n", {"one\n", "two\n"}},
                                           EndCase{"RestClosedHandler", true, "one\nrest", {"one\n", "rest"}},
                                           EndCase{"RestNoHandler", false, "one\nrest", {"one\n", "rest"}},
                                           EndCase{"NothingClosedHandler", true, "", {}},
                                           EndCase{"NothingNoHandler", false, "", {}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ReadLineCombined, RestWithoutLineEndIsTheLastLineAfterTheClose) {
  S().OnSessionClosed = [](TObject*, uint16_t) {};
  C.PeerSend("one\nrest");
  C.ClosePeer();
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "one\n");
  // Once the close is processed no terminator can arrive any more. The next read must therefore
  // return "rest" as it stands, with result 0 and not the time-out result.
  ASSERT_TRUE(PumpUntil([&] { return S().State() == wsClosed; }));
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "rest");
  EXPECT_EQ(S().LastWaitResult, 0);
  ExpectNotConnected();
}

TEST_F(ReadLineCombined, ApplicationCloseKeepsTheReceivedLines) {
  C.PeerSend("one\ntwo\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "one\n");
  // This time the application closes its own side. "two\n" came in the same send as the first line
  // and is still unread, so it must outlive the close; only the read after it reports the missing
  // connection.
  S().Close();
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "two\n");
  ExpectNotConnected();
}

TEST_F(ReadLineCombined, HeldLinesNeverReachTheNextConnection) {
  C.PeerSend("one\ntwo\n");
  std::string Line;
  S().ReadLine(5, Line);
  S().Close();
  // "two\n" of the first connection was never read. After reopening, the first line returned has
  // to be "new\n"; a leftover would show up here as "two\n".
  ASSERT_TRUE(C.Open());
  S().SetLineEnd("\n");
  C.PeerSend("new\n");
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "new\n");
}

// ---------------------------------------------------------------- pumps between reads

class ReadLinePumping : public ReadLineCombined, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadLinePumping, HeldLinesStayForTheNextRead) {
  S().SetLineMode(GetParam());  // the mode restored after each read; no handler
  C.PeerSend("one\ntwo\nthree\n");
  std::vector<std::string> Got;
  for (size_t I = 0; I < kLines.size(); ++I) {
    std::string Line;
    S().ReadLine(5, Line);
    Got.push_back(Line);
    // Neither the single dispatch nor the 30 ms pump may use up the lines that arrived with the
    // first one: no handler is assigned to take them.
    Application.ProcessMessages();
    PumpFor(30);
  }
  EXPECT_EQ(Got, kLines);
  std::string Line = "x";
  // A negative time is in milliseconds, so this waits 200 ms. With nothing left to read, the "x"
  // must be replaced by an empty string and the result must be the time-out.
  S().ReadLine(-200, Line);
  EXPECT_EQ(Line, "");
  EXPECT_EQ(S().LastWaitResult, WSA_WAIT_TIMEOUT_RESULT);
}

TEST_P(ReadLinePumping, LinesArrivingBetweenReadsStayForTheNextRead) {
  S().SetLineMode(GetParam());
  C.PeerSend("one\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "one\n");
  C.PeerSend("two\n");
  PumpFor(100);  // no handler takes it meanwhile
  // Comes while "two\n" is still unread, so the next read finds two lines and must return the
  // older one.
  C.PeerSend("three\n");
  PumpFor(50);
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "two\n");
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "three\n");
}

INSTANTIATE_TEST_SUITE_P(RestoredMode, ReadLinePumping, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "LineMode" : "Raw"; });

TEST_F(ReadLineCombined, SwitchingToEventsHandsTheHeldLinesToTheHandler) {
  C.PeerSend("one\ntwo\nthree\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "one\n");
  PumpFor(30);
  std::vector<std::string> Events;
  S().OnDataAvailable = [&](TObject*, uint16_t) { Events.push_back(S().ReceiveStr()); };
  // The peer sends nothing more, so the two expected events can come only from lines already
  // received. The handler is assigned before the switch, so that it is in place when the events
  // start.
  S().SetLineMode(true);
  ASSERT_TRUE(PumpUntil([&] { return Events.size() == 2; }));
  EXPECT_EQ(Events, (std::vector<std::string>{"two\n", "three\n"}));
}

TEST_F(ReadLineCombined, HeldLinesAndLaterBytesReachALineHandlerAfterAClose) {
  // A line handler assigned while lines are held takes them when more come.
  C.PeerSend("one\ntwo\n");
  std::string Line;
  S().ReadLine(5, Line);
  std::vector<std::string> Events;
  bool Closed = false;
  S().SetLineMode(true);
  S().OnDataAvailable = [&](TObject*, uint16_t) { Events.push_back(S().ReceiveStr()); };
  S().OnSessionClosed = [&](TObject*, uint16_t) { Closed = true; };
  C.PeerSend("three\nrest");
  C.ClosePeer();
  // Waits for the close and not for a number of events: by then the handler must have had both
  // whole lines and also "rest", which never gets a terminator.
  ASSERT_TRUE(PumpUntil([&] { return Closed; }));
  EXPECT_EQ(Events, (std::vector<std::string>{"two\n", "three\n", "rest"}));
}

TEST_F(ReadLineCombined, WaitForCloseAfterReadLineWaitsForThePeerAndKeepsTheLines) {
  C.PeerSend("one\ntwo\n");
  std::string Line;
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "one\n");
  // The delay lets WaitForClose start while the peer is still connected. "three\n" then arrives
  // during that wait and must be kept behind "two\n", which was unread before it.
  std::thread Peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    C.PeerSend("three\n");
    C.ClosePeer();
  });
  S().WaitForClose();
  Peer.join();
  EXPECT_EQ(S().State(), wsClosed) << "returned before the peer closed";
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "two\n");
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "three\n");
  ExpectNotConnected();
}

TEST_F(ReadLineCombined, LineLongerThanTheLimitComesInPiecesOfTheLimit) {
  S().SetLineLimit(16);
  int TooLong = 0;
  S().OnLineTooLong = [&](TObject*) { ++TooLong; };
  const std::string Long(100, 'a');
  C.PeerSend(Long + "\nnext\n");
  std::string Got, Line;
  std::vector<size_t> Pieces;
  // The terminator counts too: 100 + 1 bytes. The loop also stops on an empty Line, so a read that
  // times out cannot keep it running.
  while (Got.size() < Long.size() + 1) {
    S().ReadLine(5, Line);
    if (Line.empty()) break;
    Pieces.push_back(Line.size());
    Got += Line;
    PumpFor(5);  // other messages in between
  }
  EXPECT_EQ(Got, Long + "\n");
  EXPECT_EQ(Pieces, (std::vector<size_t>{16, 16, 16, 16, 16, 16, 5}));
  // 101 bytes are six pieces of 16 and a rest of 5. The event belongs to the six cut pieces; the
  // last one ends with the real terminator and does not count.
  EXPECT_EQ(TooLong, 6);
  S().ReadLine(5, Line);
  EXPECT_EQ(Line, "next\n");
  // 106 bytes were sent in all, yet the line buffer may not grow past the limit plus one byte.
  EXPECT_LE(S().HeldCapacity(), 16 + 1);
}

// ---------------------------------------------------------------- ReadLine inside a handler

TEST_F(ReadLineCombined, ReadLineInsideADataHandlerGetsTheNextLine) {
  // A raw handler that sees the first bytes and then reads a line
  // synchronously, while that line is still on its way: the wait must still
  // receive, although it runs inside the receive loop of the first bytes.
  std::string First, Line;
  int Calls = 0;
  bool Returned = false;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    // The count goes up before the nested ReadLine, so a call that arrives during its wait returns
    // here and does not start a second read.
    if (Calls++ > 0) return;
    char B[4];
    const int32_t N = S().Receive(B, 4);
    if (N > 0) First.assign(B, size_t(N));
    S().ReadLine(5, Line);
    Returned = true;
  };
  std::thread Peer([&] {
    C.PeerSend("HEAD");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    C.PeerSend("body\n");
  });
  // The limit is longer than the 5 seconds of the inner ReadLine, so a read that gets nothing
  // still returns and the test fails on its values.
  const bool Done = PumpUntil([&] { return Returned; }, 10000);
  // Joined before the ASSERT, which can leave the function: destroying a thread that is still
  // joinable ends the whole program.
  Peer.join();
  ASSERT_TRUE(Done);
  EXPECT_EQ(First, "HEAD");
  EXPECT_EQ(Line, "body\n");
  EXPECT_EQ(S().LastWaitResult, 0);
}

}  // namespace
