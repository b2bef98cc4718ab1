// The engine access of a client part (see Pop3ClientPart.h). The part is a
// friend of the engine: it arms and completes requests exactly as ExecAsync
// and NextExecAsync do for the client's own commands.
#include "Pop3ClientPart.h"

#include <algorithm>
#include <utility>

#include "Pop3Internal.h"
#include "Pop3Sync.h"
#include "Pop3Wait.h"

namespace brelvik {

// The engine's FNext while a part reads the reply lines itself; its type
// shows whose handler the engine holds.
struct TPop3ClientPart::TLineHandler {
  TPop3ClientPart* Part;
  void operator()() const {
    if (Part->FOnLine) {
      TPop3NextProc OnLine = Part->FOnLine;  // the handler may start the next request
      OnLine();
    }
  }
};

TPop3ClientPart::TPop3ClientPart(TCustomPop3Cli& Client) : FClient(&Client) { Client.FOwn.FParts.push_back(this); }

TPop3ClientPart::~TPop3ClientPart() {
  if (!FClient) return;
  const bool Pending = RequestPending();
  if (Pending) {
    // The server waits for an answer only this part could give.
    try {
      FClient->Abort();
    } catch (...) {
    }
  }
  if (!FClient) return;  // the abort's handlers may have destroyed the client
  // No handler of this part stays behind in the engine.
  TCustomPop3Cli& C = *FClient;
  if (const TLineHandler* H = C.FNext.target<TLineHandler>(); H && H->Part == this) C.FNext = nullptr;
  if (Pending) {
    C.FReplyHandler = nullptr;
    C.FBodyLineEvent = nullptr;
    C.FBodyEndEvent = nullptr;
    C.FBodyLineParser = nullptr;
  }
  std::vector<TPop3ClientPart*>& Parts = C.FOwn.FParts;
  Parts.erase(std::remove(Parts.begin(), Parts.end(), this), Parts.end());
  if (C.FOwn.FRequestOwner == this) C.FOwn.FRequestOwner = nullptr;
}

void TPop3ClientPart::Detached() {
  FClient = nullptr;
  FOnLine = nullptr;
  ClientDestroyed();
}

TCustomPop3Cli& TPop3ClientPart::Engine() const {
  if (!FClient) throw Pop3Exception("POP3 client gone");
  return *FClient;
}

bool TPop3ClientPart::RequestPending() const {
  return FClient && FClient->FOwn.FRequestOwner == this && !FClient->FCompleted;
}

void TPop3ClientPart::CheckCanStart() const {
  TCustomPop3Cli& C = Engine();
  C.CheckReady();
  if (!C.FSessionOpen) throw Pop3Exception("POP3 component not connected");
}

bool TPop3ClientPart::SessionOpen() const { return FClient && FClient->FSessionOpen; }

void TPop3ClientPart::BeginRequest(TPop3Request RqType, TPop3NextProc OnLine) {
  TCustomPop3Cli& C = Engine();
  CheckCanStart();
  if (!C.FSequenceActive) C.FCurrentRequest = RqType;
  C.FCompleted = false;
  C.FOwn.FRequestOwner = this;
  FOnLine = std::move(OnLine);
  C.FNext = TLineHandler{this};
  C.FReplyHandler = nullptr;
  C.StateChange(pop3WaitingResponse);
}

void TPop3ClientPart::BeginCommand(TPop3Request RqType, const std::string& Line, TPop3NextProc OnPositive) {
  TCustomPop3Cli& C = Engine();
  // ExecAsync's own checks first, so that a refusal leaves everything as it
  // was; the owner is known before the command goes out.
  CheckCanStart();
  FOnLine = nullptr;
  C.FOwn.FRequestOwner = this;
  C.ExecAsync(RqType, Line, C.FProtocolState, std::move(OnPositive));
}

void TPop3ClientPart::ReadListing(TNotifyEvent OnLine) {
  Engine().StartMultiLine(nullptr, std::move(OnLine), nullptr, nullptr);
}

void TPop3ClientPart::ExpectReply(bool MessageText) {
  TCustomPop3Cli& C = Engine();
  C.FCompleted = false;
  C.FPendingProtocolState = C.FProtocolState;
  if (MessageText) C.FReplyHandler = [&C] { C.RetrDone(); };
  else C.FReplyHandler = nullptr;
  C.FNext = [&C] { C.NextExecAsync(); };
}

void TPop3ClientPart::SendLine(const std::string& Line, const std::string& Echo, bool Secret) {
  TCustomPop3Cli& C = Engine();
  C.Display("> " + Echo);
  if (!C.FOwnedSocket) return;
  if (!Secret) {
    C.FOwnedSocket->SendStr(Line + "\r\n");
    return;
  }
  // One send, so that the line is never split in the queue's view; the
  // copy is wiped here, the socket wipes its own.
  std::string Out;
  Out.reserve(Line.size() + 2);
  Out.append(Line).append("\r\n");
  C.FOwnedSocket->SendSecret(Out.data(), int32_t(Out.size()));
  WipeText(Out);
}

void TPop3ClientPart::SendLines(const std::vector<std::string>& Lines) {
  TCustomPop3Cli& C = Engine();
  std::string Out;
  for (const std::string& Line : Lines) {
    C.Display("> " + Line);
    Out.append(Line).append("\r\n");
  }
  // One write for the lot, so that they can share a segment.
  if (!Out.empty() && C.FOwnedSocket) C.FOwnedSocket->SendStr(Out);
}

const std::string& TPop3ClientPart::ReplyLine() const { return Engine().FLastResponse; }

void TPop3ClientPart::EchoReply() { Engine().DisplayLastResponse(); }

int32_t TPop3ClientPart::UnreadBytes() const { return Engine().FRxCount; }

void TPop3ClientPart::Show(const std::string& Text) { Engine().Display(Text); }

void TPop3ClientPart::ReportFailure(int32_t Outcome, const std::string& Text) {
  TCustomPop3Cli& C = Engine();
  C.FLastResponse = Text;
  C.FReplyVerdict = kPop3NegativeReply;
  C.FOutcome = Outcome;
  C.ClearErrorMessage();
  C.SetErrorMessage();
}

void TPop3ClientPart::SetReplyText(const std::string& Text) { Engine().FLastResponse = Text; }

void TPop3ClientPart::CompleteAtOnce(TPop3Request RqType, int32_t Outcome) {
  TCustomPop3Cli& C = Engine();
  if (!C.FSequenceActive) C.FCurrentRequest = RqType;
  C.FCompleted = false;
  C.FOutcome = Outcome;
  C.TriggerRequestDone(uint16_t(Outcome));
}

void TPop3ClientPart::EndRequest(uint16_t Error) {
  FOnLine = nullptr;
  Engine().TriggerRequestDone(Error);
}

void TPop3ClientPart::CompleteRequest(int32_t Outcome, TPop3ProtocolState NewState, const std::string& Text) {
  TCustomPop3Cli& C = Engine();
  FOnLine = nullptr;
  C.FNext = nullptr;
  C.FOutcome = Outcome;
  C.FReplyVerdict = Outcome == 0 ? 0 : kPop3NegativeReply;
  if (Outcome == 0) {
    C.FProtocolState = NewState;
  } else {
    if (!Text.empty() && C.FErrorMessage.empty()) C.FErrorMessage = Text;
    C.SetErrorMessage();
  }
  C.TriggerRequestDone(uint16_t(Outcome));
}

void TPop3ClientPart::CloseConnection() {
  if (FClient && FClient->FOwnedSocket) FClient->FOwnedSocket->Close();
}

TPop3ProtocolState TPop3ClientPart::SessionState() const { return Engine().FProtocolState; }

void TPop3ClientPart::ClearErrorText() { Engine().ClearErrorMessage(); }

void TPop3ClientPart::Refuse(const std::string& Text) {
  TCustomPop3Cli& C = Engine();
  C.FErrorMessage = Text;
  C.Display(Text);
  throw Pop3Exception(Text);
}

bool TPop3ClientPart::WaitFor(const TPop3NextProc& Starter) {
  TCustomPop3Cli* C = FClient;
  if (!C) return false;
  if (auto* Sync = dynamic_cast<TSyncPop3Cli*>(C)) return Sync->Synchronize(Starter);
  return Pop3Synchronize(*C, Starter).Succeeded;
}

}  // namespace brelvik
