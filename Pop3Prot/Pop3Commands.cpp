// The requests: Connect, the login commands, QUIT, the transaction commands
// and Abort; the handlers that finish them after a positive reply, and the
// parsers that take numbers and unique-ids out of reply lines.
#include <cctype>
#include <cstring>
#include <string>

#include "MD5.h"
#include "Pop3Client.h"
#include "Pop3ClientPart.h"
#include "Pop3Internal.h"
#include "detail/ScopeGuard.h"

namespace brelvik {

namespace {

bool IsBlank(char Ch) { return Ch == '\t' || Ch == '\n' || Ch == '\r' || Ch == ' '; }
bool IsDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }

// The framework's Trim: characters of code 32 or less go from both ends.
std::string Trim(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

size_t SkipBlanks(const std::string& S, size_t Pos) {
  while (Pos < S.size() && IsBlank(S[Pos])) ++Pos;
  return Pos;
}

// Unsigned digits in 32-bit arithmetic (an overflow wraps), after blanks.
int32_t ScanDecimal(const std::string& S, size_t Pos) {
  Pos = SkipBlanks(S, Pos);
  uint32_t Value = 0;
  while (Pos < S.size() && IsDigit(S[Pos])) Value = Value * 10u + uint32_t(S[Pos++] - '0');
  return int32_t(Value);
}

size_t SkipNonDigits(const std::string& S, size_t Pos) {
  while (Pos < S.size() && !IsDigit(S[Pos])) ++Pos;
  return Pos;
}

size_t SkipDigits(const std::string& S, size_t Pos) {
  while (Pos < S.size() && IsDigit(S[Pos])) ++Pos;
  return Pos;
}

// Overwrites, on every way out of a scope, a string that held a password.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& S) : FText(S) {}
  ~WipedOnExit() {
    if (!FText.empty()) WipeBytes(FText.data(), FText.size());
    FText.clear();
  }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& FText;
};

std::string LowerCase(std::string S) {
  for (char& Ch : S) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
  return S;
}

}  // namespace

