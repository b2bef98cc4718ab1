// Line mode: received bytes are collected in a growing buffer and handed to
// the application one complete line at a time, each with its line end; an
// OnDataAvailable event then means "a line is ready" and Receive/ReceiveStr
// return that line. Optional echo and backspace/tab editing for interactive
// peers. Outside line mode the bytes still held are served first.
//
// Buffer layout: FLineBuffer[FLineBufferStart .. +FLineBufferCount) are the
// held bytes, followed by a zero byte. While a line is handed out its unread
// part is the first FReadyLineLength of them. Handing a line out advances
// FLineBufferStart rather than moving the rest after every line (which would
// cost quadratic time on a read holding many lines); the rest is moved to the
// front once, before the next read.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "WSocket.h"

// The steps every delivered line passes through are kept in the loop that
// hands the lines out, rather than left to the compiler's size heuristics.
#define BRELVIK_LINE_INLINE inline __attribute__((always_inline))

namespace brelvik {

namespace {

// Held bytes never reach this, whatever LineLimit says (0 included), so the
// 32-bit counts cannot overflow.
constexpr int32_t LineHeldCeiling = 0x3FFFFFFF;

int32_t EffectiveLineLimit(int32_t Limit) { return (Limit > 0 && Limit < LineHeldCeiling) ? Limit : LineHeldCeiling; }

// First position at or after From where the line end starts within the
// Count bytes at Base, or -1. Every byte of the line end is compared, zero
// bytes included.
int32_t FindLineEnd(const char* Base, int32_t Count, int32_t From, const char* E, int32_t EndLen) {
  if (EndLen > Count) return -1;
  const char* P = Base + std::max(From, 0);
  // The last position a line end can start at.
  const char* const Last = Base + (Count - EndLen);
  const char First = E[0];
  while (P <= Last) {
    P = static_cast<const char*>(std::memchr(P, First, size_t(Last - P) + 1));
    if (!P) return -1;
    int32_t K = 1;
    while (K < EndLen && P[K] == E[K]) ++K;
    if (K == EndLen) return int32_t(P - Base);
    ++P;
  }
  return -1;
}

}  // namespace

// LineEnd CR LF and LineMode false are the defaults of the line-mode state,
// which is made only when something uses it.
TCustomLineWSocket::TCustomLineWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {}

TCustomLineWSocket::~TCustomLineWSocket() {
  CloseForDestruction();
  if (FLineState) FreeLineBuffer();
}

const TClassInfo& TCustomLineWSocket::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo ci("TCustomLineWSocket", &TCustomSocksWSocket::StaticClassInfo());
    ci.Boolean("LineMode", &TCustomLineWSocket::LineMode, &TCustomLineWSocket::SetLineMode);
    ci.String("LineEnd", &TCustomLineWSocket::LineEnd, &TCustomLineWSocket::SetLineEnd);
    ci.Boolean("LineEcho", &TCustomLineWSocket::LineEcho, &TCustomLineWSocket::SetLineEcho);
    ci.Boolean("LineEdit", &TCustomLineWSocket::LineEdit, &TCustomLineWSocket::SetLineEdit);
    return ci;
  }();
  return info;
}

// ---------------------------------------------------------------- buffer helpers

void TCustomLineWSocket::FreeLineBuffer() {
  TLineModeState& L = *FLineState;
  std::free(L.FLineBuffer);
  L.FLineBuffer = nullptr;
  L.FLineBufferSize = 0;
  L.FLineBufferCount = 0;
  L.FLineBufferStart = 0;
  // A line left half read must not point into the freed block.
  L.FReadyLineLength = 0;
  L.FLineRescan = false;
  L.FLineReadStalled = false;
}

// Bytes held from an earlier connection (closed without an OnSessionClosed
// handler, so nobody took them) are dropped rather than put in front of the
// next connection's data.
// Without a socket (after a close) the bytes are left for whoever asks for
// them now, as a synchronous read that times out does.
void TCustomLineWSocket::DropStaleLineData() {
  const TLineModeState& L = *FLineState;
  if (L.FLineBufferCount > 0 && FSocketHandle != INVALID_SOCKET && L.FLineBufferSocket != FSocketHandle)
    EmptyLineBuffer();
}

