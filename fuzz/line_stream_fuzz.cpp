// Line mode against a peer that sends any bytes in any pieces. Whatever the
// line end, the limit and the handler (whole lines, short reads, a handler
// that pumps messages before it reads, one that switches line mode off and
// on again), every byte the peer sent reaches the application once and in
// order: each line ends at the first line end, a piece without one is
// exactly LineLimit long (after OnLineTooLong), and the unterminated rest
// comes last at the close when OnSessionClosed is assigned, or stays held.
// With LineEcho the peer gets back exactly what it sent.
//
// Input: 7 setting bytes, then the peer's bytes.
//   0  line end: 0 CR LF, 1 LF, 2 CR, 3 "\n\n", 4 "aa", 5 "\r\n.\r\n", 6 {0}, 7 "x\0y"
//   1  LineLimit: 0 the default; 1..127 that many bytes; above, 64 per step
//   2  handler: bits 0-2 0 ReceiveStr, 1 Receive in pieces, 2 pump then ReceiveStr,
//      3 pump then pieces, 4 switch line mode off and on, 5 pump then pieces and
//      switch line mode every third call, 6 no handler;
//      bits 3-6 piece size - 1; bit 7 LineEcho
//   3  bits 0-1 how the peer ends (close, reset, stay open); bit 2 OnSessionClosed
//      assigned; bit 3 the close handler reads the socket's properties
//   4-5  split seed (0: all at once); 6  largest piece

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WSocket.h"

using namespace brelvik;
using namespace brelvik::fuzz;

namespace {

const std::string kLineEnds[] = {
    "\r\n", "\n", "\r", "\n\n", "aa", "\r\n.\r\n", std::string(1, '\0'), std::string("x\0y", 3)};

enum Handler : uint8_t { WholeLines, Pieces, PumpThenWhole, PumpThenPieces, Toggle, PumpToggleThird, NoHandler };

// The handlers that switch line mode: what they read is checked as bytes, not
// as lines (a line may be cut where the mode changed).
bool Switches(Handler M) { return M == Toggle || M == PumpToggleThird; }

struct Run {
  std::string LineEnd;
  int32_t Limit = 0;  // effective limit
  Handler Mode = WholeLines;
  int32_t PieceSize = 1;
  bool Echo = false;
  PeerEnd End = PeerEnd::Close;
  bool WithClosed = false;
  bool CloseHandlerReads = false;

