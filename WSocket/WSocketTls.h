// TLS for the socket components (library brelvik::wsockettls, on OpenSSL).
//
// A TWSocketTls attaches to one socket and, once started, carries that
// connection's bytes: line mode, ReadLine, Send/Receive, OnDataAvailable,
// OnDataSent and OnSessionClosed then work on the decrypted stream exactly
// as on a plain one. It sits above the TCP connection and the SOCKS
// negotiation, so a proxied connection is encrypted end to end. OpenSSL is
// driven through memory BIOs from the socket's own notifications: no call
// blocks and no thread is added.
//
//   TWSocket sock(nullptr);
//   TWSocketTls tls(sock);
//   tls.SetImplicit(true);          // TLS from the first byte (port 995)
//   sock.Connect();                 // OnSessionConnected after the handshake
// or, on an open connection (STLS):
//   tls.StartTls();                 // OnTlsDone when the handshake has ended
//
// Verification is on: the peer's chain against the system's CA store (or
// CAFile), its name against HostName (Addr when empty), TLS 1.2 or newer;
// or, with a PinnedFingerprint, the peer's certificate against that alone. A
// failed handshake or verification fires OnTlsError with one of the codes
// below and its text, then (implicit) OnSessionConnected or (StartTls)
// OnTlsDone with the code, and the connection closes with OnSessionClosed
// carrying it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "WSocket.h"
#include "WSocketStreamFilter.h"

namespace brelvik {

// Failure codes of the TLS layer (as the Error of the socket's events).
inline constexpr int32_t TlsErrHandshake = 20101;  // the peer does not speak TLS, or refused it
inline constexpr int32_t TlsErrClosedInHandshake = 20102;
inline constexpr int32_t TlsErrUntrusted = 20103;  // unknown CA, self-signed, incomplete chain
inline constexpr int32_t TlsErrHostMismatch = 20104;
inline constexpr int32_t TlsErrExpired = 20105;  // expired or not yet valid
inline constexpr int32_t TlsErrVerify = 20106;   // any other certificate fault
inline constexpr int32_t TlsErrSetup = 20107;    // CA file, certificate or key unusable
inline constexpr int32_t TlsErrStream = 20108;   // a broken record after the handshake

// Short English text of any Error a socket with TLS reports: the TLS
// failure codes above, and every other code as WSocketErrorDesc gives it
// (which keeps to the Winsock codes alone).
std::string WSocketTlsErrorDesc(int32_t ErrCode);

// The SHA-256 fingerprint of a certificate (PEM; the first one of the text)
// in the form "openssl x509 -fingerprint -sha256" prints: 32 upper-case hex
// pairs separated by colons. "" when the text holds no certificate.
std::string TlsCertificateFingerprint(const std::string& CertPem);

using TTlsErrorEvent = std::function<void(TObject* Sender, int32_t Error, const std::string& Msg)>;

class TWSocketTls : public TWSocketStreamFilter {
 public:
  // Attaches to Socket. Either may be destroyed first: a socket that goes
  // first leaves this object idle. TLS is off until SetImplicit or StartTls.
  explicit TWSocketTls(TCustomWSocket& Socket);
  ~TWSocketTls() override;
  TWSocketTls(const TWSocketTls&) = delete;
  TWSocketTls& operator=(const TWSocketTls&) = delete;