// A text that goes into a command line must not end the line early or
// carry a second command: CR, LF and NUL are refused before anything is
// sent. The message names the property, never its value.
const std::string& TCustomPop3Cli::CheckedParam(const char* What, const std::string& Value) {
  if (Value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw Pop3Exception(std::string(What) + " must not contain CR, LF or NUL characters");
  return Value;
}

// ---------------------------------------------------------------- connect

void TCustomPop3Cli::Connect() {
  CheckReady();
  if (Connected()) throw Pop3Exception("POP3 component already connected");
  if (!FSequenceActive) FCurrentRequest = pop3Connect;
  FCompleted = false;
  // Bytes left from an earlier session are dropped.
  FRxCount = 0;
  FOwn.FRxStart = 0;
  FOwn.FRxScanned = 0;
  FRxBuffer[0] = 0;
  FOwn.FLongLine.clear();
  FOwn.FMessageText = false;
  FOwn.FLineContinues = false;
  FOwn.FInsideLine = false;
  FOwn.FLineLimitExceeded = false;
  FOutcome = 0;
  // A part that sets a connection up (TLS) does it now.
  for (size_t i = 0; i < FOwn.FParts.size(); ++i) FOwn.FParts[i]->ConnectStarting();
  StateChange(pop3DnsLookup);
  FOwnedSocket->OnDataSent = nullptr;
  FOwnedSocket->OnDnsLookupDone = [this](TObject* Sender, uint16_t Error) { WSocketDnsLookupDone(Sender, Error); };
  FOwnedSocket->DnsLookup(FHost);
}

// ---------------------------------------------------------------- login

void TCustomPop3Cli::User() {
  if (FProtocolState == pop3WaitingPass || FProtocolState == pop3Transaction) {
    FErrorMessage = "-ERR USER command invalid now";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  const std::string Name = CheckedParam("UserName", Trim(FUserName));
  FLastStep = pop3FctUser;
  ExecAsync(pop3User, "USER " + Name, pop3WaitingPass, nullptr);
}

void TCustomPop3Cli::Pass() {
  if (FProtocolState == pop3Transaction) {
    FErrorMessage = "-ERR PASS command invalid now";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  SecretCommand(pop3Pass, "PASS ", pop3FctPass);
}

void TCustomPop3Cli::RPop() {
  if (FProtocolState == pop3Transaction) {
    FErrorMessage = "-ERR RPOP command invalid now";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  SecretCommand(pop3RPop, "RPOP ", pop3FctRPop);
}

// PASS and RPOP: every copy of the password made on the way (trimmed, in
// the command line) is overwritten before its memory goes back, whatever
// happens, and the line is sent through SendSecret (SendCommand).
void TCustomPop3Cli::SecretCommand(TPop3Request RqType, const char* Word, TPop3Fct Step) {
  std::string Secret = Trim(FPassWord);
  WipedOnExit WipeSecret(Secret);
  CheckedParam("PassWord", Secret);
  FLastStep = Step;
  std::string Line;
  WipedOnExit WipeLine(Line);
  Line.reserve(std::strlen(Word) + Secret.size());
  Line.append(Word).append(Secret);
  ExecAsync(RqType, Line, pop3Transaction, nullptr);
}

void TCustomPop3Cli::APop() {
  if (FProtocolState != pop3WaitingUser) {
    FErrorMessage = "-ERR APOP command invalid now";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  if (FApopStamp.empty()) {
    FErrorMessage = "-ERR Server do not support APOP (no timestamp)";
    Display(FErrorMessage);
    throw Pop3Exception(FErrorMessage);
  }
  const std::string Name = CheckedParam("UserName", Trim(FUserName));
  FLastStep = pop3FctAPop;
  // The password goes into the digest unchanged (not trimmed) and never
  // onto the wire.
  std::string Digested;
  WipedOnExit WipeDigested(Digested);
  Digested.reserve(FApopStamp.size() + FPassWord.size());
  Digested.append(FApopStamp).append(FPassWord);
  ExecAsync(pop3APop, "APOP " + Name + " " + LowerCase(StrMD5(Digested)), pop3Transaction, nullptr);
}

void TCustomPop3Cli::Quit() {
  CheckReady();
  FLastStep = pop3FctQuit;
  if (!Connected()) {
    if (!FSequenceActive) FCurrentRequest = pop3Quit;
    FCompleted = false;
    TriggerRequestDone(0);
    return;
  }
  ExecAsync(pop3Quit, "QUIT", pop3Disconnected, nullptr);
}

// ---------------------------------------------------------------- transaction

void TCustomPop3Cli::Stat() {
  FLastStep = pop3FctStat;
  StartTransaction("STAT", "", pop3Stat, pop3Transaction, [this] { StatDone(); });
}

void TCustomPop3Cli::List() {
  FLastStep = pop3FctList;
  if (FMsgNum > 0)
    StartTransaction("LIST", std::to_string(FMsgNum), pop3List, pop3Transaction, [this] { ListSingleDone(); });
  else StartTransaction("LIST", "", pop3List, pop3Transaction, [this] { ListAllDone(); });
}

void TCustomPop3Cli::Uidl() {
  FLastStep = pop3FctUidl;
  if (FMsgNum > 0)
    StartTransaction("UIDL", std::to_string(FMsgNum), pop3Uidl, pop3Transaction, [this] { UidlSingleDone(); });
  else StartTransaction("UIDL", "", pop3Uidl, pop3Transaction, [this] { UidlAllDone(); });
}

void TCustomPop3Cli::Retr() {
  FLastStep = pop3FctRetr;
  StartTransaction("RETR", std::to_string(FMsgNum), pop3Retr, pop3Transaction, [this] { RetrDone(); });
}

void TCustomPop3Cli::Top() {
  if (FMsgLines < 0) throw Pop3Exception("Invalid MsgLines for TOP command");
  FLastStep = pop3FctTop;
  StartTransaction("TOP", std::to_string(FMsgNum) + " " + std::to_string(FMsgLines), pop3Top, pop3Transaction,
                   [this] { RetrDone(); });
}

void TCustomPop3Cli::Dele() {
  FLastStep = pop3FctDele;
  StartTransaction("DELE", std::to_string(FMsgNum), pop3Dele, pop3Transaction, nullptr);
}

void TCustomPop3Cli::Noop() {
  FLastStep = pop3FctNoop;
  StartTransaction("NOOP", "", pop3Noop, pop3Transaction, nullptr);
}

void TCustomPop3Cli::Last() {
  FLastStep = pop3FctLast;
  StartTransaction("LAST", "", pop3Last, pop3Transaction, [this] { LastDone(); });
}

void TCustomPop3Cli::RSet() {
  FLastStep = pop3FctRSet;
  StartTransaction("RSET", "", pop3RSet, pop3Transaction, nullptr);
}

// ---------------------------------------------------------------- abort

void TCustomPop3Cli::Abort() {
  const bool LookupPending = FEngineState == pop3DnsLookup && !FCompleted;
  StateChange(pop3Abort);
  try {
    FOwnedSocket->CancelDnsLookup();
  } catch (const ESocketException&) {
    // The look-up finished just before the cancel reached it (the socket
    // then fails the cancel and drops the result): handled below.
    if (!LookupPending) throw;
  }
  // A look-up that ended without a report to the engine leaves the connect
  // ended here as a cancelled one, rather than never.
  if (LookupPending && !FCompleted) WSocketDnsLookupDone(FOwnedSocket, kPop3ConnectionLost);
  // Ready again also when the socket's abort raises: the caller gets the
  // socket's error, but the engine is not left busy.
  const auto Ready = detail::OnScopeExit([this] { StateChange(pop3Ready); });
  FOwnedSocket->Abort();
}

// ---------------------------------------------------------------- done handlers

void TCustomPop3Cli::StatDone() {
  ExtractNumbers(FMsgCount, FMsgSize);
  TriggerRequestDone(uint16_t(FOutcome));
}

void TCustomPop3Cli::ListSingleDone() {
  ExtractNumbers(FMsgNum, FMsgSize);
  TriggerRequestDone(0);
}

void TCustomPop3Cli::UidlSingleDone() {
  ExtractUidl(FMsgNum, FMsgUidl);
  TriggerRequestDone(0);
}

void TCustomPop3Cli::LastDone() {
  const std::string& S = FLastResponse;
  size_t Pos = SkipNonDigits(S, 0);
  if (Pos >= S.size()) {
    FMsgNum = 0;
    FMsgSize = 0;
  } else {
    FMsgNum = ScanDecimal(S, Pos);
    Pos = SkipBlanks(S, SkipDigits(S, Pos));
    FMsgSize = Pos >= S.size() ? 0 : ScanDecimal(S, Pos);
  }
  TriggerRequestDone(0);
}

void TCustomPop3Cli::ListAllDone() {
  StartMultiLine(OnListBegin, OnListLine, OnListEnd, [this] { return ProcessList(); });
}

void TCustomPop3Cli::UidlAllDone() {
  StartMultiLine(OnUidlBegin, OnUidlLine, OnUidlEnd, [this] { return ProcessUidl(); });
}

void TCustomPop3Cli::RetrDone() {
  StartMultiLine(OnMessageBegin, OnMessageLine, OnMessageEnd, nullptr);
  FOwn.FMessageText = true;
  FOwn.FInsideLine = false;
}

// ---------------------------------------------------------------- parsers

bool TCustomPop3Cli::ExtractNumbers(int32_t& N1, int32_t& N2) {
  const std::string& S = FLastResponse;
  size_t Pos = SkipNonDigits(S, 0);
  if (Pos >= S.size()) {
    N1 = 0;
    N2 = 0;
    return false;
  }
  N1 = ScanDecimal(S, Pos);
  Pos = SkipBlanks(S, SkipDigits(S, Pos));
  if (Pos >= S.size()) {
    N1 = 0;
    N2 = 0;
    return false;
  }
  N2 = ScanDecimal(S, Pos);
  return true;
}

bool TCustomPop3Cli::ExtractUidl(int32_t& N1, std::string& N2) {
  const std::string& S = FLastResponse;
  N1 = 0;
  N2.clear();
  size_t Pos = SkipNonDigits(S, 0);
  if (Pos >= S.size()) return false;
  N1 = ScanDecimal(S, Pos);
  Pos = SkipDigits(S, Pos);
  while (Pos < S.size() && S[Pos] == ' ') ++Pos;
  const size_t Begin = Pos;
  while (Pos < S.size() && static_cast<unsigned char>(S[Pos]) >= 33 && static_cast<unsigned char>(S[Pos]) <= 126) ++Pos;
  N2.assign(S, Begin, Pos - Begin);
  return true;
}

bool TCustomPop3Cli::ProcessList() { return ExtractNumbers(FMsgNum, FMsgSize); }

bool TCustomPop3Cli::ProcessUidl() { return ExtractUidl(FMsgNum, FMsgUidl); }

}  // namespace brelvik
