// Line mode against a POSIX peer on the loopback interface: line assembly
// across reads, line ends of any length, short reads of a line, the switch
// between modes, echo and editing, the last line at close and the bound on
// bytes held without a line end.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "line_support.h"

using namespace brelvik;
using brelvik::test::PeerConnection;
using brelvik::test::PumpFor;
using brelvik::test::PumpUntil;

namespace {

const std::string CRLF = "\r\n";

// Line mode is switched on only once the connection is up. Sent and Delivered are running totals
// for the whole test, so a test may clear Lines without disturbing the accounting in
// SendAndSettle.
class LineMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(C.Open());
    S().SetLineMode(true);
  }
  test::ProbeSocket& S() { return *C.Sock; }

  // Collects every delivered line with ReceiveStr, noting RcvdCount first.
  void CollectLines() {
    S().OnDataAvailable = [this](TObject*, uint16_t) {
      // The count has to be taken before ReceiveStr, because reading consumes the line and changes
      // what RcvdCount reports.
      Counts.push_back(S().RcvdCount());
      Lines.push_back(S().ReceiveStr());
      Delivered += Lines.back().size();
    };
  }
  // Sends and waits until the socket has taken every byte sent so far, as
  // a delivered line or held in its buffer.
  void SendAndSettle(const std::string& Data) {
    // Sent is raised before pumping so that the wait below compares against the new total. The sum
    // only balances when CollectLines is installed, line editing is off and the bytes went through
    // this helper: editing removes or adds bytes, and a direct PeerSend is not counted.
    Sent += Data.size();
    C.PeerSend(Data);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(PumpUntil([&] { return Delivered + size_t(S().HeldCount()) == Sent; }))
        << "delivered " << Delivered << " held " << S().HeldCount() << " sent " << Sent;
  }

  PeerConnection C;
  std::vector<std::string> Lines;
  std::vector<int32_t> Counts;
  size_t Delivered = 0;
  size_t Sent = 0;
};

// ---------------------------------------------------------------- assembly

struct AssemblyCase {
  const char* Name;
  std::string LineEnd;
  std::vector<std::string> Reads;
  // Cumulative, with one entry for each element of Reads: {0, 0, 1} means that the third read
  // completes the first line.
  std::vector<size_t> LinesAfterRead;  // lines delivered so far, after each read
  std::vector<std::string> Lines;
  // What is left in the buffer after the last read, without a line end.
  std::string Held;
};

class LineAssembly : public LineMode, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(LineAssembly, DeliversEachCompleteLineWithItsLineEnd) {
  const AssemblyCase& K = GetParam();
  S().SetLineEnd(K.LineEnd);
  CollectLines();
  for (size_t i = 0; i < K.Reads.size(); ++i) {
    // Settling after each element keeps it from being joined with the next one, so a line end
    // split in two really is met in two steps.
    SendAndSettle(K.Reads[i]);
    EXPECT_EQ(Lines.size(), K.LinesAfterRead[i]) << "after read " << i;
  }
  EXPECT_EQ(Lines, K.Lines);
  // RcvdCount covers the line being delivered, not everything held: for two lines of four bytes in
  // one read it says 4 both times, not 8 and then 4.
  for (size_t i = 0; i < Lines.size(); ++i) EXPECT_EQ(Counts[i], int32_t(Lines[i].size()));
  EXPECT_EQ(S().HeldCount(), int32_t(K.Held.size()));
  // The held rest is the start of the next line.
  Lines.clear();
  // A line end on its own completes whatever is held: "cd" becomes "cd\r\n", and an empty rest
  // yields a line that is just the line end.
  SendAndSettle(K.LineEnd);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], K.Held + K.LineEnd);
}

