// Data a handler leaves unread: a line-mode handler that does not take its
// line is not called again and again (the line stays held for whoever reads
// next), and ReadLine serves what a raw handler left waiting, in Winsock or
// in the line buffer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_support.h"

using namespace brelvik;
using brelvik::test::PeerConnection;
using brelvik::test::PumpFor;
using brelvik::test::PumpUntil;

namespace {

// A handler called this often for one line is spinning.
constexpr int kSpinning = 200;

class UnreadData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(C.Open());
    S().SetLineEnd("\n");
  }
  test::ProbeSocket& S() { return *C.Sock; }

  // A line-mode handler that does not read; if it is called without end it
  // takes the line itself so that the test can end.
  void IgnoreLines(bool PumpInside = false) {
    S().SetLineMode(true);
    S().OnDataAvailable = [this, PumpInside](TObject*, uint16_t) {
      if (PumpInside) Application.ProcessMessages();
      if (++Calls > kSpinning) S().ReceiveStr();
    };
  }
  void CollectLines() {
    S().OnDataAvailable = [this](TObject*, uint16_t) { Lines.push_back(S().ReceiveStr()); };
  }

  PeerConnection C;
  int Calls = 0;
  std::vector<std::string> Lines;
};

// ---------------------------------------------------------------- a line handler that does not read

struct AfterIgnoring {
  const char* Name;
  bool PumpInside;  // the ignoring handler dispatches messages itself
};

class IgnoredLine : public UnreadData, public ::testing::WithParamInterface<AfterIgnoring> {};

TEST_P(IgnoredLine, IsOfferedAgainOnlyWithNewDataAndNeverLost) {
  IgnoreLines(GetParam().PumpInside);
  C.PeerSend("one\n");
  ASSERT_TRUE(PumpUntil([&] { return Calls > 0; }));
  PumpFor(50);
  EXPECT_LE(Calls, 2) << "called again without anything having changed";
  const int Before = Calls;
  C.PeerSend("two\n");
  ASSERT_TRUE(PumpUntil([&] { return Calls > Before; })) << "new data offers the line again";
  PumpFor(50);
  EXPECT_LE(Calls, Before + 2);
  // A handler that reads gets everything, in order, with the next bytes.
  CollectLines();
  C.PeerSend("three\n");
  ASSERT_TRUE(PumpUntil([&] { return Lines.size() >= 3; }));
  EXPECT_EQ(Lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredLine,
                         ::testing::Values(AfterIgnoring{"Plain", false}, AfterIgnoring{"PumpingHandler", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(UnreadData, IgnoredLineGoesRawWhenLineModeIsSwitchedOff) {
  IgnoreLines();
  C.PeerSend("one\ntwo\n");
  ASSERT_TRUE(PumpUntil([&] { return Calls > 0; }));
  std::string Raw;
  S().OnDataAvailable = [&](TObject*, uint16_t) { Raw += S().ReceiveStr(); };
  S().SetLineMode(false);
  ASSERT_TRUE(PumpUntil([&] { return Raw.size() >= 8; }));
  EXPECT_EQ(Raw, "one\ntwo\n");
}

TEST_F(UnreadData, IgnoredLineIsTheNextReadLine) {
  IgnoreLines();
  C.PeerSend("one\ntwo\n");
  ASSERT_TRUE(PumpUntil([&] { return Calls > 0; }));
  PumpFor(20);
  std::string Line;
  S().ReadLine(-2000, Line);
  EXPECT_EQ(Line, "one\n");
  S().ReadLine(-2000, Line);
  EXPECT_EQ(Line, "two\n");
}

TEST_F(UnreadData, IgnoredLastLineAtTheCloseIsNotCalledWithoutEnd) {
  IgnoreLines();
  bool Closed = false;
  S().OnSessionClosed = [&](TObject*, uint16_t) { Closed = true; };
  C.PeerSend("one\nrest");
  C.ClosePeer();
  ASSERT_TRUE(PumpUntil([&] { return Closed; }));
  EXPECT_LE(Calls, 4);
}

// ---------------------------------------------------------------- ReadLine after a raw handler

struct RawLeft {
  const char* Name;
  int ReadFirst;  // bytes the raw handler reads, once, before it stops reading
};

class ReadLineAfterRawHandler : public UnreadData, public ::testing::WithParamInterface<RawLeft> {};

TEST_P(ReadLineAfterRawHandler, ServesWhatIsAlreadyWaiting) {
  std::string Taken;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    ++Calls;
    if (GetParam().ReadFirst > 0 && Taken.empty()) {
      std::string B(size_t(GetParam().ReadFirst), '\0');
      const int32_t N = S().Receive(B.data(), GetParam().ReadFirst);
      if (N > 0) Taken.assign(B, 0, size_t(N));
    }
  };
  C.PeerSend("hello\nworld\n");
  ASSERT_TRUE(PumpUntil([&] { return Calls > 0; }));
  PumpFor(50);
  std::string Line;
  S().ReadLine(-2000, Line);
  EXPECT_EQ(Taken + Line, "hello\n");
  S().ReadLine(-2000, Line);
  EXPECT_EQ(Line, "world\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLineAfterRawHandler,
                         ::testing::Values(RawLeft{"NothingRead", 0}, RawLeft{"PartRead", 2}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(UnreadData, ReadLineServesBytesHeldOutsideLineMode) {
  // Line mode switched off in the middle of a line leaves the rest held in
  // the line buffer; a raw handler that then reads nothing leaves it there.
  S().SetLineMode(true);
  bool Switched = false;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    ++Calls;
    if (!Switched) {
      char B[2];
      S().Receive(B, 2);
      S().SetLineMode(false);
      Switched = true;
    }
  };
  C.PeerSend("abcd\nnext\n");
  ASSERT_TRUE(PumpUntil([&] { return Calls > 1; }));
  PumpFor(50);
  ASSERT_GT(S().HeldCount(), 0);
  std::string Line;
  S().ReadLine(-2000, Line);
  EXPECT_EQ(Line, "cd\n");
  S().ReadLine(-2000, Line);
  EXPECT_EQ(Line, "next\n");
}

}  // namespace
