// Synchronous waits on top of the event-driven socket: WaitUntilReady pumps
// the thread's messages until a flag is set, a time-out passes or the
// application ends; ReadLine reads one line in line mode with a time-out.
// All network work still happens in the event handlers the pump runs.

#include <algorithm>
#include <cstdint>
#include <string>

#include "WSocket.h"
#include "WSocketWait.h"
#include "detail/ScopeGuard.h"

namespace brelvik {

TCustomSyncWSocket::TCustomSyncWSocket(TComponent* AOwner) : TCustomLineWSocket(AOwner) {}

const TClassInfo& TCustomSyncWSocket::StaticClassInfo() {
  static const TClassInfo info("TCustomSyncWSocket", &TCustomLineWSocket::StaticClassInfo());
  return info;
}

int32_t TCustomSyncWSocket::Synchronize(TWSocketSyncNextProc Proc, bool& Done) {
  Done = false;
  if (Proc) Proc();
  return WaitUntilReady(Done);
}

int32_t TCustomSyncWSocket::WaitUntilReady(bool& Done) {
  TLineModeState& L = LineState();
  const TWaitDeadline Deadline(L.FWaitTimeout);
  L.FWaitDeadline = int32_t(Deadline.Tick());
  auto Ending = [this] { return Application.Terminated() || FQuitSeen; };
  for (;;) {
    if (Done) return 0;
    if (Deadline.Expired()) return WSA_WAIT_TIMEOUT_RESULT;
    if (Ending()) return WSA_WAIT_TIMEOUT_RESULT;
    MessagePump();
    // Nothing more to dispatch: sleep until the next message or the deadline.
    if (!Done && !Ending()) Deadline.SleepUntilMessage();
  }
}

void TCustomSyncWSocket::InternalDataAvailable(TObject*, uint16_t) {
  TLineModeState& L = LineState();
  if (!L.FReadLineTarget || L.FLineHold) return;
  std::string& Line = *L.FReadLineTarget;
  int32_t Len = L.FReadyLineLength;
  const bool IsLine = Len > 0;
  // With an empty LineEnd line mode has no lines to give: whatever arrived
  // is the result, rather than a handler that never reads.
  if (!IsLine) Len = GetRcvdCount();
  if (Len <= 0) {
    Line.clear();
    return;
  }
  Line.resize(size_t(Len));
  const int32_t Got = Receive(Line.data(), Len);
  if (Got > 0) Line.resize(size_t(Got));
  else Line.clear();
  // The line is taken: further lines stay held for the next read instead of
  // overwriting this one.
  if (Got > 0 && L.FReadyLineLength <= 0) {
    L.FLineArrived = true;
    L.FLineHold = true;
  }
}

void TCustomSyncWSocket::ReadLine(int32_t WaitTime, std::string& Line) {
  Line.clear();
  // Lines received before the connection ended are still read, in order,
  // the unterminated rest last; then the connection is reported gone.
  const bool Connected = FState == wsConnected;
  if (!Connected && !HoldsBytesOfEndedConnection()) {
    RaiseException("ReadLine failed: not connected");
    return;
  }
  TLineModeState& L = LineState();
  // 0: a minute; above 0: seconds; below 0: milliseconds. Clamped to what
  // the 32-bit tick arithmetic can wait for.
  int64_t Ms;
  if (WaitTime == 0) Ms = 60000;
  else if (WaitTime > 0) Ms = int64_t(WaitTime) * 1000;
  else Ms = -int64_t(WaitTime);
  L.FWaitTimeout = int32_t(std::min<int64_t>(Ms, INT32_MAX));

  L.FLineArrived = false;
  L.FLineHold = false;

  // Put back, also when an exception passes: the application's mode, and
  // the reader and target of an enclosing ReadLine.
  const auto restore =
      detail::OnScopeExit([this, &L, Reader = L.FLineReader, Mode = L.FLineMode, Target = L.FReadLineTarget]() mutable {
        L.FLineReader = std::move(Reader);
        L.FLineMode = Mode;
        L.FReadLineTarget = Target;
        const bool WasHeld = L.FLineHold;
        L.FLineHold = false;
        // Lines held back while this read had its own, and bytes left in
        // Winsock meanwhile, are offered again under the restored mode.
        if (WasHeld) PostMessageA(FHiddenWindow, WM_TRIGGER_DATA_AVAILABLE, 1, 0);
      });

  // The lines go to InternalDataAvailable instead of the application's
  // OnDataAvailable, which is not called meanwhile.
  L.FReadLineTarget = &Line;
  L.FLineReader = [this] { InternalDataAvailable(this, 0); };
  L.FLineMode = true;
  if (Connected) L.FReadLineSocket = FSocketHandle;

  // A line already complete in the buffer (kept from an earlier read) is
  // taken at once, and the wait then ends before pumping. After the close
  // the rest without a line end is the last line.
  auto TakeHeldLine = [this, &L, Connected, &Line] {
    if (L.FLineBufferCount > 0) {
      DropStaleLineData();
      DeliverBufferedLines(0);
    }
    if (L.FLineArrived) return;
    if (Connected) {
      ResumeReception();
    } else {
      Line = TakeHeldBytes();
      L.FLineArrived = true;
    }
  };
  if (Synchronize(TakeHeldLine, L.FLineArrived) == WSA_WAIT_TIMEOUT_RESULT && L.FLineBufferCount > 0 && L.FLineBuffer &&
      !L.FLineHold) {
    Line = TakeHeldBytes();
  }
  // The connection ended while this read waited and left nothing for it:
  // that is the end of the stream, reported as such rather than returned as
  // an empty line the peer never sent.
  if (Line.empty() && FState != wsConnected) RaiseException("ReadLine failed: not connected");
}

}  // namespace brelvik