// RepeatedFirstByte needs the search to try again at each '\r': in "a\r\r\r\nb" the first two are
// followed by another '\r' and only the third starts the line end. The strings with a zero byte
// are given explicit lengths, because a plain literal would stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineAssembly,
    ::testing::Values(
        AssemblyCase{"TwoLinesInOneRead", CRLF, {"ab\r\ncd\r\n"}, {2}, {"ab\r\n", "cd\r\n"}, ""},
        AssemblyCase{"LineEndSplitBetweenReads", CRLF, {"ab\r", "\ncd"}, {0, 1}, {"ab\r\n"}, "cd"},
        AssemblyCase{"LineInThreeReads", CRLF, {"hel", "lo wor", "ld\r\nx"}, {0, 0, 1}, {"hello world\r\n"}, "x"},
        AssemblyCase{"LfOnlyKeepsTheCr", "\n", {"ab\r\ncd\n"}, {2}, {"ab\r\n", "cd\n"}, ""},
        AssemblyCase{"ThreeByteLineEndSplit", "\r\n.", {"x\r\n.y\r", "\n.z"}, {1, 2}, {"x\r\n.", "y\r\n."}, "z"},
        AssemblyCase{"RepeatedFirstByte", CRLF, {"a\r\r\r\nb"}, {1}, {"a\r\r\r\n"}, "b"},
        // Every byte of the line end counts, a zero byte included: "a\0c"
        // is no line end when the line end is "a\0b".
        AssemblyCase{"ZeroByteInsideLineEnd",
                     std::string("a\0b", 3),
                     {std::string("1a\0c2a\0b3", 9)},
                     {1},
                     {std::string("1a\0c2a\0b", 8)},
                     "3"}),
    [](const ::testing::TestParamInfo<AssemblyCase>& I) { return std::string(I.param.Name); });

// The handler reads once per event with a 4-byte buffer, so the 10-byte line takes three events.
// RcvdCount shrinks by what was read, 10, 6, 2, and the reads return 4, 4 and 2.
TEST_F(LineMode, ShortReadsGetTheLineInPieces) {
  std::vector<int32_t> Sizes;
  std::string Got;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    Counts.push_back(S().RcvdCount());
    char Buf[4];
    const int32_t N = S().Receive(Buf, sizeof Buf);
    Sizes.push_back(N);
    if (N > 0) Got.append(Buf, size_t(N));
  };
  C.PeerSend("01234567\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Got.size() == 10; }));
  // Time for a surplus event to show up; it would add a fourth entry to Sizes and Counts.
  PumpFor(50);
  EXPECT_EQ(Sizes, (std::vector<int32_t>{4, 4, 2}));
  EXPECT_EQ(Counts, (std::vector<int32_t>{10, 6, 2}));
  EXPECT_EQ(Got, "01234567\r\n");
  EXPECT_EQ(S().RcvdCount(), 0);
}

TEST_F(LineMode, NoHandlerDropsLinesWithoutGrowing) {
  const std::string Line(48, 'q');
  std::string Batch;
  for (int i = 0; i < 40; ++i) Batch += Line + CRLF;  // 2000 bytes
  for (int b = 0; b < 5; ++b) {
    C.PeerSend(Batch);
    // Nothing is delivered without a handler, so progress is followed through ReadCount, which
    // keeps adding up over the batches: 2000, 4000 and so on up to 10000.
    ASSERT_TRUE(PumpUntil([&] { return S().ReadCount() >= int32_t(Batch.size()) * (b + 1); }));
  }
  PumpFor(50);
  // All batches consist of complete lines, so nothing may remain once they have been dropped.
  EXPECT_EQ(S().HeldCount(), 0);
  // Sized for one read, not for everything that went through.
  EXPECT_LE(S().HeldCapacity(), int32_t(Batch.size()) + 1);
  // The batches went out through PeerSend and are in neither Sent nor Delivered, so the totals
  // still start from zero here and SendAndSettle balances.
  CollectLines();
  SendAndSettle("z\r\n");
  EXPECT_EQ(Lines, (std::vector<std::string>{"z\r\n"}));
}

