// The POP3 engine: life cycle, the command/response cycle, multi-line
// replies, completion and its delivery through the client's own window, and
// the handlers of the owned socket's connection events.
#include <string>
#include <utility>

#include "Pop3Client.h"
#include "Pop3ClientPart.h"
#include "Pop3Internal.h"
#include "detail/ScopeGuard.h"

namespace brelvik {

// ---------------------------------------------------------------- life cycle

TCustomPop3Cli::TCustomPop3Cli(TComponent* AOwner) : TComponent(AOwner) {
  // Completions posted by TriggerRequestDone arrive through this window. The callback captures
  // this, so the window must not outlive the client; the destructor releases it.
  FNotifyWindow = AllocateHWnd([this](TMessage& Msg) { WndProc(Msg); });
  // Created without an owner, so the destructor has to delete it.
  FOwnedSocket = new TWSocket(nullptr);
  FOwnedSocket->OnSessionClosed = [this](TObject* Sender, uint16_t Error) { WSocketSessionClosed(Sender, Error); };
  FProtocolState = pop3Disconnected;
  FEngineState = pop3Ready;
  FPort = "pop3";
}

TCustomPop3Cli::~TCustomPop3Cli() {
  DetachParts();
  if (FOwnedSocket) {
    // The socket's own close and cancel run during its destruction; they
    // must not call back into a client that is going away.
    FOwnedSocket->OnSessionClosed = nullptr;
    FOwnedSocket->OnDnsLookupDone = nullptr;
    FOwnedSocket->OnSessionConnected = nullptr;
    FOwnedSocket->OnDataAvailable = nullptr;
    delete FOwnedSocket;
    FOwnedSocket = nullptr;
  }
  DeallocateHWnd(FNotifyWindow);
  FNotifyWindow = 0;
}

void TCustomPop3Cli::DetachParts() noexcept {
  // Taken out first: a part told here may do anything but come back.
  std::vector<TPop3ClientPart*> Parts;
  Parts.swap(FOwn.FParts);
  FOwn.FRequestOwner = nullptr;
  for (TPop3ClientPart* P : Parts) P->Detached();
}

void TCustomPop3Cli::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // Forgetting a socket that is being removed keeps the destructor from deleting it a second time.
  if (Operation == opRemove && AComponent == FOwnedSocket) FOwnedSocket = nullptr;
}

// ---------------------------------------------------------------- window

void TCustomPop3Cli::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg == WM_POP3_REQUEST_DONE) WMPop3RequestDone(MsgRec);
  else MsgRec.Result = DefWindowProcA(FNotifyWindow, MsgRec.Msg, MsgRec.WParam, MsgRec.LParam);
}

// The error code travels in the low 16 bits of LParam, where TriggerRequestDone put it.
void TCustomPop3Cli::WMPop3RequestDone(TMessage& Msg) {
  // The kind is read now, not when the completion was posted.
  if (OnRequestDone) OnRequestDone(this, FCurrentRequest, uint16_t(Msg.LParam & 0xFFFF));
}

// ---------------------------------------------------------------- small operations

void TCustomPop3Cli::CheckReady() {
  // pop3InternalReady is accepted too, because TriggerRequestDone leaves the engine there between
  // the steps of a high-level request and the next step must be able to start.
  if (FEngineState != pop3Ready && FEngineState != pop3InternalReady) throw Pop3Exception("POP3 component not ready");
}

// The new state is stored before the event fires, so a handler reads the current value. Setting
// the same state again raises no event.
void TCustomPop3Cli::StateChange(TPop3State NewState) {
  if (FEngineState == NewState) return;
  FEngineState = NewState;
  TriggerStateChange();
}

// Only the first character decides: "+OK 2 320" is positive, while "-ERR" and an empty line are
// negative. The verdict is also stored, and NextExecAsync reports it as the error code.
bool TCustomPop3Cli::OkResponse() {
  const bool Positive = !FLastResponse.empty() && FLastResponse[0] == '+';
  FReplyVerdict = Positive ? 0 : kPop3NegativeReply;
  return Positive;
}

// The first error wins: a later failure does not replace a text already held until
// ClearErrorMessage empties it.
void TCustomPop3Cli::SetErrorMessage() {
  if (FErrorMessage.empty()) FErrorMessage = FLastResponse;
}

