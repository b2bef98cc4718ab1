// The engine access of a client part (see Pop3ClientPart.h). The part is a
// friend of the engine: it arms and completes requests exactly as ExecAsync
// and NextExecAsync do for the client's own commands.
#include "Pop3ClientPart.h"

#include <utility>

#include "Pop3Internal.h"

namespace brelvik {

// Learns of the client's destruction through the framework's free
// notification, so the client needs no list of its parts.
class TPop3ClientPart::TWatch : public TComponent {
 public:
  explicit TWatch(TPop3ClientPart& Part) : TComponent(nullptr), FPart(Part) {}

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FPart.FClient) {
      FPart.FClient = nullptr;
      FPart.ClientDestroyed();
    }
  }

 private:
  TPop3ClientPart& FPart;
};

// The engine's FNext while a part's request runs; its type and generation
// show whose request the engine is reading.
struct TPop3ClientPart::TLineHandler {
  TPop3ClientPart* Part;
  uint32_t Generation;
  void operator()() const {
    if (Part->FOnLine) {
      TPop3NextProc OnLine = Part->FOnLine;  // the handler may start the next request
      OnLine();
    }
  }
};

TPop3ClientPart::TPop3ClientPart(TCustomPop3Cli& Client) : FClient(&Client), FWatch(std::make_unique<TWatch>(*this)) {
  Client.FreeNotification(FWatch.get());
}

TPop3ClientPart::~TPop3ClientPart() {
  if (!FClient) return;
  if (RequestPending()) {
    // The server waits for an answer only this part could give.
    try {
      FClient->Abort();
    } catch (...) {
    }
  }
  FClient->RemoveFreeNotification(FWatch.get());
}

TCustomPop3Cli& TPop3ClientPart::Engine() const {
  if (!FClient) throw Pop3Exception("POP3 client gone");
  return *FClient;
}

bool TPop3ClientPart::RequestPending() const {
  if (!FClient || FClient->FCompleted) return false;
  const TLineHandler* H = FClient->FNext.target<TLineHandler>();
  return H && H->Part == this && H->Generation == FGeneration && FClient->FEngineState == pop3WaitingResponse;
}

void TPop3ClientPart::BeginRequest(TPop3Request RqType, TPop3NextProc OnLine) {
  TCustomPop3Cli& C = Engine();
  C.CheckReady();
  if (!C.FSessionOpen) throw Pop3Exception("POP3 component not connected");
  if (!C.FSequenceActive) C.FCurrentRequest = RqType;
  C.FCompleted = false;
  FOnLine = std::move(OnLine);
  C.FNext = TLineHandler{this, ++FGeneration};
  C.FReplyHandler = nullptr;
  C.StateChange(pop3WaitingResponse);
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

const std::string& TPop3ClientPart::ReplyLine() const { return Engine().FLastResponse; }

void TPop3ClientPart::EchoReply() { Engine().DisplayLastResponse(); }

void TPop3ClientPart::Show(const std::string& Text) { Engine().Display(Text); }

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

}  // namespace brelvik
