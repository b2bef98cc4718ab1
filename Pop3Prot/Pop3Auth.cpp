// The AUTH exchange on the client's engine: one request that reads every
// reply line itself (continuations, the final +OK or -ERR) and answers the
// challenges through the chosen mechanism.
#include "Pop3Auth.h"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "Pop3Internal.h"
#include "Pop3Pipeline.h"

namespace brelvik {

namespace {

// A server that keeps on challenging is cut short: no mechanism here needs
// more than three rounds.
constexpr int32_t kMaxRounds = 16;
// RFC 5034: the AUTH line with its initial response, CR LF included.
constexpr size_t kAuthLineLimit = 255;
// Response codes longer than this are not taken for one.
constexpr size_t kResponseCodeLimit = 64;

std::string Upper(std::string S) {
  for (char& Ch : S) Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
  return S;
}

// A name as it may appear in a text: printable, bounded.
std::string Printable(const std::string& S) {
  std::string Out;
  for (unsigned char C : S.substr(0, 64)) Out += (C >= 32 && C < 127) ? char(C) : '?';
  return Out;
}

// "+" alone or "+ " and the challenge; "+OK ..." is the final reply.
bool IsContinuation(const std::string& L) { return !L.empty() && L[0] == '+' && (L.size() == 1 || L[1] == ' '); }

// "-ERR [SYS/TEMP] text" gives "SYS/TEMP".
std::string ResponseCodeOf(const std::string& L) {
  const size_t Open = L.find(' ');
  if (Open == std::string::npos || Open + 1 >= L.size() || L[Open + 1] != '[') return {};
  const size_t Close = L.find(']', Open + 2);
  if (Close == std::string::npos || Close - Open - 2 > kResponseCodeLimit) return {};
  return Printable(L.substr(Open + 2, Close - Open - 2));
}

}  // namespace

TPop3Auth::TPop3Auth(TCustomPop3Cli& Client) : TPop3ClientPart(Client) {}

TPop3Auth::~TPop3Auth() { Drop(); }

void TPop3Auth::ClientDestroyed() { Drop(); }

void TPop3Auth::Drop() { FExchange.reset(); }

void TPop3Auth::AddMechanism(const std::string& Name, TSaslMechanismFactory Factory) {
  // RFC 4422's mechanism names: the name goes on the AUTH line as it is.
  bool Valid = !Name.empty() && Name.size() <= 20 && Factory;
  for (char Ch : Name)
    Valid = Valid && ((Ch >= 'A' && Ch <= 'Z') || (Ch >= '0' && Ch <= '9') || Ch == '-' || Ch == '_');
  if (!Valid) throw std::invalid_argument("AUTH: a mechanism name is 1 to 20 of A-Z, 0-9, '-' and '_'");
  FOwnMechanisms[Name] = std::move(Factory);
}

// ---------------------------------------------------------------- capabilities

void TPop3Auth::SetServerCapabilities(const std::vector<std::string>& Lines) {
  FCapabilities = Lines;
  FCapabilitiesGiven = true;
}

const std::string* TPop3Auth::SaslLine() const {
  const std::vector<std::string>* Lines = &FCapabilities;
  if (!FCapabilitiesGiven)
    if (const TPop3Pipeline* P = FindPart<TPop3Pipeline>()) Lines = &P->Capabilities();
  for (const std::string& Line : *Lines)
    if (Upper(Line.substr(0, 5)) == "SASL " || Upper(Line) == "SASL") return &Line;
  return nullptr;
}

bool TPop3Auth::ServerListsSasl() const { return SaslLine() != nullptr; }

std::vector<std::string> TPop3Auth::ServerMechanisms() const {
  std::vector<std::string> Out;
  const std::string* Line = SaslLine();
  if (!Line) return Out;
  size_t Pos = 4;
  while (Pos < Line->size()) {
    while (Pos < Line->size() && (*Line)[Pos] == ' ') ++Pos;
    const size_t End = std::min(Line->find(' ', Pos), Line->size());
    if (End > Pos) Out.push_back(Upper(Line->substr(Pos, End - Pos)));
    Pos = End;
  }
  return Out;
}

bool TPop3Auth::ServerOffers(const std::string& Mechanism) const {
  const std::string Want = Upper(Mechanism);
  for (const std::string& M : ServerMechanisms())
    if (M == Want) return true;
  return false;
}

// ---------------------------------------------------------------- requests

void TPop3Auth::Auth() {
  TCustomPop3Cli& C = Engine();
  // AUTH belongs to the AUTHORIZATION state, as USER does.
  if (SessionState() == pop3Transaction) Refuse("-ERR AUTH command invalid now");
  if (FMechanism.empty()) throw Pop3Exception("AUTH: no mechanism chosen");
  const auto Own = FOwnMechanisms.find(Upper(FMechanism));
  const TSaslMechanismInfo* Info = SaslFindMechanism(FMechanism);
  if (!Info && Own == FOwnMechanisms.end())
    throw Pop3Exception("AUTH: mechanism " + Printable(FMechanism) + " is not supported by this build");
  const std::string Name = Own != FOwnMechanisms.end() ? Own->first : std::string(Info->Name);

  TSaslCredentials Credentials;
  Credentials.UserName = C.UserName();
  Credentials.Secret = C.PassWord();
  Credentials.AuthzId = FAuthzId;
  Credentials.Host = C.Host();
  Credentials.Port = C.Port();
  std::unique_ptr<TSaslMechanism> M =
      Own != FOwnMechanisms.end() ? Own->second(Credentials) : SaslCreateMechanism(Name, Credentials);
  if (!M) throw Pop3Exception("AUTH: mechanism " + Name + " could not be set up");
  const std::string Problem = M->CredentialProblem();
  if (!Problem.empty()) throw Pop3Exception("AUTH " + Problem);

  // The initial response only where the mechanism and the server allow it.
  bool UseIr = false;
  if (M->ClientFirst()) {
    if (FInitialResponse == saslIrAlways) UseIr = true;
    else if (FInitialResponse == saslIrAuto) UseIr = M->InitialResponseByDefault() && ServerListsSasl();
  }

  BeginRequest(pop3Custom, [this] { OnLine(); });  // raises when busy or not connected
  ClearErrorText();
  FExchange = std::move(M);
  FFirstSent = false;
  FCancelWanted = false;
  FCancelSent = false;
  FCancelReason.clear();
  FRounds = 0;
  FResponseCode.clear();
  FServerDetail.clear();

  const std::string Command = "AUTH " + Name;
  if (UseIr) {
    std::string First = FExchange->InitialResponse();
    std::string Line = Command + " " + (First.empty() ? std::string("=") : SaslBase64Encode(First));
    if (Line.size() + 2 <= kAuthLineLimit) {
      FFirstSent = true;
      SendLine(Line, Command + " " + (First.empty() ? "=" : kPop3PasswordMask), true);
    }
    WipeText(First);
    WipeText(Line);
    if (FFirstSent) return;
  }
  SendLine(Command, Command, false);
}

bool TPop3Auth::AuthSync() {
  return WaitFor([this] { Auth(); });
}

void TPop3Auth::Cancel() {
  if (RequestPending()) FCancelWanted = true;
}

// ---------------------------------------------------------------- the exchange

void TPop3Auth::OnLine() {
  const std::string& L = ReplyLine();
  EchoReply();
  if (!FExchange) return;  // cannot happen: the request ends with the exchange
  if (IsContinuation(L)) {
    if (FCancelSent) {
      // The server went on as if "*" had not come: nothing it says now can
      // be read in step with the client.
      Finish(kPop3NegativeReply, "-ERR AUTH: the server went on after the client cancelled (" + FCancelReason + ")");
      CloseConnection();
      return;
    }
    if (++FRounds > kMaxRounds) {
      CancelExchange("more than " + std::to_string(kMaxRounds) + " challenges");
      return;
    }
    std::string Text = L.size() > 2 ? L.substr(2) : std::string();
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.pop_back();
    std::string Challenge;
    if (!SaslBase64Decode(Text, Challenge)) {
      CancelExchange("the server's challenge is not valid base64");
      return;
    }
    if (FCancelWanted) {
      CancelExchange("cancelled by the application");
      return;
    }
    Answer(Challenge);
    return;
  }
  if (L[0] == '+') {
    if (FCancelSent) {
      Finish(kPop3NegativeReply, "-ERR AUTH: the server accepted a login the client cancelled (" + FCancelReason + ")");
      CloseConnection();
      return;
    }
    if (!FExchange->Accept()) {
      // Logged in to a server that could not prove itself: not used.
      Finish(kPop3NegativeReply, "-ERR AUTH " + FExchange->Failure());
      CloseConnection();
      return;
    }
    Finish(0);
    return;
  }
  FResponseCode = ResponseCodeOf(L);
  Finish(kPop3NegativeReply, FCancelSent ? "-ERR AUTH cancelled: " + FCancelReason : std::string());
}

void TPop3Auth::Answer(const std::string& Challenge) {
  std::string Response;
  if (FExchange->ClientFirst() && !FFirstSent) {
    // A client-first mechanism without its initial response on the AUTH
    // line: the server's first challenge is empty and asks for it.
    if (!Challenge.empty()) {
      CancelExchange("the server sent a challenge where the client speaks first");
      return;
    }
    Response = FExchange->InitialResponse();
    FFirstSent = true;
  } else if (!FExchange->Respond(Challenge, Response)) {
    FServerDetail = FExchange->ServerDetail();
    WipeText(Response);
    CancelExchange(FExchange->Failure());
    return;
  }
  FServerDetail = FExchange->ServerDetail();
  SendResponse(Response);
}

void TPop3Auth::SendResponse(std::string& Response) {
  std::string Line = Response.empty() ? std::string() : SaslBase64Encode(Response);
  SendLine(Line, Response.empty() ? std::string() : std::string(kPop3PasswordMask), true);
  WipeText(Line);
  WipeText(Response);
}

void TPop3Auth::CancelExchange(const std::string& Why) {
  FCancelSent = true;
  FCancelReason = Why;
  SendLine("*", "*", false);
}

void TPop3Auth::Finish(int32_t Outcome, const std::string& Text) {
  if (FExchange && FServerDetail.empty()) FServerDetail = FExchange->ServerDetail();
  Drop();
  CompleteRequest(Outcome, pop3Transaction, Text);
}

}  // namespace brelvik