  // ---- settings, read when a handshake starts
  // Every connection the socket opens starts TLS as soon as it is up (after
  // the proxy's negotiation); OnSessionConnected waits for the handshake.
  bool Implicit() const { return FImplicit; }
  void SetImplicit(bool v) { FImplicit = v; }
  // The name the peer's certificate must carry, also sent as SNI; empty:
  // the socket's Addr when the handshake starts (through a proxy: the
  // destination's name).
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& v) { FHostName = v; }
  // PEM file of the CAs to trust instead of the system's store.
  const std::string& CAFile() const { return FCAFile; }
  void SetCAFile(const std::string& v);
  // DANGER: accept any certificate for any name. Only for testing against
  // a server whose certificate cannot be checked.
  bool InsecureSkipVerify() const { return FInsecureSkipVerify; }
  void SetInsecureSkipVerify(bool v);
  // Pins the peer's certificate: the handshake succeeds only if the
  // certificate's SHA-256 fingerprint is this one (hex pairs, with or
  // without colons, in either case), and the CAs, the name and the dates are
  // not consulted. A mismatch fails with TlsErrVerify; a text that is no
  // SHA-256 fingerprint fails every handshake with TlsErrSetup. Empty: no pin.
  const std::string& PinnedFingerprint() const { return FPinned; }
  void SetPinnedFingerprint(const std::string& v);
  // Server side: the certificate chain and key (PEM). With them StartTls
  // answers a client's handshake instead of starting one.
  void SetServerCertificate(const std::string& CertFile, const std::string& KeyFile);
  // The same from memory: the PEM texts of the chain (the server's
  // certificate first) and of the key.
  void SetServerCertificatePem(const std::string& CertPem, const std::string& KeyPem);
  bool IsServer() const { return !FCertFile.empty() || !FCertPem.empty(); }
  // Cipher list for TLS 1.2 (OpenSSL syntax) and suites for TLS 1.3; empty
  // keeps OpenSSL's defaults. The benchmarks pin one.
  void SetCipherList(const std::string& Tls12, const std::string& Tls13);

  // ---- operation
  // Starts TLS on the open connection now: nothing received after this call
  // is read as plain text any more. OnTlsDone reports the end.
  void StartTls();
  // The handshake has completed on the current connection.
  bool Established() const;
  // Negotiated protocol and cipher ("" before the handshake).
  std::string Version() const;
  std::string Cipher() const;
  // The SHA-256 fingerprint (as TlsCertificateFingerprint gives it) of the
  // certificate the peer presented in the last handshake, also one that
  // failed its check; "" when none was seen.
  const std::string& PeerFingerprint() const { return FPeerFingerprint; }
  // The last failure: a code above (0 if none) and its full text.
  int32_t LastTlsError() const { return FLastCode; }
  const std::string& LastTlsErrorText() const { return FLastText; }

  // ---- events (Sender is the socket)
  TSessionConnected OnTlsDone;
  TTlsErrorEvent OnTlsError;

  // ---- the socket's side
  bool Active() const override;
  bool ReadNotice() override;
  bool OfferData() override;
  int32_t Pending() override;
  int32_t Waiting() override;
  int32_t Read(void* Buffer, int32_t BufferSize, int32_t Flags) override;
  void ReceiveLoopEnded() override;
  void Write(const void* Data, int32_t Len) override;
  bool SessionConnected(uint16_t Error) override;
  void Closing(bool Graceful) override;
  void SocketDestroyed() override;

 private:
  struct Engine;  // the OpenSSL objects

  bool Begin(bool AtConnect);
  // The steps of Begin; each false with the reason in Why.
  bool PrepareContext(std::string& Why);
  bool LoadOwnCertificate(std::string& Why);
  bool SetPeerCheck(std::string& Why);
  bool CreateConnection(std::string& Why);
  bool SetPeerName(std::string& Why);
  void FeedHeldBytes();
  void MarkStarted(bool AtConnect);
  void Pull();
  void FlushOutput();
  void Advance();
  void Fail(int32_t Code, const std::string& Text);
  void Reset();
  void ApplyPendingWrites();

  TCustomWSocket* FSocket;
  std::unique_ptr<Engine> FEngine;
  bool FImplicit = false;
  bool FInsecureSkipVerify = false;
  bool FContextStale = true;
  std::string FHostName;
  std::string FCAFile;
  std::string FCertFile;
  std::string FKeyFile;
  std::string FCertPem;
  std::string FKeyPem;
  std::string FPinned;
  std::string FPeerFingerprint;
  std::string FCipher12;
  std::string FCipher13;
  int32_t FLastCode = 0;
  std::string FLastText;
};

}  // namespace brelvik