// Forgets every held byte; the block stays for the next ones.
void TCustomLineWSocket::EmptyLineBuffer() {
  TLineModeState& L = *FLineState;
  L.FLineBufferCount = 0;
  L.FLineBufferStart = 0;
  L.FReadyLineLength = 0;
  L.FLineRescan = false;
  if (L.FLineBuffer) L.FLineBuffer[0] = 0;
  if (L.FLineReadStalled) LineBufferDrained();
}

std::string TCustomLineWSocket::TakeHeldBytes() {
  std::string Held;
  if (!FLineState) return Held;
  const TLineModeState& L = *FLineState;
  if (L.FLineBuffer && L.FLineBufferCount > 0)
    Held.assign(L.FLineBuffer + L.FLineBufferStart, size_t(L.FLineBufferCount));
  EmptyLineBuffer();
  return Held;
}

// Removes Count bytes from the front of the held bytes.
inline void TCustomLineWSocket::ConsumeLineBuffer(int32_t Count) {
  TLineModeState& L = *FLineState;
  if (Count <= 0 || !L.FLineBuffer) return;
  Count = std::min(Count, L.FLineBufferCount);
  L.FLineBufferStart += Count;
  L.FLineBufferCount -= Count;
  L.FReadyLineLength = std::max(0, L.FReadyLineLength - Count);
  if (L.FLineBufferCount == 0) {
    L.FLineBufferStart = 0;
    L.FLineBuffer[0] = 0;
  }
  if (L.FLineReadStalled) LineBufferDrained();
}

// Serves a read from the held bytes: the ready line in line mode, all held
// bytes outside it. A peek leaves them in place.
inline int32_t TCustomLineWSocket::TakeFromLineBuffer(void* Buffer, int32_t BufferSize, int32_t Flags) {
  const TLineModeState& L = *FLineState;
  const int32_t Avail =
      L.FLineMode && L.FReadyLineLength > 0 ? std::min(L.FReadyLineLength, L.FLineBufferCount) : L.FLineBufferCount;
  const int32_t N = std::min(Avail, std::max(BufferSize, 0));
  if (N > 0) std::memcpy(Buffer, L.FLineBuffer + L.FLineBufferStart, size_t(N));
  if ((Flags & MSG_PEEK) == 0) ConsumeLineBuffer(N);
  return N;
}

// A connection that ReadLine has read from keeps what no handler takes for
// the next ReadLine, instead of dropping it: received lines never vanish
// between two synchronous reads, nor at the close.
// Bytes that come before the first ReadLine, with no handler assigned, are
// dropped as on any socket without a handler: keeping them would change what
// event-driven users rely on (memory that does not grow, a peer never held
// back by a socket that only sends). A client of a server that speaks first
// calls ReadLine, or assigns a handler, before the greeting can come.
inline bool TCustomLineWSocket::KeepsForReadLine() const {
  const TLineModeState& L = *FLineState;
  if (L.FLineReader || OnDataAvailable || L.FReadLineSocket == INVALID_SOCKET) return false;
  if (FSocketHandle != INVALID_SOCKET) return FSocketHandle == L.FReadLineSocket;
  return L.FLineBufferSocket == L.FReadLineSocket;
}

// The handler of a line, or of raw data: a synchronous read in progress
// takes it in place of the application's OnDataAvailable (which is left
// alone, so a read called from inside that handler does not destroy the
// handler while it runs). Every line passes here, so the common case (no
// proxy bytes pending, no stream filter) calls the handler directly: the
// lower layers' triggers would do just that.
BRELVIK_LINE_INLINE bool TCustomLineWSocket::TriggerLineReader(uint16_t Error) {
  if (FLineState && FLineState->FLineReader) {
    FLineState->FLineReader();
    return true;
  }
  if (FSocksPhase != socksData || FSocksPendingCount > 0 || StreamFilter())
    return TCustomSocksWSocket::TriggerDataAvailable(Error);
  if (!OnDataAvailable) return false;
  OnDataAvailable(this, Error);
  return true;
}

