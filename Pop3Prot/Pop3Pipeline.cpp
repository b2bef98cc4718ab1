// Capabilities and pipelined batches on top of the engine: the commands of a
// batch are written ahead, and the engine is armed for one reply after the
// other exactly as ExecAsync arms it for a single command.
#include "Pop3Pipeline.h"

#include <cctype>

#include "Pop3Internal.h"

namespace brelvik {

void TPipelinedPop3Cli::Capa() {
  FCapabilities.clear();
  ExecAsync(pop3Custom, "CAPA", FProtocolState, [this] {
    StartMultiLine(
        nullptr, [this](TObject*) { FCapabilities.push_back(FLastResponse); }, nullptr, nullptr);
  });
}

bool TPipelinedPop3Cli::HasCapability(const std::string& Name) const {
  for (const std::string& Line : FCapabilities) {
    const std::string Word = Line.substr(0, Line.find(' '));
    if (Word.size() != Name.size()) continue;
    bool Same = true;
    for (size_t i = 0; i < Word.size() && Same; ++i)
      Same = std::toupper(static_cast<unsigned char>(Word[i])) == std::toupper(static_cast<unsigned char>(Name[i]));
    if (Same) return true;
  }
  return false;
}

std::string TPipelinedPop3Cli::LineOf(const Command& C) {
  switch (C.Kind) {
    case pop3BatchRetr: return "RETR " + std::to_string(C.MsgNum);
    case pop3BatchTop: return "TOP " + std::to_string(C.MsgNum) + " " + std::to_string(C.Lines);
    case pop3BatchDele: return "DELE " + std::to_string(C.MsgNum);
  }
  return {};
}

void TPipelinedPop3Cli::QueueRetr(int32_t MsgNum) { Queue({pop3BatchRetr, MsgNum, 0}); }

void TPipelinedPop3Cli::QueueTop(int32_t MsgNum, int32_t Lines) {
  if (Lines < 0) throw Pop3Exception("Invalid MsgLines for TOP command");
  Queue({pop3BatchTop, MsgNum, Lines});
}

void TPipelinedPop3Cli::QueueDele(int32_t MsgNum) { Queue({pop3BatchDele, MsgNum, 0}); }

void TPipelinedPop3Cli::Queue(Command C) {
  FQueued.push_back(C);
  // Inside a running batch the command goes out at once if there is room;
  // when the engine is not waiting for a reply the batch is being armed.
  if (FBatchActive && !FInFlight.empty()) SendQueued();
}

void TPipelinedPop3Cli::StartBatch() {
  CheckReady();
  if (!FSessionOpen) throw Pop3Exception("POP3 component not connected");
  if (FProtocolState != pop3Transaction) {
    FErrorMessage = "-ERR batch commands invalid now";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  FCurrentRequest = pop3Custom;
  FCompleted = false;
  FBatchResult = 0;
  if (FQueued.empty()) {
    TPop3Cli::TriggerRequestDone(0);
    return;
  }
  FBatchActive = true;
  StateChange(pop3WaitingResponse);
  SendQueued();
  ArmReply(FInFlight.front());
}

void TPipelinedPop3Cli::SendQueued() {
  std::string Lines;
  while (!FQueued.empty() && int32_t(FInFlight.size()) < FPipelineDepth) {
    const Command C = FQueued.front();
    FQueued.pop_front();
    FInFlight.push_back(C);
    const std::string Line = LineOf(C);
    Display("> " + Line);
    Lines += Line + "\r\n";
  }
  // One write for the lot, so that they can share a segment.
  if (!Lines.empty()) FOwnedSocket->SendStr(Lines);
}

void TPipelinedPop3Cli::ArmReply(const Command& C) {
  FCompleted = false;
  FMsgNum = C.MsgNum;
  FPendingProtocolState = FProtocolState;
  if (C.Kind == pop3BatchDele) FReplyHandler = nullptr;
  else FReplyHandler = [this] { RetrDone(); };
  FNext = [this] { NextExecAsync(); };
}

void TPipelinedPop3Cli::TriggerRequestDone(uint16_t Error) {
  if (!FBatchActive || FCompleted || FInFlight.empty()) {
    TPop3Cli::TriggerRequestDone(Error);
    return;
  }
  const Command Done = FInFlight.front();
  FInFlight.pop_front();
  if (Error != 0 && FBatchResult == 0) FBatchResult = Error;
  // The reply ended the connection's usefulness: closed, aborted, or its
  // framing lost. The rest of the batch cannot be answered.
  const bool Lost = Error == kPop3ConnectionLost || !FSessionOpen || FEngineState == pop3Abort;
  if (OnBatchReply) OnBatchReply(this, Done.Kind, Done.MsgNum, Error);
  if (!Lost && FSessionOpen) SendQueued();
  if (Lost || !FSessionOpen || FInFlight.empty()) {
    FQueued.clear();
    FInFlight.clear();
    FBatchActive = false;
    TPop3Cli::TriggerRequestDone(Lost ? Error : FBatchResult);
    return;
  }
  ArmReply(FInFlight.front());
}

}  // namespace brelvik