void TCustomPop3Cli::ClearErrorMessage() { FErrorMessage.clear(); }

void TCustomPop3Cli::Display(const std::string& Msg) {
  if (OnDisplay) OnDisplay(this, Msg);
}

void TCustomPop3Cli::DisplayLastResponse() {
  if (OnDisplay) TriggerDisplay("< " + FLastResponse);
}

void TCustomPop3Cli::TriggerDisplay(const std::string& Msg) {
  if (OnDisplay) OnDisplay(this, Msg);
}

void TCustomPop3Cli::TriggerResponse(const std::string& Msg) {
  if (OnResponse) OnResponse(this, Msg);
}

void TCustomPop3Cli::TriggerStateChange() {
  if (OnStateChange) OnStateChange(this);
}

void TCustomPop3Cli::TriggerSessionConnected(uint16_t Error) {
  if (OnSessionConnected) OnSessionConnected(this, Error);
}

void TCustomPop3Cli::TriggerSessionClosed(uint16_t Error) {
  if (OnSessionClosed) OnSessionClosed(this, Error);
}

// ---------------------------------------------------------------- commands

void TCustomPop3Cli::ExecAsync(TPop3Request RqType, const std::string& Cmd, TPop3ProtocolState NextState,
                               TPop3NextProc DoneAsync) {
  // Both checks come before any change below, so a refused command leaves the pending request's
  // fields alone.
  CheckReady();
  if (!FSessionOpen) throw Pop3Exception("POP3 component not connected");
  // Within a sequence the kind of the high-level request is kept, so its completion reports that
  // kind and not the kind of the last step.
  if (!FSequenceActive) FCurrentRequest = RqType;
  FCompleted = false;
  FNext = [this] { NextExecAsync(); };
  // FProtocolState itself moves only on a positive reply. After a rejected USER the session is
  // therefore not in pop3WaitingPass.
  FPendingProtocolState = NextState;
  FReplyHandler = std::move(DoneAsync);
  StateChange(pop3WaitingResponse);
  // This comes last because SendCommand runs the message loop, and whatever happens there must
  // find the reply handling already set up.
  SendCommand(Cmd);
}

