// TLS for the POP3 client (library brelvik::pop3tls): implicit TLS (port
// 995, TLS from the first byte) and STLS (RFC 2595) on a plain connection.
//
// TTlsPop3Cli is a TPipelinedPop3Cli whose socket carries a TWSocketTls.
// With TlsImplicit set, Connect (and Open) run the handshake before the
// greeting is read; a failed one fails the connect request with the TLS
// code (20101 to 20108) and "-ERR " + its text in ErrorMessage. Stls asks
// the server to start TLS and completes once the handshake has ended. The
// certificate is checked against Host (or TlsHostName) and the system's CAs
// (or TlsCAFile). Every other request is the client's unchanged one.
#pragma once

#include <string>

#include "Pop3Pipeline.h"
#include "WSocketTls.h"

namespace brelvik {

class TTlsPop3Cli : public TPipelinedPop3Cli {
 public:
  explicit TTlsPop3Cli(TComponent* AOwner);
  ~TTlsPop3Cli() override;
  const char* ClassName() const override { return "TTlsPop3Cli"; }

  // The socket's TLS (for its settings: CAFile, InsecureSkipVerify ...).
  TWSocketTls& Tls() { return FTls; }
  bool TlsImplicit() const { return FTls.Implicit(); }
  void SetTlsImplicit(bool v) { FTls.SetImplicit(v); }
  // The name the certificate must carry; empty: Host.
  const std::string& TlsHostName() const { return FTlsHostName; }
  void SetTlsHostName(const std::string& v) { FTlsHostName = v; }
  // The connection is encrypted now.
  bool TlsActive() const { return FTls.Established(); }

  // STLS (allowed before login): completes as pop3Custom with 0 once TLS
  // is up; with 500 when the server refuses (the connection stays plain
  // and open); with the TLS code when the handshake fails (the connection
  // is then closed). Bytes the server sent after its +OK, which an attacker
  // could have put there, fail it too ("-ERR Data after the STLS reply").
  void Stls();

  void Connect() override;

 protected:
  void TriggerRequestDone(uint16_t Error) override;

 private:
  void StlsReply();
  void TlsFinished(uint16_t Error);

  TWSocketTls FTls;
  std::string FTlsHostName;
  bool FStlsPending = false;
};

}  // namespace brelvik