// With no line end to look for, line mode hands data over as it comes, and the "\r\n" in the
// middle is ordinary content. The parts are added up because the test does not rely on getting all
// 8 bytes in one event.
TEST_F(LineMode, EmptyLineEndDeliversRawData) {
  S().SetLineEnd("");
  std::string Got;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    const int32_t N = S().RcvdCount();
    const std::string Part = S().ReceiveStr();
    EXPECT_EQ(N, int32_t(Part.size()));
    Got += Part;
  };
  C.PeerSend("abc\r\ndef");
  ASSERT_TRUE(PumpUntil([&] { return Got.size() == 8; }));
  EXPECT_EQ(Got, "abc\r\ndef");
  EXPECT_EQ(S().HeldCount(), 0);
}

TEST_F(LineMode, PeekLeavesTheLineInPlace) {
  std::string Peeked;
  CollectLines();
  // The collecting handler is copied before being replaced, so that the new one can peek first and
  // then pass the event on to it.
  auto Collect = S().OnDataAvailable;
  S().OnDataAvailable = [&](TObject* Sender, uint16_t E) {
    char Buf[16];
    const int32_t N = S().PeekData(Buf, sizeof Buf);
    // Only a positive result is a length; a negative one cast to size_t would become a huge count.
    if (N > 0) Peeked.assign(Buf, size_t(N));
    Collect(Sender, E);
  };
  SendAndSettle("ab\r\n");
  EXPECT_EQ(Peeked, "ab\r\n");
  EXPECT_EQ(Lines, (std::vector<std::string>{"ab\r\n"}));
}

// ---------------------------------------------------------------- mode switches

TEST_F(LineMode, SwitchedOffMidLineTheRestArrivesRawInOrder) {
  std::string FirstPart;
  std::string Raw;
  // Starts at a value no count can have, so a line-mode branch that never ran shows up in the
  // check below.
  int32_t FirstCount = -1;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    if (S().LineMode()) {
      FirstCount = S().RcvdCount();
      char Buf[3];
      const int32_t N = S().Receive(Buf, sizeof Buf);
      FirstPart.assign(Buf, size_t(N));
      // Switching off inside the handler leaves 10 of the 13 bytes unread: "defgh\r\n" from the
      // current line and "xyz" after it. They must come back through the else branch, ahead of
      // anything that arrives later.
      S().SetLineMode(false);
    } else {
      // Outside line mode the held bytes are what is waiting.
      const int32_t N = S().RcvdCount();
      const std::string Part = S().ReceiveStr();
      EXPECT_EQ(N, int32_t(Part.size()));
      Raw += Part;
    }
  };
  C.PeerSend("abcdefgh\r\nxyz");
  ASSERT_TRUE(PumpUntil([&] { return Raw.size() == 10; }));
  EXPECT_EQ(FirstCount, 10);
  EXPECT_EQ(FirstPart, "abc");
  EXPECT_EQ(Raw, "defgh\r\nxyz");
  EXPECT_EQ(S().HeldCount(), 0);
  // Later data follows raw as well.
  C.PeerSend("more\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Raw.size() == 16; }));
  EXPECT_EQ(Raw, "defgh\r\nxyzmore\r\n");
}

TEST_F(LineMode, RedeliveryEndsWhenNothingIsReadAndResumesInLineMode) {
  int RawCalls = 0;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    if (S().LineMode()) S().SetLineMode(false);  // leaves the line unread
    else ++RawCalls;                             // reads nothing
  };
  C.PeerSend("a\r\nb\r\nc");
  ASSERT_TRUE(PumpUntil([&] { return RawCalls > 0; }));
  PumpFor(100);  // the re-delivery must have stopped for this to return
  // One raw call that reads nothing ends the re-delivery; repeating it for as long as bytes are
  // held would never stop. All 7 bytes, "a\r\n", "b\r\n" and "c", are still there.
  EXPECT_EQ(RawCalls, 1);
  EXPECT_EQ(S().HeldCount(), 7);

  // Back in line mode, the complete lines already held come at once.
  CollectLines();
  // The collector is installed before the switch, because turning line mode on is what sets off
  // delivery of the two held lines. No new data is sent; "c" stays held as the start of a third
  // line.
  S().SetLineMode(true);
  ASSERT_TRUE(PumpUntil([&] { return Lines.size() == 2; }));
  EXPECT_EQ(Lines, (std::vector<std::string>{"a\r\n", "b\r\n"}));
  EXPECT_EQ(S().HeldCount(), 1);
}

