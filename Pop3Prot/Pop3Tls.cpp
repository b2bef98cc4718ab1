// The POP3 client over TLS: the socket's TWSocketTls set up for each
// connection, STLS, and failure texts for the TLS codes.
#include "Pop3Tls.h"

namespace brelvik {

namespace {
constexpr uint16_t kNegative = uint16_t(kPop3NegativeReply);
bool IsTlsCode(uint16_t E) { return E >= TlsErrHandshake && E <= TlsErrStream; }
}  // namespace

TTlsPop3Cli::TTlsPop3Cli(TComponent* AOwner) : TPipelinedPop3Cli(AOwner), FTls(*CtrlSocket()) {
  FTls.OnTlsDone = [this](TObject*, uint16_t E) { TlsFinished(E); };
}

TTlsPop3Cli::~TTlsPop3Cli() { FTls.OnTlsDone = nullptr; }

void TTlsPop3Cli::Connect() {
  // The socket is given the looked-up address; the certificate names Host.
  FTls.SetHostName(FTlsHostName.empty() ? Host() : FTlsHostName);
  FStlsPending = false;
  TPipelinedPop3Cli::Connect();
}

void TTlsPop3Cli::Stls() {
  if (FTls.Active()) throw Pop3Exception("STLS: TLS already active");
  FTls.SetHostName(FTlsHostName.empty() ? Host() : FTlsHostName);
  ExecAsync(pop3Custom, "STLS", FProtocolState, [this] { StlsReply(); });
}

void TTlsPop3Cli::StlsReply() {
  // Anything after the +OK came before TLS protects the stream: refuse it
  // rather than read it as the server's (RFC 2595's injection concern).
  if (FRxCount > 0) {
    FLastResponse = "-ERR Data after the STLS reply";
    FReplyVerdict = kNegative;
    FOutcome = kNegative;
    SetErrorMessage();
    TriggerRequestDone(kNegative);
    CtrlSocket()->Close();
    return;
  }
  FStlsPending = true;
  try {
    FTls.StartTls();
  } catch (const Exception& E) {
    FStlsPending = false;
    FLastResponse = std::string("-ERR ") + E.Message();
    FReplyVerdict = kNegative;
    FOutcome = kNegative;
    SetErrorMessage();
    TriggerRequestDone(kNegative);
  }
}

void TTlsPop3Cli::TlsFinished(uint16_t Error) {
  if (!FStlsPending) return;
  FStlsPending = false;
  if (Error == 0) {
    FOutcome = 0;
    TriggerRequestDone(0);
    return;
  }
  TriggerRequestDone(Error);
}

void TTlsPop3Cli::TriggerRequestDone(uint16_t Error) {
  // The TLS codes are no Winsock errors: say what failed.
  if (IsTlsCode(Error)) {
    FLastResponse = "-ERR " + (FTls.LastTlsErrorText().empty() ? WSocketTlsErrorDesc(Error) : FTls.LastTlsErrorText());
    FReplyVerdict = kNegative;
    FOutcome = Error;
    ClearErrorMessage();
    SetErrorMessage();
  }
  TPipelinedPop3Cli::TriggerRequestDone(Error);
}

}  // namespace brelvik