void TCustomPop3Cli::StartTransaction(const std::string& OpCode, const std::string& Params, TPop3Request RqType,
                                      TPop3ProtocolState NextState, TPop3NextProc DoneTransaction) {
  if (FProtocolState != pop3Transaction) {
    FErrorMessage = "-ERR " + OpCode + " command invalid now";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  // "LIST" with "3" gives "LIST 3"; without parameters the bare word goes out, with no trailing
  // blank.
  const std::string Line = Params.empty() ? OpCode : OpCode + " " + Params;
  ExecAsync(RqType, Line, NextState, std::move(DoneTransaction));
}

void TCustomPop3Cli::SendCommand(const std::string& Cmd) {
  const bool Secret = Cmd.rfind("PASS ", 0) == 0 || Cmd.rfind("RPOP ", 0) == 0;
  if (OnDisplay) {
    // The password never reaches the echo: PASS and RPOP show the command
    // word and a fixed mask that does not tell the password's length.
    if (Secret) Display("> " + Cmd.substr(0, 5) + kPop3PasswordMask);
    else Display("> " + Cmd);
  }
  Application.ProcessMessages();
  if (!Secret) {
    FOwnedSocket->SendStr(Cmd + "\r\n");
    return;
  }
  // The line with its CR LF is overwritten once sent, and so are the send
  // links that may have held it (SendSecret), also when sending raises.
  std::string Wire;
  Wire.reserve(Cmd.size() + 2);
  Wire.append(Cmd).append("\r\n");
  const auto Wipe = detail::OnScopeExit([&Wire] { WipeBytes(Wire.data(), Wire.size()); });
  FOwnedSocket->SendSecret(Wire.data(), int32_t(Wire.size()));
}

void TCustomPop3Cli::NextExecAsync() {
  // A reply's status line: no message text (yet).
  FOwn.FMessageText = false;
  FOwn.FInsideLine = false;
  DisplayLastResponse();
  if (OkResponse()) {
    FOutcome = 0;
    FProtocolState = FPendingProtocolState;
    if (FReplyHandler) {
      TPop3NextProc Handler = FReplyHandler;
      Handler();
    } else {
      TriggerRequestDone(0);
    }
  } else {
    FOutcome = FReplyVerdict;
    SetErrorMessage();
    TriggerRequestDone(uint16_t(FReplyVerdict));
  }
}

// ---------------------------------------------------------------- multi-line replies

void TCustomPop3Cli::StartMultiLine(TNotifyEvent aOnBegin, TNotifyEvent aOnLine, TNotifyEvent aOnEnd,
                                    TPop3Method aProcess) {
  FBodyLineEvent = std::move(aOnLine);
  FBodyEndEvent = std::move(aOnEnd);
  FBodyLineParser = std::move(aProcess);
  if (aOnBegin) aOnBegin(this);
  FNext = TLineReader{this};
}

void TCustomPop3Cli::GetALine() {
  if (!FSessionOpen) {
    FErrorMessage = "-ERR Disconneced unexpectedly";
    FOutcome = kPop3NegativeReply;
    Display(FErrorMessage);
    TriggerRequestDone(kPop3NegativeReply);
    return;
  }
  // The rest of a line handed on in pieces is neither the end nor stuffed.
  const bool LineStart = !FOwn.FInsideLine;
  FOwn.FInsideLine = FOwn.FLineContinues;
  if (LineStart && !FOwn.FLineContinues && FLastResponse.size() == 1 && FLastResponse[0] == '.') {
    if (FBodyEndEvent) FBodyEndEvent(this);
    FLastResponse.clear();
    FNext = nullptr;
    FOwn.FMessageText = false;
    TriggerRequestDone(0);
    return;
  }
  if (LineStart && FLastResponse.size() >= 2 && FLastResponse[0] == '.' && FLastResponse[1] == '.')
    FLastResponse.erase(0, 1);
  if (FBodyLineParser) FBodyLineParser();
  if (FBodyLineEvent) FBodyLineEvent(this);
}

// ---------------------------------------------------------------- completion

bool TCustomPop3Cli::PartTakesCompletion(uint16_t Error) {
  // The part attached last is asked first, as the outermost override would
  // be. A part may detach while it is asked: the index is checked each time.
  for (size_t i = FOwn.FParts.size(); i-- > 0;) {
    if (i >= FOwn.FParts.size()) continue;
    if (FOwn.FParts[i]->Completing(Error)) return true;
  }
  return false;
}

void TCustomPop3Cli::TriggerRequestDone(uint16_t Error) {
  // A part may take a completion as a step of its request (a batch's reply)
  // or give the request's failure its own text first.
  if (PartTakesCompletion(Error)) return;
  if (FCompleted) return;
  FCompleted = true;
  FOwn.FRequestOwner = nullptr;
  if (FStepDone) {
    // A step of a high-level request: the sequencer goes on at once.
    if (FEngineState != pop3Abort) StateChange(pop3InternalReady);
    TPop3NextProc Next = FStepDone;
    Next();
    return;
  }
  // Noted before anything else runs: a handler of the state change may
  // start (and end) a newer request.
  FOwn.FDoneError = Error;
  StateChange(pop3Ready);
  FSequenceActive = false;
  PostMessageA(FNotifyWindow, WM_POP3_REQUEST_DONE, 0, LPARAM(Error));
}

// ---------------------------------------------------------------- socket events

void TCustomPop3Cli::WSocketDnsLookupDone(TObject*, uint16_t Error) {
  if (Error != 0) {
    FLastResponse = "-ERR " + WSocketErrorDesc(Error) + " (Winsock error #" + std::to_string(Error) + ")";
    FReplyVerdict = kPop3NegativeReply;
    FOutcome = Error;
    SetErrorMessage();
    TriggerRequestDone(Error);
    return;
  }
  // Through a SOCKS 4 or 4A proxy only IPv4 addresses can be reached: the
  // first of those (a name's IPv6 addresses come first in many systems).
  // (None at all: DnsResult, whose refusal then says why.)
  FDnsAddressIndex = NextUsableAddress(0);
  TStringList& Addrs = FOwnedSocket->DnsResultList();
  ConnectToAddress(FDnsAddressIndex < Addrs.Count() ? Addrs.Strings(FDnsAddressIndex) : FOwnedSocket->DnsResult());
}

int32_t TCustomPop3Cli::NextUsableAddress(int32_t From) {
  TStringList& Addrs = FOwnedSocket->DnsResultList();
  const std::string Level = FOwnedSocket->SocksServer().empty() ? std::string() : FOwnedSocket->SocksLevel();
  const bool Ipv4Only = !Level.empty() && Level[0] == '4';
  int32_t i = From;
  while (Ipv4Only && i < Addrs.Count() && Addrs.Strings(i).find(':') != std::string::npos) ++i;
  return i;
}

void TCustomPop3Cli::ConnectToAddress(const std::string& Addr) {
  // Any exception while starting the connection (the endpoint setters
  // included) fails the request instead of leaving it pending for ever.
  try {
    FOwnedSocket->SetAddr(Addr);
    FOwnedSocket->SetProto("tcp");
    FOwnedSocket->SetPort(FPort);
    FOwnedSocket->OnSessionConnected = [this](TObject* Sender, uint16_t E) { WSocketSessionConnected(Sender, E); };
    FOwnedSocket->OnDataAvailable = [this](TObject* Sender, uint16_t E) { WSocketDataAvailable(Sender, E); };
    StateChange(pop3Connecting);
    FOwnedSocket->Connect();
  } catch (const Exception& E) {
    FLastResponse = std::string("-ERR ") + E.ClassName() + ": " + E.Message();
    FReplyVerdict = kPop3NegativeReply;
    FOutcome = kPop3NegativeReply;
    SetErrorMessage();
    TriggerRequestDone(kPop3NegativeReply);
  } catch (const std::exception& E) {
    FLastResponse = std::string("-ERR Exception: ") + E.what();
    FReplyVerdict = kPop3NegativeReply;
    FOutcome = kPop3NegativeReply;
    SetErrorMessage();
    TriggerRequestDone(kPop3NegativeReply);
  }
}

void TCustomPop3Cli::WSocketSessionConnected(TObject*, uint16_t Error) {
  // A name with several addresses (IPv6 and IPv4, say): the next one is
  // tried before the failure is reported, as the socket's own Connect does.
  TStringList& Addrs = FOwnedSocket->DnsResultList();
  const int32_t Next = Error != 0 ? NextUsableAddress(FDnsAddressIndex + 1) : 0;
  if (Error != 0 && Next < Addrs.Count() && Next < TCustomWSocket::kMaxConnectAddresses &&
      FEngineState == pop3Connecting) {
    Display("Connecting to " + Addrs.Strings(FDnsAddressIndex) + " failed (" + WSocketErrorDesc(Error) + "), trying " +
            Addrs.Strings(Next));
    // No connection came about: its close is no session's end.
    TSessionClosed Closed = std::move(FOwnedSocket->OnSessionClosed);
    FOwnedSocket->OnSessionClosed = nullptr;
    FOwnedSocket->Close();
    FOwnedSocket->OnSessionClosed = std::move(Closed);
    FDnsAddressIndex = Next;
    ConnectToAddress(Addrs.Strings(Next));
    return;
  }
  if (Error != 0) {
    FLastResponse = "-ERR " + WSocketErrorDesc(Error) + " (Winsock error #" + std::to_string(Error) + ")";
    FReplyVerdict = kPop3NegativeReply;
    FSessionOpen = false;
    FOutcome = Error;
    SetErrorMessage();
    TriggerRequestDone(Error);
    FOwnedSocket->Close();
    StateChange(pop3Ready);
    return;
  }
  FSessionOpen = true;
  StateChange(pop3WaitingBanner);
}

void TCustomPop3Cli::WSocketSessionClosed(TObject*, uint16_t Error) {
  FSessionOpen = false;
  TriggerSessionClosed(Error);
  // A step cut off by the close must end its sequence (see DoHighLevelAsync).
  if (FStepDone && !FCompleted) FOwn.FClosedDuringStep = true;
  TriggerRequestDone(kPop3ConnectionLost);
  FProtocolState = pop3Disconnected;
}

}  // namespace brelvik