TEST_F(LineMode, RedeliveryWithoutHandlerDiscardsHeldBytes) {
  C.PeerSend("abc");  // held: no line end yet, and no handler either
  ASSERT_TRUE(PumpUntil([&] { return S().HeldCount() == 3; }));
  S().SetLineMode(false);
  // The discard has to be finished before a handler is installed, or the collector could still be
  // given "abc" ahead of "next".
  ASSERT_TRUE(PumpUntil([&] { return S().HeldCount() == 0; }));
  CollectLines();
  C.PeerSend("next");
  ASSERT_TRUE(PumpUntil([&] { return !Lines.empty(); }));
  EXPECT_EQ(Lines[0], "next");
}

// A handler that pumps messages before it has read its line: bytes that
// arrive meanwhile wait their turn and no two lines are merged.
TEST_F(LineMode, HandlerPumpingBeforeReadingKeepsLinesApart) {
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    if (Lines.empty()) {
      C.PeerSend("L3\r\nL4");
      // The first 8 bytes plus the 6 sent here make 14, so the wait ends once everything is held
      // and "L1" is still unread. The time limit lets the handler return even if that never
      // happens, leaving the checks below to fail.
      PumpUntil([&] { return S().HeldCount() >= 14; }, 2000);
    }
    Lines.push_back(S().ReceiveStr());
  };
  C.PeerSend("L1\r\nL2\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Lines.size() == 3; }));
  PumpFor(50);
  EXPECT_EQ(Lines, (std::vector<std::string>{"L1\r\n", "L2\r\n", "L3\r\n"}));
  EXPECT_EQ(S().HeldCount(), 2);
}

TEST_F(LineMode, HandlerPumpingAfterReadingKeepsLinesInOrder) {
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    Lines.push_back(S().ReceiveStr());
    // Only the first call sends and pumps. "L2" and "L3" may then be delivered in nested calls,
    // where Lines has already grown past 1, so they just record their line and return.
    if (Lines.size() == 1) {
      C.PeerSend("L3\r\n");
      PumpUntil([&] { return Lines.size() >= 3; }, 2000);
    }
  };
  C.PeerSend("L1\r\nL2\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Lines.size() == 3; }));
  PumpFor(50);
  EXPECT_EQ(Lines, (std::vector<std::string>{"L1\r\n", "L2\r\n", "L3\r\n"}));
  EXPECT_EQ(S().HeldCount(), 0);
}

// ---------------------------------------------------------------- echo and editing

struct EditCase {
  const char* Name;
  bool Echo;
  std::vector<std::string> Reads;
  std::string Line;
  // The exact bytes the peer gets back; empty when echo is off.
  std::string Echoed;
};

class LineEditing : public LineMode, public ::testing::WithParamInterface<EditCase> {};

