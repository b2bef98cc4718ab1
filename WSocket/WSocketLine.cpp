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
#include <vector>

#include "WSocket.h"

namespace brelvik {

namespace {

// Held bytes never reach this, whatever LineLimit says (0 included), so the
// 32-bit counts cannot overflow.
constexpr int32_t LineHeldCeiling = 0x3FFFFFFF;

int32_t EffectiveLineLimit(int32_t Limit) {
  return (Limit > 0 && Limit < LineHeldCeiling) ? Limit : LineHeldCeiling;
}

// First position at or after From where the line end starts within the
// Count bytes at Base, or -1. Every byte of the line end is compared, zero
// bytes included.
int32_t FindLineEnd(const char* Base, int32_t Count, int32_t From, const std::string& End) {
  const int32_t EndLen = int32_t(End.size());
  const char* const E = End.data();
  int32_t I = std::max(From, 0);
  while (I + EndLen <= Count) {
    const char* P = static_cast<const char*>(std::memchr(Base + I, E[0], size_t(Count - EndLen - I + 1)));
    if (!P) return -1;
    I = int32_t(P - Base);
    int32_t K = 1;
    while (K < EndLen && Base[I + K] == E[K]) ++K;
    if (K == EndLen) return I;
    ++I;
  }
  return -1;
}

}  // namespace

TCustomLineWSocket::TCustomLineWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {
  FLineEnd = "\r\n";
  FLineMode = false;
}

TCustomLineWSocket::~TCustomLineWSocket() {
  // The base destructor may still close the socket and so reach
  // TriggerSessionClosed; by then this layer is gone, so free here.
  std::free(FLineBuffer);
  FLineBuffer = nullptr;
  FLineBufferSize = 0;
  FLineBufferCount = 0;
  FLineBufferStart = 0;
  FReadyLineLength = 0;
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
  std::free(FLineBuffer);
  FLineBuffer = nullptr;
  FLineBufferSize = 0;
  FLineBufferCount = 0;
  FLineBufferStart = 0;
  // A line left half read must not point into the freed block.
  FReadyLineLength = 0;
  FLineRescan = false;
}

// Bytes held from an earlier connection (closed without an OnSessionClosed
// handler, so nobody took them) are dropped rather than put in front of the
// next connection's data.
// Without a socket (after a close) the bytes are left for whoever asks for
// them now, as a synchronous read that times out does.
void TCustomLineWSocket::DropStaleLineData() {
  if (FLineBufferCount > 0 && FSocketHandle != INVALID_SOCKET && FLineBufferSocket != FSocketHandle)
    EmptyLineBuffer();
}

// Forgets every held byte; the block stays for the next ones.
void TCustomLineWSocket::EmptyLineBuffer() {
  FLineBufferCount = 0;
  FLineBufferStart = 0;
  FReadyLineLength = 0;
  FLineRescan = false;
  if (FLineBuffer) FLineBuffer[0] = 0;
}

std::string TCustomLineWSocket::TakeHeldBytes() {
  std::string Held;
  if (FLineBuffer && FLineBufferCount > 0) Held.assign(FLineBuffer + FLineBufferStart, size_t(FLineBufferCount));
  EmptyLineBuffer();
  return Held;
}

// Removes Count bytes from the front of the held bytes.
inline void TCustomLineWSocket::ConsumeLineBuffer(int32_t Count) {
  if (Count <= 0 || !FLineBuffer) return;
  Count = std::min(Count, FLineBufferCount);
  FLineBufferStart += Count;
  FLineBufferCount -= Count;
  FReadyLineLength = std::max(0, FReadyLineLength - Count);
  if (FLineBufferCount == 0) {
    FLineBufferStart = 0;
    FLineBuffer[0] = 0;
  }
}

// Serves a read from the held bytes: the ready line in line mode, all held
// bytes outside it. A peek leaves them in place.
inline int32_t TCustomLineWSocket::TakeFromLineBuffer(void* Buffer, int32_t BufferSize, int32_t Flags) {
  const int32_t Avail = FLineMode && FReadyLineLength > 0 ? std::min(FReadyLineLength, FLineBufferCount)
                                                          : FLineBufferCount;
  const int32_t N = std::min(Avail, std::max(BufferSize, 0));
  if (N > 0) std::memcpy(Buffer, FLineBuffer + FLineBufferStart, size_t(N));
  if ((Flags & MSG_PEEK) == 0) ConsumeLineBuffer(N);
  return N;
}

// ---------------------------------------------------------------- receive primitives

int32_t TCustomLineWSocket::GetRcvdCount() {
  if (FLineMode && FReadyLineLength > 0 && FLineBuffer) return std::min(FReadyLineLength, FLineBufferCount);
  if (FLineMode && !FLineEnd.empty()) return 0;
  // Outside line mode (an empty LineEnd is that too) the held bytes are what
  // the next read returns, so they are what is waiting.
  DropStaleLineData();
  if (FLineBufferCount > 0 && FLineBuffer) return FLineBufferCount;
  return TCustomSocksWSocket::GetRcvdCount();
}

int32_t TCustomLineWSocket::DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) {
  if (FLineMode && FReadyLineLength > 0 && FLineBuffer) return TakeFromLineBuffer(Buffer, BufferSize, Flags);
  if (!FLineMode || FLineEnd.empty()) {
    DropStaleLineData();
    if (FLineBufferCount > 0 && FLineBuffer) return TakeFromLineBuffer(Buffer, BufferSize, Flags);
  }
  // In line mode with no line ready this is the line assembly's own read.
  return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
}

