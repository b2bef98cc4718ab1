// TLS for the POP3 client (library brelvik::pop3tls): implicit TLS (port
// 995, TLS from the first byte) and STLS (RFC 2595) on a plain connection.
//
// TPop3Tls is a part (Pop3ClientPart.h) that attaches to any client and puts
// a TWSocketTls on the client's socket. With Implicit set, Connect (and
// Open) run the handshake before the greeting is read; a failed one fails
// the connect request with the TLS code (20101 to 20108) and "-ERR " + its
// text in ErrorMessage. Stls asks the server to start TLS and completes once
// the handshake has ended. The certificate is checked against Host (or
// HostName) and the system's CAs (or Tls().SetCAFile). Every other request
// is the client's unchanged one. A blocking client over TLS:
//
//   TSyncPop3Cli Pop3(nullptr);
//   TPop3Tls Tls(Pop3);
//   Pop3.SetHost("mail.example");
//   Pop3.SetPort("995");
//   Tls.SetImplicit(true);                  // or, on port 110: ConnectSync, then StlsSync
//   if (Pop3.ConnectSync() && Pop3.UserSync() && Pop3.PassSync()) ...
//
// TTlsPop3Cli is a TPipelinedPop3Cli with such a part built in, its members
// passed on.
//
// A part destroyed while TLS carries the connection aborts the connection:
// nothing else could read what the server sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Pop3ClientPart.h"
#include "Pop3Pipeline.h"
#include "WSocketTls.h"

namespace brelvik {

class TPop3Tls : public TPop3ClientPart {
 public:
  explicit TPop3Tls(TCustomPop3Cli& Client);
  ~TPop3Tls() override;

  // The socket's TLS (for its settings: CAFile, InsecureSkipVerify ...).
  TWSocketTls& Tls() { return *FTls; }
  const TWSocketTls& Tls() const { return *FTls; }
  // Every connection starts TLS as soon as it is up (before the greeting).
  bool Implicit() const { return FTls->Implicit(); }
  void SetImplicit(bool v) { FTls->SetImplicit(v); }
  // The name the certificate must carry; empty: the client's Host.
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& v) { FHostName = v; }
  // The connection is encrypted now.
  bool Active() const { return FTls->Established(); }

  // STLS (allowed before login): completes as pop3Custom with 0 once TLS
  // is up; with 500 when the server refuses (the connection stays plain
  // and open); with the TLS code when the handshake fails (the connection
  // is then closed). Bytes the server sent after its +OK, which an attacker
  // could have put there, fail it too ("-ERR Data after the STLS reply").
  // The capabilities read before are not to be trusted afterwards: ask
  // again (RFC 2595).
  void Stls();
  // Stls waited for in place (see TPop3ClientPart::WaitFor); true once TLS
  // is up.
  bool StlsSync();

 protected:
  void ConnectStarting() override;
  bool RequestCompleting(uint16_t Error) override;

 private:
  void StlsReply();
  void TlsFinished(uint16_t Error);
  std::string CertificateName() const;

  // Made on the client's socket; it outlives the socket safely (it is told
  // when the socket goes first).
  std::unique_ptr<TWSocketTls> FTls;
  std::string FHostName;
  bool FStlsPending = false;
};

class TTlsPop3Cli : public TPipelinedPop3Cli {
 public:
  explicit TTlsPop3Cli(TComponent* AOwner);
  ~TTlsPop3Cli() override;
  const char* ClassName() const override { return "TTlsPop3Cli"; }

  // The part that does the work.
  TPop3Tls& TlsPart() { return FTlsPart; }

  // ---- TLS (TPop3Tls)
  TWSocketTls& Tls() { return FTlsPart.Tls(); }
  bool TlsImplicit() const { return FTlsPart.Implicit(); }
  void SetTlsImplicit(bool v) { FTlsPart.SetImplicit(v); }
  const std::string& TlsHostName() const { return FTlsPart.HostName(); }
  void SetTlsHostName(const std::string& v) { FTlsPart.SetHostName(v); }
  bool TlsActive() const { return FTlsPart.Active(); }
  void Stls() { FTlsPart.Stls(); }

 private:
  TPop3Tls FTlsPart;
};

}  // namespace brelvik
