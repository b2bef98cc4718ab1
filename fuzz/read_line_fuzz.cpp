// ReadLine against a peer that sends any bytes, cut anywhere, and ends the
// connection in any way. Before each ReadLine the peer sends pieces until a
// complete line is on its way; once it has sent everything it ends the
// connection at once, lines still unread or not. Each ReadLine must return
// exactly the next line, line end included. After an orderly close the
// lines already received are still read in order, then the unterminated
// rest, then ReadLine fails with "not connected"; a peer that stays open
// leaves the rest to the time-out, which hands over what has arrived by
// then. Optionally the application pumps messages between two reads: lines
// held for ReadLine stay for ReadLine.
//
// Input: 5 setting bytes, then the peer's bytes.
//   0  line end: 0 CR LF, 1 LF, 2 "\r\n.\r\n", 3 "aa"
//   1  bits 0-1 how the peer ends (close, reset, stay open); bit 2
//      OnSessionClosed assigned; bit 3 messages pumped between reads;
//      bit 4 OnError assigned (else the failure is an exception)
//   2-3  split seed (0: all at once); 4  largest piece

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "WSocket.h"

using namespace brelvik;
using namespace brelvik::fuzz;

namespace {

const std::string kLineEnds[] = {"\r\n", "\n", "\r\n.\r\n", "aa"};
// The checks hold on a machine busy with other work too. A read that a
// waiting line, or a close reported to OnSessionClosed, ends waits long: it
// returns as soon as that comes, so it costs nothing more. Any other read
// ends at its time-out only (without OnSessionClosed a close does not end
// the wait) and waits briefly, so that the input stays cheap; it hands over
// what the component has taken in by then, which on a busy machine may be
// less than the peer sent: the next such read then waits twice as long, up
// to a limit.
constexpr int32_t kLongWaitMs = 10000;
constexpr int32_t kShortWaitMs = 2;
constexpr int32_t kLongestShortWaitMs = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  const std::string LineEnd = kLineEnds[In.Byte() % 4];
  const uint8_t Flags = In.Byte();
  const uint16_t Seed = In.Word();
  const uint8_t MaxPiece = In.Byte();
  const std::string Stream = In.Rest();
  const PeerEnd End = PeerEndFrom(Flags & 3);
  const bool WithClosed = (Flags & 4) != 0;
  const bool PumpBetween = (Flags & 8) != 0;
  const bool WithOnError = (Flags & 16) != 0;

  LoopbackPeer Peer;
  auto* S = new TWSocket(nullptr);
  S->SetLineEnd(LineEnd);
  bool ErrorReported = false;
  if (WithClosed) S->OnSessionClosed = [](TObject*, uint16_t) {};
  if (WithOnError) S->OnError = [&](TObject*) { ErrorReported = true; };
  S->SetAddr("127.0.0.1");
  S->SetPort(LoopbackPeer::PortText());
  S->Connect();
  SendAtOnce(*S);
  FUZZ_CHECK(Peer.Accept(), "no connection");
  for (int i = 0; i < 1000 && S->State() != wsConnected; ++i) PumpQuiet();
  FUZZ_CHECK(S->State() == wsConnected);

  Splitter Split(Seed, MaxPiece);
  size_t Sent = 0;      // bytes the peer has sent
  size_t Consumed = 0;  // bytes ReadLine has returned
  bool Ended = false;
  int EmptyAfterClose = 0;
  int32_t TimedWait = kShortWaitMs;
  size_t ShortReads = 0;  // time-outs that came before the component had taken in what was sent
  // After a short read: true while the next may wait longer.
  auto WaitLonger = [&] {
    if (TimedWait >= kLongestShortWaitMs) return false;
    TimedWait *= 2;
    ++ShortReads;
    return true;
  };
  for (size_t Reads = 0; Reads <= Stream.size() + 2 + ShortReads; ++Reads) {
    // The peer sends until a whole line is on its way, then possibly ends.
    auto LineWaiting = [&] { return Stream.substr(Consumed, Sent - Consumed).find(LineEnd) != std::string::npos; };
    while (Sent < Stream.size() && !LineWaiting()) {
      const size_t N = Split.Next(Stream.size() - Sent);
      FUZZ_CHECK(Peer.Send(Stream.substr(Sent, N)), "peer could not send");
      Sent += N;
    }
    if (Sent == Stream.size() && !Ended) {
      Ended = true;
      if (End == PeerEnd::Close) Peer.ShutdownSend();
      if (End == PeerEnd::Reset) Peer.Close(true);
    }

    const std::string Pending = Stream.substr(Consumed, Sent - Consumed);
    const size_t First = Pending.find(LineEnd);
    std::string Line;
    bool Failed = false;
    // A reset may take the waiting line with it.
    const bool LineEndsRead = First != std::string::npos && !(End == PeerEnd::Reset && Ended);
    const bool EndsAtTimeOut = !LineEndsRead && !(WithClosed && End != PeerEnd::StayOpen);
    try {
      S->ReadLine(-(EndsAtTimeOut ? TimedWait : kLongWaitMs), Line);
    } catch (const ESocketException&) {
      Failed = true;
    }
    Failed = Failed || ErrorReported;
    ErrorReported = false;

    if (End == PeerEnd::Reset && Ended) {
      // A reset may take with it what the component had not read yet.
      FUZZ_CHECK(Pending.compare(0, Line.size(), Line) == 0, "ReadLine returned bytes out of order");
      Consumed += Line.size();
      if (Failed || Line.empty()) break;
      continue;
    }
    if (First != std::string::npos) {
      FUZZ_CHECK(!Failed, "ReadLine failed while a line was waiting");
      FUZZ_CHECK(Line == Pending.substr(0, First + LineEnd.size()), "ReadLine did not return the next line",
                 std::to_string(Line.size()) + " bytes instead of " + std::to_string(First + LineEnd.size()));
      Consumed += Line.size();
    } else if (!Pending.empty()) {
      // Only the unterminated rest is left: it comes as a last line at the
      // close, or at the time-out.
      FUZZ_CHECK(!Failed, "ReadLine failed with bytes still unread", std::to_string(Pending.size()) + " bytes");
      const bool Short = EndsAtTimeOut && Pending.compare(0, Line.size(), Line) == 0 && Line.size() < Pending.size();
      FUZZ_CHECK(Line == Pending || (Short && WaitLonger()), "ReadLine did not return the rest",
                 std::to_string(Line.size()) + " bytes of " + std::to_string(Pending.size()));
      Consumed += Line.size();
    } else {
      FUZZ_CHECK(Line.empty(), "ReadLine returned bytes never sent");
      if (End == PeerEnd::StayOpen) {
        FUZZ_CHECK(!Failed, "ReadLine failed on an open connection");
        break;
      }
      // The read during which the close arrives may end empty; the next
      // one fails. One that timed out before the component saw the close
      // does not count.
      if (Failed) break;
      if (!(EndsAtTimeOut && S->State() != wsClosed && WaitLonger()))
        FUZZ_CHECK(++EmptyAfterClose < 2, "ReadLine after everything was read and the peer closed did not fail");
    }
    if (PumpBetween) PumpQuiet();
  }
  FUZZ_CHECK(Ended, "reads ran out before the peer was done");
  if (End != PeerEnd::Reset) FUZZ_CHECK(Consumed == Stream.size(), "not every byte was read");

  delete S;
  PumpQuiet();
  Peer.Close(false);
  return 0;
}