  std::vector<std::string> Lines;  // whole lines, in line mode
  std::string Current;             // the line being read in pieces
  std::string Delivered;           // every byte handed to the application
  int TooLong = 0;
  int Depth = 0;
  int MaxDepth = 0;
  int Toggles = 0;
  int Calls = 0;
  bool Closed = false;
  bool Ending = false;  // the peer has ended the connection
  // The handler switched line mode off while the close handed out the last
  // line: what it left unread is dropped with the buffer.
  bool OffAtClose = false;
};

void Read(TWSocket& S, Run& R) {
  const bool InLineMode = S.LineMode();
  std::string Got;
  if (R.Mode == Pieces || R.Mode == PumpThenPieces || Switches(R.Mode)) {
    std::string Buf(size_t(R.PieceSize), '\0');
    const int32_t N = S.Receive(Buf.data(), R.PieceSize);
    if (N > 0) Got.assign(Buf.data(), size_t(N));
  } else {
    Got = S.ReceiveStr();
  }
  R.Delivered += Got;
  if (!InLineMode) return;
  R.Current += Got;
  if (S.RcvdCount() <= 0 && !R.Current.empty()) {
    R.Lines.push_back(R.Current);
    R.Current.clear();
  }
}

void OnData(TWSocket& S, Run& R) {
  ++R.Depth;
  R.MaxDepth = std::max(R.MaxDepth, R.Depth);
  FUZZ_CHECK(!R.Closed, "data after OnSessionClosed");
  if (R.Mode == PumpThenWhole || R.Mode == PumpThenPieces || R.Mode == PumpToggleThird) Application.ProcessMessages();
  Read(S, R);
  ++R.Calls;
  // Every third call gets to switch more often: it reads between switches,
  // and its switches nest through its pumps.
  const int MaxToggles = R.Mode == PumpToggleThird ? 1024 : 64;
  if ((R.Mode == Toggle || (R.Mode == PumpToggleThird && R.Calls % 3 == 0)) && R.Toggles < MaxToggles) {
    ++R.Toggles;
    if (R.Ending && S.LineMode()) R.OffAtClose = true;
    S.SetLineMode(!S.LineMode());
  }
  --R.Depth;
}

// Every line ends at the first line end in it, or is a piece of exactly the
// limit without one; only the last one, given at the close, may be shorter.
void CheckLines(const Run& R, bool LastIsRest) {
  for (size_t i = 0; i < R.Lines.size(); ++i) {
    const std::string& L = R.Lines[i];
    const size_t First = L.find(R.LineEnd);
    if (First != std::string::npos) {
      FUZZ_CHECK(First + R.LineEnd.size() == L.size(), "a line holds more than one line end");
      continue;
    }
    if (LastIsRest && i + 1 == R.Lines.size()) {
      FUZZ_CHECK(int64_t(L.size()) <= R.Limit, "rest given at the close is longer than the limit");
      continue;
    }
    FUZZ_CHECK(int64_t(L.size()) == R.Limit, "piece without line end is not the limit long",
               std::to_string(L.size()) + " bytes, limit " + std::to_string(R.Limit));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput In(Data, Size);
  Run R;
  R.LineEnd = kLineEnds[In.Byte() % 8];
  const uint8_t LimitByte = In.Byte();
  const uint8_t HandlerByte = In.Byte();
  const uint8_t EndByte = In.Byte();
  const uint16_t Seed = In.Word();
  const uint8_t MaxPiece = In.Byte();
  const std::string Stream = In.Rest();

  R.Limit = LimitByte == 0 ? 1024 * 1024 : LimitByte < 128 ? LimitByte : 64 * (LimitByte - 126);
  R.Mode = Handler((HandlerByte & 7) % 7);
  R.PieceSize = ((HandlerByte >> 3) & 15) + 1;
  R.Echo = (HandlerByte & 0x80) != 0;
  R.End = PeerEndFrom(EndByte & 3);
  R.WithClosed = (EndByte & 4) != 0;
  R.CloseHandlerReads = (EndByte & 8) != 0;

  LoopbackPeer Peer;
  auto* S = new TWSocket(nullptr);
  S->SetLineEnd(R.LineEnd);
  if (LimitByte != 0) S->SetLineLimit(R.Limit);
  S->SetLineEcho(R.Echo);
  S->OnLineTooLong = [&](TObject*) { ++R.TooLong; };
  if (R.Mode != NoHandler) S->OnDataAvailable = [&](TObject*, uint16_t) { OnData(*S, R); };
  if (R.WithClosed)
    S->OnSessionClosed = [&](TObject*, uint16_t) {
      // A handler may look at the socket that raised the event.
      if (R.CloseHandlerReads) (void)(S->LineEnd().size() + S->RcvdCount() + S->LineMode());
      R.Closed = true;
    };
  S->SetAddr("127.0.0.1");
  S->SetPort(LoopbackPeer::PortText());
  S->Connect();
  SendAtOnce(*S);
  FUZZ_CHECK(Peer.Accept(), "no connection");
  for (int i = 0; i < 1000 && S->State() != wsConnected; ++i) PumpQuiet();
  FUZZ_CHECK(S->State() == wsConnected);
  S->SetLineMode(true);

  Splitter Split(Seed, MaxPiece);
  std::string Echoed;
  for (size_t Off = 0; Off < Stream.size();) {
    const size_t N = Split.Next(Stream.size() - Off);
    FUZZ_CHECK(Peer.Send(Stream.substr(Off, N)), "peer could not send");
    Off += N;
    FUZZ_CHECK(PumpQuiet(), "the socket never got quiet");
    Echoed += Peer.Drain();
  }
  FUZZ_CHECK(R.MaxDepth <= 32, "handlers nest without bound", std::to_string(R.MaxDepth));
  // Echo is line mode's: bytes read while a handler had it off are not echoed.
  if (R.Echo && !Switches(R.Mode)) FUZZ_CHECK(Echoed == Stream, "echo differs from what was sent");

  // Everything sent has been read by now: the kernel holds nothing more.
  uint32_t Unread = 0;
  WSocket_ioctlsocket(S->HSocket(), long(FIONREAD), &Unread);
  FUZZ_CHECK(Unread == 0, "bytes left unread in the kernel", std::to_string(Unread));

  const size_t LinesBeforeEnd = R.Lines.size();
  const std::string DeliveredBeforeEnd = R.Delivered;
  R.Ending = true;
  if (R.End == PeerEnd::Close) Peer.ShutdownSend();
  if (R.End == PeerEnd::Reset) Peer.Close(true);
  FUZZ_CHECK(PumpQuiet(), "the socket never got quiet after the end");
  const bool PeerGone = R.End != PeerEnd::StayOpen;
  if (PeerGone) FUZZ_CHECK(S->State() == wsClosed, "the peer's close went unnoticed");
  if (PeerGone && R.WithClosed) FUZZ_CHECK(R.Closed, "no OnSessionClosed");

  if (R.Mode != NoHandler) {
    FUZZ_CHECK(Stream.compare(0, R.Delivered.size(), R.Delivered) == 0, "delivered bytes differ from the sent ones");
    const std::string Rest = Stream.substr(R.Delivered.size());
    if (PeerGone && R.WithClosed) {
      // The close hands out what was held as a last line.
      FUZZ_CHECK(Rest.empty() || R.OffAtClose, "bytes lost at the close", std::to_string(Rest.size()) + " bytes");
    } else {
      FUZZ_CHECK(Rest.find(R.LineEnd) == std::string::npos || Switches(R.Mode), "a complete line was never delivered");
      FUZZ_CHECK(int64_t(Rest.size()) < R.Limit || Switches(R.Mode), "more than the limit held");
    }
    FUZZ_CHECK(R.Delivered.size() >= DeliveredBeforeEnd.size());
    if (!Switches(R.Mode)) {
      FUZZ_CHECK(R.Current.empty(), "a line was left half read");
      CheckLines(R, PeerGone && R.WithClosed && R.Lines.size() > LinesBeforeEnd);
      FUZZ_CHECK(R.TooLong >= 0);
      int Pieces = 0;
      for (const auto& L : R.Lines)
        if (L.find(R.LineEnd) == std::string::npos && int64_t(L.size()) == R.Limit) ++Pieces;
      FUZZ_CHECK(R.TooLong == Pieces || (PeerGone && R.WithClosed && R.TooLong + 1 == Pieces),
                 "OnLineTooLong does not match the pieces without line end");
    }
  }

  delete S;
  PumpQuiet();
  Peer.Close(false);
  return 0;
}