// ---------------------------------------------------------------- receive primitives

int32_t TCustomLineWSocket::GetRcvdCount() {
  if (!FLineState) return TCustomSocksWSocket::GetRcvdCount();
  const TLineModeState& L = *FLineState;
  if (L.FLineMode && L.FReadyLineLength > 0 && L.FLineBuffer) return std::min(L.FReadyLineLength, L.FLineBufferCount);
  if (L.FLineMode && !L.FLineEnd.empty()) return 0;
  // Outside line mode (an empty LineEnd is that too) the held bytes are what
  // the next read returns, so they are what is waiting.
  DropStaleLineData();
  if (L.FLineBufferCount > 0 && L.FLineBuffer) return L.FLineBufferCount;
  return TCustomSocksWSocket::GetRcvdCount();
}

int32_t TCustomLineWSocket::DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) {
  // A zero-length read asks the connection whether it is still there
  // (WaitForClose): held bytes do not answer that.
  if (BufferSize <= 0 || !FLineState) return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
  const TLineModeState& L = *FLineState;
  if (L.FLineMode && L.FReadyLineLength > 0 && L.FLineBuffer) return TakeFromLineBuffer(Buffer, BufferSize, Flags);
  DropStaleLineData();
  if (L.FLineBufferCount > 0 && L.FLineBuffer) {
    if (!L.FLineMode || L.FLineEnd.empty()) return TakeFromLineBuffer(Buffer, BufferSize, Flags);
    // In line mode with no line ready (a handler that pumped messages, and
    // a call inside the pump took its line) nothing is ready to read: the
    // held bytes wait for their line end, and the bytes behind them in
    // Winsock must not be taken ahead of them. No recv was made, so
    // Winsock will not announce them again: reception resumes once the
    // handler has returned.
    TLineModeState& W = *FLineState;
    if (!W.FResumePosted && PostMessageA(FHiddenWindow, WM_TRIGGER_DATA_AVAILABLE, 1, 0)) W.FResumePosted = true;
    WSocket_WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  // Nothing held: the read goes to Winsock (the line assembly reads there
  // itself, past this).
  return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
}

// A ready line is copied straight from the line buffer: what the chain of
// Receive and DoRecv would do, without its calls for every line.
int32_t TCustomLineWSocket::Receive(void* Buffer, int32_t BufferSize) {
  const TLineModeState* L = FLineState.get();
  if (L && L->FLineMode && L->FReadyLineLength > 0 && L->FLineBuffer && BufferSize > 0) {
    const int32_t N = TakeFromLineBuffer(Buffer, BufferSize, 0);
    FReadCount += N;
    return N;
  }
  return TCustomSocksWSocket::Receive(Buffer, BufferSize);
}

std::string TCustomLineWSocket::ReceiveStr() {
  const TLineModeState* L = FLineState.get();
  if (L && L->FLineMode && L->FReadyLineLength > 0 && L->FLineBuffer) {
    std::string Line(L->FLineBuffer + L->FLineBufferStart, size_t(std::min(L->FReadyLineLength, L->FLineBufferCount)));
    ConsumeLineBuffer(int32_t(Line.size()));
    return Line;
  }
  return TCustomSocksWSocket::ReceiveStr();
}

// ---------------------------------------------------------------- mode

void TCustomLineWSocket::SetLineMode(bool Value) {
  if (LineMode() == Value) return;
  TLineModeState& L = LineState();
  L.FLineMode = Value;
  // Offer what is held again under the new mode once the current handler
  // has returned.
  if (L.FLineBufferCount > 0 || L.FReadyLineLength > 0) PostMessageA(FHiddenWindow, WM_TRIGGER_DATA_AVAILABLE, 0, 0);
}

// Setting a default before the state exists changes nothing, so it makes
// none (a component read from its text sets every published property).
void TCustomLineWSocket::SetLineEnd(const std::string& v) {
  if (FLineState || v != LineEnd()) LineState().FLineEnd = v;
}

void TCustomLineWSocket::SetLineEcho(bool v) {
  if (FLineState || v) LineState().FLineEcho = v;
}

void TCustomLineWSocket::SetLineEdit(bool v) {
  if (FLineState || v) LineState().FLineEdit = v;
}

void TCustomLineWSocket::SetLineLimit(int32_t v) {
  if (FLineState || v != kDefaultLineLimit) LineState().FLineLimit = v;
}

void TCustomLineWSocket::TriggerLineTooLong() {
  if (OnLineTooLong) OnLineTooLong(this);
}

// ---------------------------------------------------------------- line assembly

// Reads what Winsock holds into the line buffer, past the line layer's own
// serving of held bytes. The held bytes never grow beyond the line limit
// (so a handler that pumps messages before it reads cannot make them grow
// either): with no room the read is left for later, and reception resumes
// once held bytes have been taken. Returns the bytes read, 0 or less when
// none.
int32_t TCustomLineWSocket::ReadIntoLineBuffer() {
  TLineModeState& L = *FLineState;
  int32_t Avail = TCustomSocksWSocket::GetRcvdCount();
  if (Avail <= 0) return 0;
  const int32_t Limit = EffectiveLineLimit(L.FLineLimit);
  if (L.FLineBufferCount >= Limit) {
    L.FLineReadStalled = true;
    FLastError = WSAEWOULDBLOCK;  // ends the receive loop of this notification
    return 0;
  }
  Avail = std::min(Avail, Limit - L.FLineBufferCount);

  // Move what is held to the front, then grow to exactly what this read
  // needs; the block never shrinks while the connection lasts.
  if (L.FLineBuffer && L.FLineBufferStart > 0) {
    std::memmove(L.FLineBuffer, L.FLineBuffer + L.FLineBufferStart, size_t(L.FLineBufferCount) + 1);
    L.FLineBufferStart = 0;
  }
  const int32_t Need = L.FLineBufferCount + Avail + 1;
  if (Need > L.FLineBufferSize) {
    char* Grown = static_cast<char*>(std::realloc(L.FLineBuffer, size_t(Need)));
    if (!Grown) throw std::bad_alloc();
    L.FLineBuffer = Grown;
    L.FLineBufferSize = Need;
  }
  const int32_t N = TCustomSocksWSocket::DoRecv(L.FLineBuffer + L.FLineBufferCount, Avail, 0);
  if (N < 0) FLastError = WSocket_WSAGetLastError();
  if (N <= 0) return N;
  FReadCount += N;
  L.FLineBufferSocket = FSocketHandle;
  L.FLineBuffer[L.FLineBufferCount + N] = 0;
  return N;
}

// Held bytes were taken: if a read was left for want of room, resume
// reception once the current handler has returned.
void TCustomLineWSocket::LineBufferDrained() {
  TLineModeState& L = *FLineState;
  if (!L.FLineReadStalled || L.FLineBufferCount >= EffectiveLineLimit(L.FLineLimit)) return;
  L.FLineReadStalled = false;
  PostMessageA(FHiddenWindow, WM_TRIGGER_DATA_AVAILABLE, 1, 0);
}

bool TCustomLineWSocket::TriggerDataAvailable(uint16_t Error) {
  // The proxy's replies belong to the negotiation, whatever the mode; its
  // end hands the bytes after the final reply back here.
  if (SocksNegotiating()) return TCustomSocksWSocket::TriggerDataAvailable(Error);
  // Line mode never used: nothing held, nothing to assemble.
  if (!FLineState) return TriggerLineReader(Error);
  TLineModeState& L = *FLineState;
  // A synchronous read that has its line, or a connection whose bytes are
  // kept for the next one, collects without handing anything out.
  const bool Collect = L.FLineHold || KeepsForReadLine();
  if (!Collect && (!L.FLineMode || L.FLineEnd.empty())) return TriggerLineReader(Error);

  DropStaleLineData();
  int32_t N = ReadIntoLineBuffer();
  if (N <= 0) return true;

  if (L.FLineMode) {
    if (L.FLineEdit) {
      EditLine(N);
    } else if (L.FLineEcho) {
      Send(L.FLineBuffer + L.FLineBufferCount, N);
    }
  }

  // Starting a little before the new bytes finds a line end split between
  // two reads; held bytes not searched yet are searched from the front.
  const int32_t EndLen = int32_t(L.FLineEnd.size());
  const int32_t Start = L.FLineRescan ? 0 : std::max(0, L.FLineBufferCount - EndLen);
  L.FLineBufferCount += N;

  // The new bytes wait while a line is in hand (a handler pumping messages
  // before it has read it all) or while they are only collected. A line a
  // handler returned from without reading is offered again now that
  // something new came.
  if (Collect || (L.FLineDelivering > 0 && L.FReadyLineLength > 0)) {
    L.FLineRescan = true;
    return true;
  }
  if (L.FReadyLineLength > 0) L.FLineRescan = true;
  DeliverBufferedLines(L.FLineRescan ? 0 : Start);
  return true;
}

// Offers the ready line to the handler until it is read, the handler
// changes the mode, or a call changes nothing: a handler that leaves its
// line unread is not called again and again (the line stays held, first,
// and is offered again when new bytes come, the mode changes or ReadLine
// asks). Returns false when it stopped for that reason.
BRELVIK_LINE_INLINE bool TCustomLineWSocket::OfferReadyLine() {
  TLineModeState& L = *FLineState;
  struct Delivering {
    int32_t& D;
    explicit Delivering(int32_t& d) : D(d) { ++D; }
    ~Delivering() { --D; }
  } delivering(L.FLineDelivering);
  while (L.FLineMode && !L.FLineHold && L.FReadyLineLength > 0 && L.FLineBuffer) {
    const int32_t ReadyBefore = L.FReadyLineLength;
    const int32_t CountBefore = L.FLineBufferCount;
    // No handler: the line is dropped.
    if (!TriggerLineReader(0)) {
      ConsumeLineBuffer(L.FReadyLineLength);
      continue;
    }
    if (L.FReadyLineLength == ReadyBefore && L.FLineBufferCount == CountBefore && L.FLineMode && !L.FLineHold)
      return false;
  }
  return true;
}

void TCustomLineWSocket::DeliverBufferedLines(int32_t Start) {
  TLineModeState& L = *FLineState;
  while (L.FLineMode && !L.FLineHold && L.FLineBuffer && !L.FLineEnd.empty() && !KeepsForReadLine()) {
    if (L.FReadyLineLength <= 0) {
      const int32_t EndLen = int32_t(L.FLineEnd.size());
      const int32_t Found =
          FindLineEnd(L.FLineBuffer + L.FLineBufferStart, L.FLineBufferCount, Start, L.FLineEnd.data(), EndLen);
      if (Found >= 0) {
        L.FReadyLineLength = Found + EndLen;
      } else {
        L.FLineRescan = false;
        if (L.FLineBufferCount < EffectiveLineLimit(L.FLineLimit)) return;
        // Too much without a line end: say so, then hand the bytes out as
        // a line of their own, so nothing is lost and memory stays bounded.
        TriggerLineTooLong();
        if (!L.FLineMode || L.FLineHold || !L.FLineBuffer || L.FLineBufferCount <= 0 || L.FReadyLineLength > 0)
          continue;
        L.FReadyLineLength = std::min(L.FLineBufferCount, EffectiveLineLimit(L.FLineLimit));
      }
      L.FLineArrived = true;
    }

    // What follows this line has not been searched yet (a handler may pump
    // messages and so bring in more bytes before this loop goes on).
    L.FLineRescan = true;
    if (!OfferReadyLine()) return;
    // A handler that switched line mode off before reading the whole line
    // leaves its unread rest first in the buffer, directly followed by the
    // bytes after the line: the layout the raw reads expect.
    if (L.FLineBuffer) L.FLineBuffer[L.FLineBufferStart + L.FLineBufferCount] = 0;
    Start = 0;
  }
}

// Backspace and tab editing of the Len bytes just placed after the held
// ones (which start at the front of the buffer at this point).
void TCustomLineWSocket::EditLine(int32_t& Len) {
  TLineModeState& L = *FLineState;
  if (L.FLineBufferStart > 0) {
    std::memmove(L.FLineBuffer, L.FLineBuffer + L.FLineBufferStart, size_t(L.FLineBufferCount + Len) + 1);
    L.FLineBufferStart = 0;
  }
  // A backspace never reaches below the start of the buffer, nor into a
  // line that is being handed out.
  const int32_t Floor = std::max(L.FReadyLineLength, 0);
  int32_t Src = L.FLineBufferCount;
  int32_t Dst = Src;
  int32_t Low = Src;
  const int32_t End = L.FLineBufferCount + Len;
  std::vector<char> Work;  // freed on every path, exceptions from Send included
  bool Editing = false;

  auto StartEditing = [&] {
    if (Editing) return;
    Editing = true;
    Work.resize(size_t((L.FLineBufferCount + Len + 256) / 256) * 256);
    std::memcpy(Work.data(), L.FLineBuffer, size_t(Src));
  };
  auto Put = [&](char C) {
    if (size_t(Dst) >= Work.size()) Work.resize(Work.size() + 256);
    Work[size_t(Dst)] = C;
  };

  while (Src < End) {
    const char B = L.FLineBuffer[Src];
    if (B == '\b') {
      if (L.FLineEcho && Dst > Floor) SendStr(std::string("\b \b", 3));
      StartEditing();
      if (Dst > Floor) {
        --Dst;
        if (Dst < Low) Low = Dst;
      }
      ++Src;
    } else if (B == '\t') {
      StartEditing();
      do {
        if (L.FLineEcho) SendStr(" ");
        Put(' ');
        ++Dst;
      } while (Dst % 8 != 0);
      ++Src;
    } else {
      if (L.FLineEcho) Send(&B, 1);
      if (Editing) Put(B);
      ++Src;
      ++Dst;
    }
  }

  if (!Editing) return;
  if (L.FLineBufferSize <= Dst) {
    char* Grown = static_cast<char*>(std::realloc(L.FLineBuffer, size_t(Dst) + 1));
    if (!Grown) throw std::bad_alloc();
    L.FLineBuffer = Grown;
    L.FLineBufferSize = Dst + 1;
  }
  std::memcpy(L.FLineBuffer, Work.data(), size_t(Dst));
  L.FLineBuffer[Dst] = 0;
  L.FLineBufferCount = Low;
  Len = Dst - Low;
}

// ---------------------------------------------------------------- re-delivery (message 1044)

// Bytes left in Winsock (while the held bytes had no room, or while a
// synchronous read held its line) had their read notification spent: read
// them now so nothing waits for one that will not come.
void TCustomLineWSocket::ResumeReception() {
  if (FPauseActive || FSocketHandle == INVALID_SOCKET || FState != wsConnected) return;
  uint32_t Waiting = 0;
  if (WSocket_ioctlsocket(FSocketHandle, long(FIONREAD), &Waiting) != 0) return;
  if (Waiting == 0 && LayerHeldCount() <= 0) return;
  ASyncReceive(0);
}

// wParam 1: posted when reception was held back (a synchronous read that
// returns, held bytes that had no room), so reading resumes too; wParam 0:
// posted by a mode change.
// A handler that dispatches messages before it reads, and changes the mode,
// gets the re-delivery its change asked for inside its own call, and with
// it another call of itself. Re-deliveries nest at most this deep; one
// beyond it is taken over by the innermost one, as another pass once its
// handler has returned, so the stack stays bounded however the handler
// switches and reads.
namespace {
constexpr int32_t kMaxRedeliveryNesting = 8;
}

void TCustomLineWSocket::WMTriggerDataAvailable(TMessage& msg) {
  if (!FLineState) return;
  TLineModeState& L = *FLineState;
  bool Resume = msg.WParam == 1;
  if (Resume) L.FResumePosted = false;
  if (L.FRedeliveryDepth >= kMaxRedeliveryNesting) {
    L.FRedeliverAgain = true;
    L.FResumeAgain = L.FResumeAgain || Resume;
    return;
  }
  struct Depth {
    int32_t& D;
    explicit Depth(int32_t& d) : D(d) { ++D; }
    ~Depth() { --D; }
  } depth(L.FRedeliveryDepth);
  for (;;) {
    L.FRedeliverAgain = false;
    const auto Snapshot = [&L] {
      return std::make_tuple(L.FLineBufferCount, L.FLineBufferStart, L.FReadyLineLength, L.FLineMode);
    };
    const auto Before = Snapshot();
    RedeliverHeldBytes();
    if (Resume) ResumeReception();
    if (!L.FRedeliverAgain) return;
    Resume = L.FResumeAgain;
    L.FResumeAgain = false;
    // A pass that changed nothing would change nothing again: the taken-over
    // re-delivery goes back to the message queue, behind the other messages.
    if (Snapshot() == Before) {
      PostMessageA(FHiddenWindow, WM_TRIGGER_DATA_AVAILABLE, Resume ? 1 : 0, 0);
      return;
    }
  }
}

void TCustomLineWSocket::RedeliverHeldBytes() {
  TLineModeState& L = *FLineState;
  // Each pass must consume something, or the loop ends: a handler that
  // reads nothing is not called forever.
  while (!L.FLineHold && !KeepsForReadLine()) {
    if (L.FLineMode && !L.FLineEnd.empty()) {
      // Complete lines already held are handed out at once; an unterminated
      // rest waits for more bytes.
      DropStaleLineData();
      if (L.FLineBufferCount > 0) DeliverBufferedLines(0);
      break;
    }
    if (L.FLineBufferCount <= 0) break;
    const int32_t Before = L.FLineBufferCount;
    if (!TriggerDataAvailable(0)) {
      // Nobody takes raw data: the held bytes are discarded.
      ConsumeLineBuffer(L.FLineBufferCount);
      break;
    }
    if (L.FLineMode && !L.FLineEnd.empty()) continue;
    if (L.FLineBufferCount >= Before) break;
  }
}

void TCustomLineWSocket::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg == WM_TRIGGER_DATA_AVAILABLE) {
    try {
      WMTriggerDataAvailable(MsgRec);
    } catch (Exception& E) {
      HandleBackGroundException(E);
    }
    MsgRec.Result = 0;
    return;
  }
  TCustomSocksWSocket::WndProc(MsgRec);
}

