// The POP3 client over TLS: the socket's TWSocketTls set up for each
// connection, STLS, and failure texts for the TLS codes.
#include "Pop3Tls.h"

namespace brelvik {

namespace {
bool IsTlsCode(uint16_t E) { return E >= TlsErrHandshake && E <= TlsErrStream; }
// The name the certificate is checked against: an IPv6 Host without brackets.
std::string CertificateNameOf(const std::string& Host) {
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
  return Host;
}
}  // namespace

TPop3Tls::TPop3Tls(TCustomPop3Cli& Client)
    : TPop3ClientPart(Client), FTls(std::make_unique<TWSocketTls>(*Client.CtrlSocket())) {
  FTls->OnTlsDone = [this](TObject*, uint16_t E) { TlsFinished(E); };
}

TPop3Tls::~TPop3Tls() {
  FTls->OnTlsDone = nullptr;
  // Without the filter the socket would hand the engine the encrypted
  // stream as if it were text.
  if (Client() && FTls->Active()) {
    try {
      Client()->Abort();
    } catch (...) {
    }
  }
}

std::string TPop3Tls::CertificateName() const {
  // The socket is given the looked-up address; the certificate names Host.
  return FHostName.empty() ? CertificateNameOf(Engine().Host()) : FHostName;
}

void TPop3Tls::ConnectStarting() {
  FTls->SetHostName(CertificateName());
  FStlsPending = false;
}

void TPop3Tls::Stls() {
  if (FTls->Active()) throw Pop3Exception("STLS: TLS already active");
  FTls->SetHostName(CertificateName());
  BeginCommand(pop3Custom, "STLS", [this] { StlsReply(); });
}

bool TPop3Tls::StlsSync() {
  return WaitFor([this] { Stls(); });
}

void TPop3Tls::StlsReply() {
  // Anything after the +OK came before TLS protects the stream: refuse it
  // rather than read it as the server's (RFC 2595's injection concern).
  if (UnreadBytes() > 0) {
    SetReplyText("-ERR Data after the STLS reply");
    CompleteRequest(kPop3NegativeReply, SessionState());
    CloseConnection();
    return;
  }
  FStlsPending = true;
  try {
    FTls->StartTls();
  } catch (const Exception& E) {
    FStlsPending = false;
    SetReplyText(std::string("-ERR ") + E.Message());
    CompleteRequest(kPop3NegativeReply, SessionState());
  }
}

void TPop3Tls::TlsFinished(uint16_t Error) {
  if (!FStlsPending) return;
  FStlsPending = false;
  if (Error == 0) {
    CompleteRequest(0, SessionState());
    return;
  }
  // RequestCompleting gives the failure its text.
  EndRequest(Error);
}

bool TPop3Tls::RequestCompleting(uint16_t Error) {
  // The TLS codes are no Winsock errors: say what failed. A completion the
  // engine then ignores (the request ended already) changes the texts too,
  // as the connection's last word.
  if (IsTlsCode(Error)) {
    const std::string& Text = FTls->LastTlsErrorText();
    ReportFailure(Error, "-ERR " + (Text.empty() ? WSocketTlsErrorDesc(Error) : Text));
  }
  return false;
}

// ---------------------------------------------------------------- the client with the part built in

TTlsPop3Cli::TTlsPop3Cli(TComponent* AOwner) : TPipelinedPop3Cli(AOwner), FTlsPart(*this) {}

TTlsPop3Cli::~TTlsPop3Cli() { DetachParts(); }

}  // namespace brelvik