// ---------------------------------------------------------------- mode

void TCustomLineWSocket::SetLineMode(bool Value) {
  if (FLineMode == Value) return;
  FLineMode = Value;
  // Offer what is held again under the new mode once the current handler
  // has returned.
  if (FLineBufferCount > 0 || FReadyLineLength > 0)
    PostMessageA(FHiddenWindow, WM_TRIGGER_DATA_AVAILABLE, 0, 0);
}

void TCustomLineWSocket::TriggerLineTooLong() {
  if (OnLineTooLong) OnLineTooLong(this);
}

// ---------------------------------------------------------------- line assembly

bool TCustomLineWSocket::TriggerDataAvailable(uint16_t Error) {
  // A synchronous read has taken its line: leave everything else where it
  // is. The receive loop ends on the would-block mark instead of asking
  // again; reception resumes when the read returns.
  if (FLineHold) {
    FLastError = WSAEWOULDBLOCK;
    return true;
  }
  if (!FLineMode || FLineEnd.empty()) return TCustomSocksWSocket::TriggerDataAvailable(Error);

  DropStaleLineData();
  int32_t Avail = TCustomSocksWSocket::GetRcvdCount();
  if (Avail <= 0) return true;

  // One read never takes more than the limit leaves room for, so a huge
  // burst is handled in pieces and the buffer stays bounded.
  const int32_t Limit = EffectiveLineLimit(FLineLimit);
  const int32_t Room = FLineBufferCount < Limit ? Limit - FLineBufferCount : Limit;
  Avail = std::min(Avail, Room);
  if (int64_t(FLineBufferCount) + Avail + 1 > INT32_MAX) {
    // Only a handler that never lets its line go gets here: stop reading.
    Avail = INT32_MAX - 1 - FLineBufferCount;
    if (Avail <= 0) {
      FLastError = WSAENOBUFS;
      return true;
    }
  }

  // Move what is held to the front, then grow to exactly what this read
  // needs; the block never shrinks while the connection lasts.
  if (FLineBuffer && FLineBufferStart > 0) {
    std::memmove(FLineBuffer, FLineBuffer + FLineBufferStart, size_t(FLineBufferCount) + 1);
    FLineBufferStart = 0;
  }
  const int32_t Need = FLineBufferCount + Avail + 1;
  if (Need > FLineBufferSize) {
    char* Grown = static_cast<char*>(std::realloc(FLineBuffer, size_t(Need)));
    if (!Grown) throw std::bad_alloc();
    FLineBuffer = Grown;
    FLineBufferSize = Need;
  }

  int32_t N;
  if (FReadyLineLength > 0) {
    // A line is being handed out (a handler pumping messages before it has
    // read it all): read past the line layer's own serving of that line.
    N = TCustomSocksWSocket::DoRecv(FLineBuffer + FLineBufferCount, Avail, 0);
    if (N < 0) FLastError = WSocket_WSAGetLastError();
    else FReadCount += N;
  } else {
    N = Receive(FLineBuffer + FLineBufferCount, Avail);
  }
  if (N <= 0) return true;
  FLineBufferSocket = FSocketHandle;
  FLineBuffer[FLineBufferCount + N] = 0;

  if (FLineEdit) {
    EditLine(N);
  } else if (FLineEcho) {
    Send(FLineBuffer + FLineBufferCount, N);
  }

  // Starting a little before the new bytes finds a line end split between
  // two reads; held bytes not searched yet are searched from the front.
  const int32_t EndLen = int32_t(FLineEnd.size());
  const int32_t Start = FLineRescan ? 0 : std::max(0, FLineBufferCount - EndLen);
  FLineBufferCount += N;

  if (FReadyLineLength > 0) {
    // The new bytes wait until the line in hand has been read.
    FLineRescan = true;
    return true;
  }
  DeliverBufferedLines(Start);
  return true;
}

