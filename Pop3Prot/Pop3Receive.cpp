// The receive side: bytes from the socket go into the fixed 4096-byte
// buffer, are cut into lines at CR LF and handed to the pending request.
//
// Lines are found by length, not by the 0 after the held bytes, so a 0 byte
// in the data is passed on like any other. A line that does not fit the
// buffer is moved out into FLongLine piece by piece and delivered whole,
// up to LineLimit (past it, a message text line may be handed on in
// pieces instead: SplitLongLines); a normal line never leaves the fixed
// buffer.
#include <cstring>
#include <string>

#include "Pop3Client.h"
#include "Pop3Internal.h"

namespace brelvik {

namespace {

// Reads made in one data notification at most.
constexpr int kReadsPerNotification = 16;

// Spare room kept by FLongLine after a long line; more is given back.
constexpr size_t kLongLineKeep = 64 * 1024;

// The first CR LF in [From, End), or nullptr. A CR that is the last byte
// may still be followed by its LF in the next read.
const char* FindLineEnd(const char* From, const char* End) {
  while (From < End) {
    const char* Cr = static_cast<const char*>(std::memchr(From, '\r', size_t(End - From)));
    if (!Cr || Cr + 1 >= End) return nullptr;
    if (Cr[1] == '\n') return Cr;
    From = Cr + 1;
  }
  return nullptr;
}

}  // namespace

void TCustomPop3Cli::CompactRxBuffer() {
  if (FOwn.FRxStart == 0) return;
  std::memmove(FRxBuffer, FRxBuffer + FOwn.FRxStart, size_t(FRxCount) + 1);  // with the 0 after them
  FOwn.FRxStart = 0;
}

void TCustomPop3Cli::WSocketDataAvailable(TObject*, uint16_t Error) {
  // A read that filled the buffer is likely followed by more: read again
  // here (a few times at most, so other sockets get their turn) rather
  // than going back through the socket's notification for each 4 KiB.
  for (int Pass = 0; Pass < kReadsPerNotification; ++Pass) {
    if (!ReadAndCutLines(Error)) return;
  }
}

// One read and the lines it completes; true when the read filled all the
// room there was and the connection is still in use.
bool TCustomPop3Cli::ReadAndCutLines(uint16_t Error) {
  bool FilledRoom = false;
  if (!ReceiveIntoRxBuffer(FilledRoom)) return false;
  // Every pass re-reads the members: a handler may pump messages and run
  // this notification again, or close the connection.
  while (FRxCount > 0) {
    const char* Held = FRxBuffer + FOwn.FRxStart;
    const char* Eol = FindLineEnd(Held + FOwn.FRxScanned, Held + FRxCount);
    if (!Eol) {
      const TRxHeld Kept = HoldLineStart(Held);
      if (Kept == rxLineFailed) return false;
      if (Kept == rxWaitForMore) return FilledRoom && FSessionOpen;
      if (!DispatchLine(Error)) return false;  // rxPieceTaken
      continue;
    }
    if (!TakeCompleteLine(Held, int32_t(Eol - Held))) return false;
    if (!DispatchLine(Error)) return false;
  }
  return FilledRoom && FSessionOpen;
}

// Buffering: reads what fits after the held bytes; false when nothing came.
// FilledRoom: the read took all the room there was (more is likely waiting).
bool TCustomPop3Cli::ReceiveIntoRxBuffer(bool& FilledRoom) {
  CompactRxBuffer();
  // Never 0: a buffer filled without a line end is emptied into FLongLine.
  const int32_t Room = kRxBufferSize - FRxCount - 1;
  const int32_t Len = FOwnedSocket->Receive(FRxBuffer + FRxCount, Room);
  if (Len <= 0) return false;
  FRxCount += Len;
  FRxBuffer[FRxCount] = 0;
  FilledRoom = Len == Room;
  return true;
}

// Framing, the held bytes having no line end yet: the line's start is kept
// for the next read, handed on as a piece past the line limit (a message
// text line, when splitting), or fails the request.
TCustomPop3Cli::TRxHeld TCustomPop3Cli::HoldLineStart(const char* Held) {
  FOwn.FRxScanned = Held[FRxCount - 1] == '\r' ? FRxCount - 1 : FRxCount;
  if (FOwn.FLineLimit > 0 && int64_t(FOwn.FLongLine.size()) + FOwn.FRxScanned > FOwn.FLineLimit) {
    if (!SplittingLine()) {
      FailLongLine();
      return rxLineFailed;
    }
    // A message line past the limit goes on as a piece; a trailing CR
    // stays, so that CR LF is always found inside the buffer.
    TakePiece(Held, FOwn.FRxScanned);
    return rxPieceTaken;
  }
  if (FRxCount >= kRxBufferSize - 1) {
    // Full (FRxStart is 0 then): move the line's start out, keeping a
    // trailing CR so that CR LF is always found inside the buffer.
    FOwn.FLongLine.append(Held, size_t(FOwn.FRxScanned));
    std::memmove(FRxBuffer, Held + FOwn.FRxScanned, size_t(FRxCount - FOwn.FRxScanned) + 1);
    FRxCount -= FOwn.FRxScanned;
    FOwn.FRxScanned = 0;
  }
  return rxWaitForMore;
}

// Framing: the held line of LineLen bytes before its CR LF (after what went
// out into FLongLine) becomes FLastResponse and leaves the buffer; false
// when it is past the line limit (the request failed).
bool TCustomPop3Cli::TakeCompleteLine(const char* Held, int32_t LineLen) {
  // The end of a line that is being split is bounded like its pieces.
  if (FOwn.FLineLimit > 0 && int64_t(FOwn.FLongLine.size()) + LineLen > FOwn.FLineLimit && !SplittingLine()) {
    FailLongLine();
    return false;
  }
  if (FOwn.FLongLine.empty()) {
    // Into the capacity the previous lines left: no allocation.
    if (FLastResponse.capacity() >= size_t(LineLen)) {
      FLastResponse.resize(size_t(LineLen));
      std::memcpy(FLastResponse.data(), Held, size_t(LineLen));
    } else {
      FLastResponse.assign(Held, size_t(LineLen));
    }
  } else {
    FOwn.FLongLine.append(Held, size_t(LineLen));
    FLastResponse.swap(FOwn.FLongLine);
    FOwn.FLongLine.clear();
    if (FOwn.FLongLine.capacity() > kLongLineKeep) FOwn.FLongLine.shrink_to_fit();
  }
  FOwn.FLineContinues = false;
  // The line leaves the buffer before anyone sees it, so that a nested
  // notification never takes it a second time.
  FOwn.FRxStart += LineLen + 2;
  FRxCount -= LineLen + 2;
  FOwn.FRxScanned = 0;
  if (FRxCount == 0) {
    FOwn.FRxStart = 0;
    FRxBuffer[0] = 0;
  }
  return true;
}

// Only the lines of a message text are split, and only when asked for.
bool TCustomPop3Cli::SplittingLine() const {
  return FOwn.FSplitLongLines && FOwn.FMessageText && FEngineState == pop3WaitingResponse;
}

// The line's start so far (what went out into FLongLine and the first Len
// held bytes) becomes the piece in FLastResponse and leaves the buffer.
void TCustomPop3Cli::TakePiece(const char* Held, int32_t Len) {
  if (FOwn.FLongLine.empty()) {
    FLastResponse.assign(Held, size_t(Len));
  } else {
    // The two strings trade their storage piece after piece: no allocation.
    FOwn.FLongLine.append(Held, size_t(Len));
    FLastResponse.swap(FOwn.FLongLine);
    FOwn.FLongLine.clear();
  }
  FOwn.FLineContinues = true;
  FOwn.FRxStart += Len;
  FRxCount -= Len;
  FOwn.FRxScanned = 0;
  if (FRxCount == 0) {
    FOwn.FRxStart = 0;
    FRxBuffer[0] = 0;
  }
}

// Hands the line in FLastResponse to whoever waits for it; false when the
// notification must stop (a refused greeting closed the connection).
bool TCustomPop3Cli::DispatchLine(uint16_t Error) {
  TriggerResponse(FLastResponse);

  switch (FEngineState) {
    case pop3WaitingBanner: return TakeGreeting(Error);
    case pop3WaitingResponse: {
      if (!FNext) throw Pop3Exception("Program error: FNext is nil");
      // The line reader is a member function: nothing of FNext is in use
      // while it runs.
      if (FNext.target<TLineReader>()) {
        GetALine();
        break;
      }
      // A copy: the handler may replace FNext while it runs.
      TPop3NextProc Next = FNext;
      Next();
      break;
    }
    default: DisplayLastResponse(); break;
  }
  return true;
}

// The greeting in FLastResponse: a positive one opens the session (its APOP
// timestamp kept) and completes the connect request; a refusal closes the
// connection, whose close completes it. False after a refusal.
bool TCustomPop3Cli::TakeGreeting(uint16_t Error) {
  DisplayLastResponse();
  if (!OkResponse()) {
    SetErrorMessage();
    FOutcome = FReplyVerdict;
    // The close completes the connect request (WSocketSessionClosed).
    FOwnedSocket->Close();
    return false;
  }
  const size_t Lt = FLastResponse.find('<');
  if (Lt != std::string::npos) {
    const size_t Gt = FLastResponse.find('>', Lt);
    if (Gt != std::string::npos) FApopStamp = FLastResponse.substr(Lt, Gt - Lt + 1);
  }
  FProtocolState = pop3WaitingUser;
  StateChange(pop3Connected);
  TriggerSessionConnected(Error);
  TriggerRequestDone(0);
  return true;
}

// Past LineLimit the reply's framing is lost: the pending request fails and
// the connection is dropped, rather than cutting the line in two.
void TCustomPop3Cli::FailLongLine() {
  FOwn.FRxStart = 0;
  FRxCount = 0;
  FOwn.FRxScanned = 0;
  FRxBuffer[0] = 0;
  FOwn.FLongLine.clear();
  FOwn.FLongLine.shrink_to_fit();
  FOwn.FLineLimitExceeded = true;
  FErrorMessage = "-ERR Line too long: more than " + std::to_string(FOwn.FLineLimit) +
                  " bytes without a line end, connection closed";
  FLastResponse = FErrorMessage;
  FNext = nullptr;
  if (!FCompleted) {
    FReplyVerdict = kPop3NegativeReply;
    FOutcome = kPop3NegativeReply;
  }
  Display(FErrorMessage);
  // Nothing more goes out on this connection, a QUIT of a sequence included.
  FSessionOpen = false;
  TriggerRequestDone(kPop3NegativeReply);
  FOwnedSocket->Abort();
}

}  // namespace brelvik