TEST_P(LineEditing, EditsAndEchoes) {
  const EditCase& K = GetParam();
  S().SetLineEdit(true);
  S().SetLineEcho(K.Echo);
  CollectLines();
  int32_t Total = 0;
  for (size_t i = 0; i + 1 < K.Reads.size(); ++i) {
    Total += int32_t(K.Reads[i].size());
    C.PeerSend(K.Reads[i]);
    // Waits on the bytes read, not on the bytes held as SendAndSettle does, since a backspace or
    // tab makes the two differ. The last element is sent after the loop because it completes the
    // line.
    ASSERT_TRUE(PumpUntil([&] { return S().ReadCount() >= Total; }));
  }
  C.PeerSend(K.Reads.back());
  ASSERT_TRUE(PumpUntil([&] { return !Lines.empty(); }));
  EXPECT_EQ(Lines, (std::vector<std::string>{K.Line}));
  if (K.Echo) {
    ASSERT_TRUE(PumpUntil([&] { return C.PeerReceived().size() >= K.Echoed.size(); }));
  }
  // The wait above stops as soon as enough bytes are there; this gives extra echo, or echo that
  // should not exist, time to arrive before the exact comparison.
  PumpFor(50);
  EXPECT_EQ(C.PeerReceived(), K.Echoed);
}

// An erased character is echoed as "\b \b": step back, overwrite with a blank, step back again. A
// tab fills up to the next multiple of 8 with blanks, so after "abc" it gives 5 and after
// "abcdefgh" a full 8. A backspace with nothing before it is neither kept nor echoed. One that
// follows "ab\r" removes the '\r', so the line end is matched afresh from the next two bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineEditing,
    ::testing::Values(EditCase{"BackspaceWithEcho", true, {"ab\bc\r\n"}, "ac\r\n", "ab\b \bc\r\n"},
                      EditCase{"BackspaceWithoutEcho", false, {"ab\bc\r\n"}, "ac\r\n", ""},
                      EditCase{"TabToNextStop", true, {"abc\tX\r\n"}, "abc     X\r\n", "abc     X\r\n"},
                      EditCase{"TabAtStopGivesEight", false, {"abcdefgh\tX\r\n"}, "abcdefgh        X\r\n", ""},
                      EditCase{"BackspaceFirstRemovesNothing", true, {"\bab\r\n"}, "ab\r\n", "ab\r\n"},
                      EditCase{"BackspaceReachesEarlierRead", true, {"ab", "\bc\r\n"}, "ac\r\n", "ab\b \bc\r\n"},
                      EditCase{"BackspaceRemovesSplitLineEnd", false, {"ab\r", "\b\r\n"}, "ab\r\n", ""}),
    [](const ::testing::TestParamInfo<EditCase>& I) { return std::string(I.param.Name); });

TEST_F(LineMode, EchoWithoutEditingIsOneSendPerRead) {
  S().SetLineEcho(true);
  CollectLines();
  SendAndSettle("abc");
  EXPECT_EQ(S().Sends, 1);
  // Without editing a backspace is ordinary data: it stays in the line and is echoed unchanged, so
  // the peer gets all 8 bytes back.
  SendAndSettle("d\be\r\n");
  EXPECT_EQ(S().Sends, 2);
  EXPECT_EQ(Lines, (std::vector<std::string>{"abcd\be\r\n"}));
  ASSERT_TRUE(PumpUntil([&] { return C.PeerReceived().size() >= 8; }));
  EXPECT_EQ(C.PeerReceived(), "abcd\be\r\n");
}