void TCustomLineWSocket::DeliverBufferedLines(int32_t Start) {
  while (FLineMode && !FLineHold && FLineBuffer && !FLineEnd.empty()) {
    if (FReadyLineLength <= 0) {
      const int32_t Found = FindLineEnd(FLineBuffer + FLineBufferStart, FLineBufferCount, Start, FLineEnd);
      if (Found >= 0) {
        FReadyLineLength = Found + int32_t(FLineEnd.size());
      } else {
        FLineRescan = false;
        if (FLineBufferCount < EffectiveLineLimit(FLineLimit)) return;
        // Too much without a line end: say so, then hand the bytes out as
        // a line of their own, so nothing is lost and memory stays bounded.
        TriggerLineTooLong();
        if (!FLineMode || FLineHold || !FLineBuffer || FLineBufferCount <= 0 || FReadyLineLength > 0)
          continue;
        FReadyLineLength = FLineBufferCount;
      }
      FLineArrived = true;
    }

    // What follows this line has not been searched yet (a handler may pump
    // messages and so bring in more bytes before this loop goes on).
    FLineRescan = true;
    while (FLineMode && !FLineHold && FReadyLineLength > 0) {
      // No handler: the line is dropped.
      if (!TCustomSocksWSocket::TriggerDataAvailable(0)) ConsumeLineBuffer(FReadyLineLength);
    }
    // A handler that switched line mode off before reading the whole line
    // leaves its unread rest first in the buffer, directly followed by the
    // bytes after the line: the layout the raw reads expect.
    if (FLineBuffer) FLineBuffer[FLineBufferStart + FLineBufferCount] = 0;
    Start = 0;
  }
}