// ---------------------------------------------------------------- close

void TCustomLineWSocket::TriggerSessionClosed(uint16_t Error) {
  if (!FLineState) {
    TCustomSocksWSocket::TriggerSessionClosed(Error);
    return;
  }
  TLineModeState& L = *FLineState;
  L.FLineArrived = true;  // a waiting synchronous read wakes up
  if (L.FLineBuffer) {
    DropStaleLineData();
    // What a synchronous read holds back, or keeps for the next one, stays
    // readable by ReadLine after the close.
    if (!L.FLineHold && !KeepsForReadLine()) {
      if (L.FLineMode && L.FLineBufferCount > 0) {
        // The unterminated rest becomes a last line without line end.
        L.FReadyLineLength = L.FLineBufferCount;
        // A handler that leaves it unread keeps it, for a read after the
        // close, rather than being called for it without end.
        if (!OfferReadyLine()) {
          TCustomSocksWSocket::TriggerSessionClosed(Error);
          return;
        }
      }
      if (!L.FLineHold || L.FLineBufferCount == 0) FreeLineBuffer();
    }
  }
  TCustomSocksWSocket::TriggerSessionClosed(Error);
}

// Bytes the connection that has ended left in the buffer (a new connection
// makes them stale).
bool TCustomLineWSocket::HoldsBytesOfEndedConnection() const {
  const TLineModeState* L = FLineState.get();
  return L && L->FLineBuffer && L->FLineBufferCount > 0 && FState != wsConnected &&
         (FSocketHandle == INVALID_SOCKET || FSocketHandle == L->FLineBufferSocket);
}

}  // namespace brelvik