TEST_F(LineMode, EchoWithEditingIsOneSendPerByte) {
  S().SetLineEcho(true);
  S().SetLineEdit(true);
  CollectLines();
  C.PeerSend("ab\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !Lines.empty(); }));
  // Each of the four bytes, '\r' and '\n' included, is echoed on its own, because editing decides
  // the echo byte by byte.
  EXPECT_EQ(S().Sends, 4);
}

// ---------------------------------------------------------------- close

TEST_F(LineMode, LastLineAtCloseComesBeforeSessionClosed) {
  std::vector<std::string> Log;
  S().OnDataAvailable = [&](TObject*, uint16_t) { Log.push_back("data:" + S().ReceiveStr()); };
  S().OnSessionClosed = [&](TObject*, uint16_t) { Log.push_back("closed"); };
  C.PeerSend("line\r\npartial");
  C.ClosePeer();
  ASSERT_TRUE(PumpUntil([&] { return !Log.empty() && Log.back() == "closed"; }));
  // The unfinished "partial" is delivered as a last line without a line end, after the complete
  // line and before the close is reported. The buffer is released by then.
  EXPECT_EQ(Log, (std::vector<std::string>{"data:line\r\n", "data:partial", "closed"}));
  EXPECT_FALSE(S().HasLineBuffer());
}

TEST_F(LineMode, WithoutSessionClosedTheRestStaysAndNeverReachesTheNextConnection) {
  CollectLines();
  C.PeerSend("line\r\npartial");
  C.ClosePeer();
  ASSERT_TRUE(PumpUntil([&] { return S().State() == wsClosed; }));
  EXPECT_EQ(Lines, (std::vector<std::string>{"line\r\n"}));
  // With no OnSessionClosed handler the 7 bytes of "partial" are not delivered, although a data
  // handler is installed.
  EXPECT_EQ(S().HeldCount(), 7);

  ASSERT_TRUE(C.Open());
  C.PeerSend("new\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Lines.size() == 2; }));
  // Connecting again must drop the old rest; otherwise this line would read "partialnew\r\n". Line
  // mode itself stays on across the two connections.
  EXPECT_EQ(Lines[1], "new\r\n");
}

TEST_F(LineMode, ModeToggledDuringCloseDeliveryLeavesNothingToRead) {
  // Only the last line at close reaches this handler.
  S().OnDataAvailable = [&](TObject*, uint16_t) { S().SetLineMode(false); };
  bool Closed = false;
  S().OnSessionClosed = [&](TObject*, uint16_t) { Closed = true; };
  C.PeerSend("partial");
  // The bytes must already be held when the peer closes, so that it is the close that hands them
  // to the handler.
  ASSERT_TRUE(PumpUntil([&] { return S().HeldCount() == 7; }));
  C.ClosePeer();
  ASSERT_TRUE(PumpUntil([&] { return Closed; }));
  // The handler turned line mode off without reading. Turning it back on must not bring the old
  // line back, neither as a ready length nor as bytes for Receive.
  S().SetLineMode(true);
  PumpFor(50);
  EXPECT_EQ(S().RcvdCount(), 0);
  EXPECT_EQ(S().ReadyLength(), 0);
  char Buf[8];
  EXPECT_LE(S().Receive(Buf, sizeof Buf), 0);
}

// ---------------------------------------------------------------- held-bytes bound

TEST_F(LineMode, LongRunWithoutLineEndIsDeliveredInBoundedPieces) {
  ASSERT_EQ(S().LineLimit(), 1048576);
  const size_t Mib = 1048576;
  std::string Data(3 * Mib, 'x');
  // A repeating alphabet instead of one letter makes lost or swapped pieces visible: 1048576
  // leaves 22 when divided by 26, so the second piece starts with 'w', not 'a'.
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = char('a' + i % 26);
  Data += "tail\r\n";

  int TooLong = 0;
  int32_t MaxCapacity = 0;
  std::vector<size_t> Pieces;
  std::string Got;
  S().OnLineTooLong = [&](TObject*) { ++TooLong; };
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    MaxCapacity = std::max(MaxCapacity, S().HeldCapacity());
    const std::string Part = S().ReceiveStr();
    Pieces.push_back(Part.size());
    Got += Part;
  };
  // The peer sends from its own thread because the data may not fit into the socket buffers:
  // PeerSend then waits for room, which appears only while this thread pumps and reads.
  std::thread Sender([&] { C.PeerSend(Data); });
  const bool AllThere = PumpUntil([&] { return Got.size() == Data.size(); }, 20000);
  // Joined before the ASSERT, since returning from the test with a joinable std::thread would end
  // the whole process.
  Sender.join();
  ASSERT_TRUE(AllThere) << Got.size();
  EXPECT_EQ(TooLong, 3);
  // Each full piece is cut at the limit and reported through OnLineTooLong. The last 6 bytes,
  // "tail\r\n", are a normal line and are not reported.
  EXPECT_EQ(Pieces, (std::vector<size_t>{Mib, Mib, Mib, 6}));
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_TRUE(Got == Data);
  EXPECT_LE(MaxCapacity, int32_t(Mib) + 1);
}

TEST_F(LineMode, LimitBoundsWhatIsHeldWhenTheHandlerPumpsBeforeReading) {
  // A handler that dispatches messages before it reads gets further read
  // notifications inside its own call: they must not pile bytes up.
  const int32_t Limit = 64 * 1024;
  S().SetLineLimit(Limit);
  std::string Data(4 * 1024 * 1024, 'x');
  for (size_t i = 0; i < Data.size(); ++i) Data[i] = char('a' + i % 26);
  int TooLong = 0;
  int32_t MaxHeld = 0, MaxCapacity = 0;
  size_t MaxPiece = 0;
  std::string Got;
  S().OnLineTooLong = [&](TObject*) { ++TooLong; };
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    Application.ProcessMessages();
    MaxHeld = std::max(MaxHeld, S().HeldCount());
    MaxCapacity = std::max(MaxCapacity, S().HeldCapacity());
    const std::string Part = S().ReceiveStr();
    MaxPiece = std::max(MaxPiece, Part.size());
    Got += Part;
  };
  std::thread Sender([&] { C.PeerSend(Data); });
  const bool AllThere = PumpUntil([&] { return Got.size() == Data.size(); }, 30000);
  Sender.join();
  ASSERT_TRUE(AllThere) << Got.size();
  EXPECT_TRUE(Got == Data);
  EXPECT_EQ(MaxPiece, size_t(Limit));
  // 4 MiB without a line end at 64 KiB a piece makes 64 reports. Nested notifications must neither
  // enlarge a piece nor split one.
  EXPECT_EQ(TooLong, int(Data.size() / size_t(Limit)));
  EXPECT_LE(MaxHeld, Limit);
  EXPECT_LE(MaxCapacity, Limit + 1);
}