// Backspace and tab editing of the Len bytes just placed after the held
// ones (which start at the front of the buffer at this point).
void TCustomLineWSocket::EditLine(int32_t& Len) {
  if (FLineBufferStart > 0) {
    std::memmove(FLineBuffer, FLineBuffer + FLineBufferStart, size_t(FLineBufferCount + Len) + 1);
    FLineBufferStart = 0;
  }
  // A backspace never reaches below the start of the buffer, nor into a
  // line that is being handed out.
  const int32_t Floor = std::max(FReadyLineLength, 0);
  int32_t Src = FLineBufferCount;
  int32_t Dst = Src;
  int32_t Low = Src;
  const int32_t End = FLineBufferCount + Len;
  std::vector<char> Work;  // freed on every path, exceptions from Send included
  bool Editing = false;

  auto StartEditing = [&] {
    if (Editing) return;
    Editing = true;
    Work.resize(size_t((FLineBufferCount + Len + 256) / 256) * 256);
    std::memcpy(Work.data(), FLineBuffer, size_t(Src));
  };
  auto Put = [&](char C) {
    if (size_t(Dst) >= Work.size()) Work.resize(Work.size() + 256);
    Work[size_t(Dst)] = C;
  };

  while (Src < End) {
    const char B = FLineBuffer[Src];
    if (B == '\b') {
      if (FLineEcho && Dst > Floor) SendStr(std::string("\b \b", 3));
      StartEditing();
      if (Dst > Floor) {
        --Dst;
        if (Dst < Low) Low = Dst;
      }
      ++Src;
    } else if (B == '\t') {
      StartEditing();
      do {
        if (FLineEcho) SendStr(" ");
        Put(' ');
        ++Dst;
      } while (Dst % 8 != 0);
      ++Src;
    } else {
      if (FLineEcho) Send(&B, 1);
      if (Editing) Put(B);
      ++Src;
      ++Dst;
    }
  }

  if (!Editing) return;
  if (FLineBufferSize <= Dst) {
    char* Grown = static_cast<char*>(std::realloc(FLineBuffer, size_t(Dst) + 1));
    if (!Grown) throw std::bad_alloc();
    FLineBuffer = Grown;
    FLineBufferSize = Dst + 1;
  }
  std::memcpy(FLineBuffer, Work.data(), size_t(Dst));
  FLineBuffer[Dst] = 0;
  FLineBufferCount = Low;
  Len = Dst - Low;
}

// ---------------------------------------------------------------- re-delivery (message 1044)

// Bytes left in Winsock while a synchronous read held its line had their
// read notification spent: read them now so nothing waits for one that
// will not come.
void TCustomLineWSocket::ResumeReception() {
  if (FLineHold || FPauseActive || FSocketHandle == INVALID_SOCKET || FState != wsConnected) return;
  uint32_t Waiting = 0;
  if (WSocket_ioctlsocket(FSocketHandle, long(FIONREAD), &Waiting) != 0 || Waiting == 0) return;
  ASyncReceive(0);
}

// wParam 1: posted when a synchronous read that held reception back
// returns, so reading resumes too; wParam 0: posted by a mode change.
void TCustomLineWSocket::WMTriggerDataAvailable(TMessage& msg) {
  // Each pass must consume something, or the loop ends: a handler that
  // reads nothing is not called forever.
  for (;;) {
    if (FLineHold) return;
    if (FLineMode && !FLineEnd.empty()) {
      // Complete lines already held are handed out at once; an unterminated
      // rest waits for more bytes.
      DropStaleLineData();
      if (FLineBufferCount > 0) DeliverBufferedLines(0);
      break;
    }
    if (FLineBufferCount <= 0) break;
    const int32_t Before = FLineBufferCount;
    if (!TriggerDataAvailable(0)) {
      // Nobody takes raw data: the held bytes are discarded.
      ConsumeLineBuffer(FLineBufferCount);
      break;
    }
    if (FLineMode && !FLineEnd.empty()) continue;
    if (FLineBufferCount >= Before) break;
  }
  if (msg.WParam == 1) ResumeReception();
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
  FLineArrived = true;  // a waiting synchronous read wakes up
  if (FLineBuffer) {
    DropStaleLineData();
    if (FLineMode && FLineBufferCount > 0) {
      // The unterminated rest becomes a last line without line end.
      FReadyLineLength = FLineBufferCount;
      while (FLineMode && !FLineHold && FReadyLineLength > 0 && FLineBuffer) {
        if (!TCustomSocksWSocket::TriggerDataAvailable(0)) ConsumeLineBuffer(FReadyLineLength);
      }
    }
    FreeLineBuffer();
  }
  TCustomSocksWSocket::TriggerSessionClosed(Error);
}

}  // namespace brelvik
