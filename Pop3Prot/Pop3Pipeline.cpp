// Capabilities and pipelined batches on top of the engine: the commands of a
// batch are written ahead, and the engine is armed for one reply after the
// other exactly as ExecAsync arms it for a single command; each reply's
// completion comes back to the part, which hands it on as OnBatchReply.
#include "Pop3Pipeline.h"

#include <netinet/tcp.h>

#include <cctype>

#include "WSocket.h"

namespace brelvik {

// ---------------------------------------------------------------- capabilities

void TPop3Pipeline::Capa() {
  FCapabilities.clear();
  BeginCommand(pop3Custom, "CAPA", [this] { ReadListing([this](TObject*) { FCapabilities.push_back(ReplyLine()); }); });
}

bool TPop3Pipeline::CapaSync() {
  return WaitFor([this] { Capa(); });
}

bool TPop3Pipeline::HasCapability(const std::string& Name) const {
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

// ---------------------------------------------------------------- batches

std::string TPop3Pipeline::LineOf(const Command& C) {
  switch (C.Kind) {
    case pop3BatchRetr: return "RETR " + std::to_string(C.MsgNum);
    case pop3BatchTop: return "TOP " + std::to_string(C.MsgNum) + " " + std::to_string(C.Lines);
    case pop3BatchDele: return "DELE " + std::to_string(C.MsgNum);
  }
  return {};
}

void TPop3Pipeline::QueueRetr(int32_t MsgNum, uint64_t ReplyBytes) { Queue({pop3BatchRetr, MsgNum, 0, ReplyBytes}); }

void TPop3Pipeline::QueueTop(int32_t MsgNum, int32_t Lines, uint64_t ReplyBytes) {
  if (Lines < 0) throw Pop3Exception("Invalid MsgLines for TOP command");
  Queue({pop3BatchTop, MsgNum, Lines, ReplyBytes});
}

void TPop3Pipeline::QueueDele(int32_t MsgNum) { Queue({pop3BatchDele, MsgNum, 0, 0}); }

void TPop3Pipeline::Queue(Command C) {
  FQueued.push_back(C);
  // Inside a running batch the command goes out with the next refill, or at
  // once if half the window is free; when the engine is not waiting for a
  // reply the batch is being armed.
  if (FBatchActive && !FInFlight.empty() && HalfAnswered()) SendQueued();
}

void TPop3Pipeline::StartBatch() {
  CheckCanStart();
  if (SessionState() != pop3Transaction) Refuse("-ERR batch commands invalid now");
  FBatchResult = 0;
  if (FQueued.empty()) {
    CompleteAtOnce(pop3Custom, 0);
    return;
  }
  BeginRequest(pop3Custom, nullptr);
  FBatchActive = true;
  FInFlightCommandBytes = 0;
  FInFlightReplyBytes = 0;
  ApplyNoDelay();
  SendQueued();
  ArmReply(FInFlight.front());
}

bool TPop3Pipeline::StartBatchSync() {
  return WaitFor([this] { StartBatch(); });
}

void TPop3Pipeline::ApplyNoDelay() {
  TWSocket* Socket = Engine().CtrlSocket();
  if (!FNoDelay || Socket == nullptr || Socket->HSocket() == INVALID_SOCKET) return;
  // A connection that refuses the option (not TCP) pipelines all the same.
  const int32_t On = 1;
  WSocket_setsockopt(Socket->HSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&On), int(sizeof On));
}

// The replies beyond the one being read: the front reply's own bytes are
// coming already, and one more command always stays behind it, so that the
// server goes on to the next message without waiting a round trip.
static uint64_t ReplyBytesAhead(uint64_t InFlight, uint64_t Front) { return InFlight - Front; }

bool TPop3Pipeline::HalfAnswered() const {
  if (FInFlight.empty()) return true;
  // Refilling only once half the window is free makes each refill one write
  // of many commands rather than one small segment per reply.
  if (int64_t(FInFlight.size()) * 2 > FPipelineDepth) return false;
  if (FCommandBytes != 0 && FInFlightCommandBytes * 2 > FCommandBytes) return false;
  if (FReplyBytes != 0 && ReplyBytesAhead(FInFlightReplyBytes, FInFlight.front().ReplyBytes) * 2 > FReplyBytes)
    return false;
  return true;
}

void TPop3Pipeline::SendQueued() {
  std::vector<std::string> Lines;
  while (!FQueued.empty() && int32_t(FInFlight.size()) < FPipelineDepth) {
    const Command& C = FQueued.front();
    std::string Line = LineOf(C);
    const uint64_t LineBytes = Line.size() + 2;
    if (!FInFlight.empty() && FCommandBytes != 0 && FInFlightCommandBytes + LineBytes > FCommandBytes) break;
    if (FInFlight.size() >= 2 && FReplyBytes != 0 &&
        ReplyBytesAhead(FInFlightReplyBytes, FInFlight.front().ReplyBytes) + C.ReplyBytes > FReplyBytes)
      break;
    FInFlightCommandBytes += LineBytes;
    FInFlightReplyBytes += C.ReplyBytes;
    FInFlight.push_back(C);
    FQueued.pop_front();
    Lines.push_back(std::move(Line));
  }
  SendLines(Lines);
}

void TPop3Pipeline::ArmReply(const Command& C) {
  Engine().SetMsgNum(C.MsgNum);
  ExpectReply(C.Kind != pop3BatchDele);
}

bool TPop3Pipeline::RequestCompleting(uint16_t Error) {
  if (!FBatchActive || !RequestPending() || FInFlight.empty()) return false;
  const Command Done = FInFlight.front();
  FInFlight.pop_front();
  FInFlightCommandBytes -= LineOf(Done).size() + 2;
  FInFlightReplyBytes -= Done.ReplyBytes;
  if (Error != 0 && FBatchResult == 0) FBatchResult = Error;
  // The reply ended the connection's usefulness: closed, aborted, or its
  // framing lost. The rest of the batch cannot be answered.
  const bool Lost = Error == kPop3ConnectionLost || !SessionOpen() || Engine().State() == pop3Abort;
  if (OnBatchReply) OnBatchReply(&Engine(), Done.Kind, Done.MsgNum, Error);
  if (!Lost && SessionOpen() && HalfAnswered()) SendQueued();
  if (Lost || !SessionOpen() || FInFlight.empty()) {
    FQueued.clear();
    FInFlight.clear();
    FBatchActive = false;
    EndRequest(Lost ? Error : FBatchResult);
    return true;
  }
  ArmReply(FInFlight.front());
  return true;
}

// ---------------------------------------------------------------- the client with the part built in

TPipelinedPop3Cli::TPipelinedPop3Cli(TComponent* AOwner) : TPop3Cli(AOwner), FPipeline(*this) {
  FPipeline.OnBatchReply = [this](TObject* Sender, TPop3BatchCommand Cmd, int32_t MsgNum, uint16_t Error) {
    if (OnBatchReply) OnBatchReply(Sender, Cmd, MsgNum, Error);
  };
}

TPipelinedPop3Cli::~TPipelinedPop3Cli() { DetachParts(); }

}  // namespace brelvik