TEST_F(LineMode, LinesOfAPumpingHandlerStayInOrderUnderTheLimit) {
  S().SetLineLimit(4096);
  std::string Data;
  for (int i = 0; i < 20000; ++i) Data += "line " + std::to_string(i) + "\r\n";
  std::string Got;
  int Events = 0;
  S().OnDataAvailable = [&](TObject*, uint16_t) {
    // Pumping only on every third event mixes calls that read at once with calls during which more
    // data may arrive before the read.
    if (++Events % 3 == 0) Application.ProcessMessages();
    Got += S().ReceiveStr();
  };
  std::thread Sender([&] { C.PeerSend(Data); });
  const bool AllThere = PumpUntil([&] { return Got.size() == Data.size(); }, 30000);
  Sender.join();
  ASSERT_TRUE(AllThere) << Got.size();
  // Each line carries its own number, so a lost, doubled or swapped line makes the texts differ.
  EXPECT_TRUE(Got == Data);
  EXPECT_LE(S().HeldCapacity(), 4096 + 1);
}

// Zero switches the bound off; it is not a bound of zero bytes. The 200000 bytes and their line
// end arrive as one line of 200002, with no OnLineTooLong.
TEST_F(LineMode, LimitZeroHoldsTheWholeLine) {
  S().SetLineLimit(0);
  int TooLong = 0;
  S().OnLineTooLong = [&](TObject*) { ++TooLong; };
  CollectLines();
  const std::string Long(200000, 'y');
  std::thread Sender([&] { C.PeerSend(Long + CRLF); });
  const bool Done = PumpUntil([&] { return !Lines.empty(); }, 20000);
  Sender.join();
  ASSERT_TRUE(Done);
  EXPECT_EQ(TooLong, 0);
  EXPECT_EQ(Lines[0].size(), Long.size() + 2);
}

}  // namespace
