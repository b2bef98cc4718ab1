// TLS over the socket's own notifications. OpenSSL talks to a BIO pair: the
// wire's bytes are received straight into the pair's buffer (no copy of our
// own), and what OpenSSL writes into it goes to the socket's send queue.
// Nothing here blocks: the handshake moves on with each read notification,
// and every report (success or failure) is made from one: ReadNotice, at
// the start of a receive pass, where the socket is ready for a close.
#include "WSocketTls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "detail/ScopeGuard.h"

namespace brelvik {

namespace {

// Each direction of the BIO pair. Bounds what is read from Winsock ahead of
// the application (the rest stays there, under TCP's flow control) and how
// much one SSL_write emits before it is queued.
constexpr size_t kPairBufferSize = 128 * 1024;

std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return "no further detail";
  const char* r = ERR_reason_error_string(last);
  if (r) return r;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

bool IsIpLiteral(const std::string& Name) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, Name.c_str(), &a4) == 1 || inet_pton(AF_INET6, Name.c_str(), &a6) == 1;
}

std::string Fingerprint(X509* Cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!Cert || X509_digest(Cert, EVP_sha256(), md, &len) != 1) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The colon form of a SHA-256 fingerprint given as 32 hex pairs, with or
// without colons between them, in either case; "" for anything else.
std::string NormalizedFingerprint(const std::string& Text) {
  const bool colons = Text.find(':') != std::string::npos;
  if (Text.size() != (colons ? 95u : 64u)) return std::string();
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    if (colons && i % 3 == 2) {
      if (c != ':') return std::string();
      continue;
    }
    if (!std::isxdigit(c)) return std::string();
    if (!out.empty() && out.size() % 3 == 2) out += ':';
    out += char(std::toupper(c));
  }
  return out;
}

X509* PeerCertificate(SSL* Ssl) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  return SSL_get0_peer_certificate(Ssl);
#else
  X509* c = SSL_get_peer_certificate(Ssl);
  if (c) X509_free(c);  // the session keeps its own reference
  return c;
#endif
}

// Notes the fingerprint of the certificate under verification (the peer's
// own, at every depth) for PeerFingerprint: a certificate that fails its
// check is not kept by OpenSSL, but its fingerprint helps the user check it.
int NoteLeaf(int Ok, X509_STORE_CTX* Store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr;
  if (seen && seen->empty()) *seen = Fingerprint(X509_STORE_CTX_get0_cert(Store));
  return Ok;
}

struct BioFree {
  void operator()(BIO* B) const { BIO_free(B); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const std::string& Text) { return BioPtr(BIO_new_mem_buf(Text.data(), int(Text.size()))); }

// The chain of a PEM text into the context: the first certificate is the
// context's own, the rest its chain.
bool UseCertificatePem(SSL_CTX* Ctx, const std::string& Pem) {
  BioPtr bio = MemoryBio(Pem);
  if (!bio) return false;
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!leaf) return false;
  const bool ok = SSL_CTX_use_certificate(Ctx, leaf) == 1;
  X509_free(leaf);
  if (!ok) return false;
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(Ctx, extra) != 1) {
      X509_free(extra);
      return false;
    }
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return true;
}

bool UseKeyPem(SSL_CTX* Ctx, const std::string& Pem) {
  BioPtr bio = MemoryBio(Pem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return false;
  const bool ok = SSL_CTX_use_PrivateKey(Ctx, key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

std::string TlsCertificateFingerprint(const std::string& CertPem) {
  BioPtr bio = MemoryBio(CertPem);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) {
    ERR_clear_error();
    return std::string();
  }
  std::string fp = Fingerprint(cert);
  X509_free(cert);
  return fp;
}

std::string WSocketTlsErrorDesc(int32_t ErrCode) {
  switch (ErrCode) {
    case TlsErrHandshake: return "TLS handshake failed";
    case TlsErrClosedInHandshake: return "connection closed during the TLS handshake";
    case TlsErrUntrusted: return "TLS certificate not trusted";
    case TlsErrHostMismatch: return "TLS certificate does not match the host name";
    case TlsErrExpired: return "TLS certificate expired or not yet valid";
    case TlsErrVerify: return "TLS certificate verification failed";
    case TlsErrSetup: return "TLS set-up failed";
    case TlsErrStream: return "TLS stream error";
    default: return WSocketErrorDesc(ErrCode);
  }
}

struct TWSocketTls::Engine {
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  BIO* Inner = nullptr;  // OpenSSL's end of the pair (owned by Ssl)
  BIO* Net = nullptr;    // the wire's end
  uintptr_t Conn = 0;    // the connection served; 0: none
  bool Started = false;
  bool AtConnect = false;
  bool HandshakeDone = false;
  bool JustEstablished = false;
  bool Failed = false;
  bool FailReported = false;
  bool PeerEof = false;     // the wire has ended
  bool PeerClosed = false;  // close_notify received
  bool NoticePosted = false;
  bool ReadInPass = false;  // the application read since the last notification
  bool Reporting = false;
  int32_t Busy = 0;        // inside an OpenSSL call (a handler may close meanwhile)
  std::string PendingOut;  // written before the handshake ended

  void FreeSsl() {
    if (Ssl) SSL_free(Ssl);  // frees Inner
    if (Net) BIO_free(Net);
    Ssl = nullptr;
    Inner = nullptr;
    Net = nullptr;
  }
  ~Engine() {
    FreeSsl();
    if (Ctx) SSL_CTX_free(Ctx);
  }
};

namespace {
// E.Busy counts the calls into OpenSSL now running, one inside the other
// when a handler pumps messages.
auto BusyScope(int32_t& Busy) {
  ++Busy;
  return detail::OnScopeExit([&Busy] { --Busy; });
}
}  // namespace

TWSocketTls::TWSocketTls(TCustomWSocket& Socket) : FSocket(&Socket), FEngine(std::make_unique<Engine>()) {
  Attach(Socket, this);
}

TWSocketTls::~TWSocketTls() {
  if (FSocket) Detach(*FSocket, this);
}

void TWSocketTls::SetCAFile(const std::string& v) {
  FCAFile = v;
  FContextStale = true;
}

void TWSocketTls::SetInsecureSkipVerify(bool v) {
  FInsecureSkipVerify = v;
  FContextStale = true;
}

void TWSocketTls::SetPinnedFingerprint(const std::string& v) {
  if (v == FPinned) return;  // the context made for it stays usable
  FPinned = v;
  FContextStale = true;
}

void TWSocketTls::SetServerCertificate(const std::string& CertFile, const std::string& KeyFile) {
  FCertFile = CertFile;
  FKeyFile = KeyFile;
  FCertPem.clear();
  FKeyPem.clear();
  FContextStale = true;
}

void TWSocketTls::SetServerCertificatePem(const std::string& CertPem, const std::string& KeyPem) {
  FCertPem = CertPem;
  FKeyPem = KeyPem;
  FCertFile.clear();
  FKeyFile.clear();
  FContextStale = true;
}

void TWSocketTls::SetCipherList(const std::string& Tls12, const std::string& Tls13) {
  FCipher12 = Tls12;
  FCipher13 = Tls13;
  FContextStale = true;
}

// ---------------------------------------------------------------- state

bool TWSocketTls::Active() const {
  return FSocket != nullptr && FEngine->Started && FEngine->Conn == ConnectionId(*FSocket);
}

bool TWSocketTls::Established() const { return Active() && FEngine->HandshakeDone && !FEngine->Failed; }

std::string TWSocketTls::Version() const {
  return Established() ? std::string(SSL_get_version(FEngine->Ssl)) : std::string();
}

std::string TWSocketTls::Cipher() const {
  return Established() ? std::string(SSL_get_cipher_name(FEngine->Ssl)) : std::string();
}

void TWSocketTls::Reset() {
  Engine& E = *FEngine;
  E.FreeSsl();
  FPeerFingerprint.clear();
  E.Conn = 0;
  E.Started = false;
  E.AtConnect = false;
  E.HandshakeDone = false;
  E.JustEstablished = false;
  E.Failed = false;
  E.FailReported = false;
  E.PeerEof = false;
  E.PeerClosed = false;
  E.NoticePosted = false;
  E.PendingOut.clear();
}

void TWSocketTls::Fail(int32_t Code, const std::string& Text) {
  Engine& E = *FEngine;
  if (E.Failed) return;
  E.Failed = true;
  FLastCode = Code;
  FLastText = Text;
  // Reported from the next read notification, where a close is safe.
  if (FSocket && !E.NoticePosted) {
    E.NoticePosted = true;
    PostReadNotice(*FSocket);
  }
}

// ---------------------------------------------------------------- start

void TWSocketTls::StartTls() {
  if (!FSocket || FSocket->State() != wsConnected || FSocket->HSocket() == INVALID_SOCKET)
    throw ESocketException("StartTls: not connected");
  if (Active()) throw ESocketException("StartTls: TLS already started on this connection");
  Begin(false);
}

bool TWSocketTls::SessionConnected(uint16_t Error) {
  if (FEngine->Reporting || !FImplicit || Error != 0 || !FSocket) return false;
  Begin(true);
  return true;
}

// Starts the handshake on the connection of the moment: a context (kept
// while the settings stay), a connection object on a BIO pair, the name to
// check for a client, then the bytes a layer below already holds.
bool TWSocketTls::Begin(bool AtConnect) {
  Reset();
  ERR_clear_error();
  std::string why;
  if (!PrepareContext(why) || !CreateConnection(why) || (!IsServer() && !SetPeerName(why))) {
    MarkStarted(AtConnect);
    Fail(TlsErrSetup, "TLS set-up failed: " + why);
    return false;
  }
  // Read while the filter is still inactive.
  FeedHeldBytes();
  MarkStarted(AtConnect);
  Advance();
  return true;
}

void TWSocketTls::MarkStarted(bool AtConnect) {
  Engine& E = *FEngine;
  E.Conn = ConnectionId(*FSocket);
  E.Started = true;
  E.AtConnect = AtConnect;
}

// The context is made anew only after a setting changed.
bool TWSocketTls::PrepareContext(std::string& Why) {
  Engine& E = *FEngine;
  if (FContextStale && E.Ctx) {
    SSL_CTX_free(E.Ctx);
    E.Ctx = nullptr;
  }
  if (E.Ctx) return true;
  SSL_CTX* ctx = SSL_CTX_new(IsServer() ? TLS_server_method() : TLS_client_method());
  if (!ctx) {
    Why = OpenSslReason();
    return false;
  }
  E.Ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!FCipher12.empty() && SSL_CTX_set_cipher_list(ctx, FCipher12.c_str()) != 1) {
    Why = "cipher list " + FCipher12 + ": " + OpenSslReason();
    return false;
  }
  if (!FCipher13.empty() && SSL_CTX_set_ciphersuites(ctx, FCipher13.c_str()) != 1) {
    Why = "cipher suites " + FCipher13 + ": " + OpenSslReason();
    return false;
  }
  if (!(IsServer() ? LoadOwnCertificate(Why) : SetPeerCheck(Why))) return false;
  FContextStale = false;
  return true;
}

// A server's certificate and key: given as PEM text, or as files.
bool TWSocketTls::LoadOwnCertificate(std::string& Why) {
  SSL_CTX* ctx = FEngine->Ctx;
  if (!FCertPem.empty()) {
    if (!UseCertificatePem(ctx, FCertPem)) {
      Why = "cannot use the certificate given: " + OpenSslReason();
      return false;
    }
    if (!UseKeyPem(ctx, FKeyPem) || SSL_CTX_check_private_key(ctx) != 1) {
      Why = "cannot use the key given: " + OpenSslReason();
      return false;
    }
    return true;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, FCertFile.c_str()) != 1) {
    Why = "cannot use certificate " + FCertFile + ": " + OpenSslReason();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, FKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    Why = "cannot use key " + FKeyFile + ": " + OpenSslReason();
    return false;
  }
  return true;
}

// How a client checks the server's certificate: against a pinned
// fingerprint, against the CA file or the system's store, or not at all.
bool TWSocketTls::SetPeerCheck(std::string& Why) {
  SSL_CTX* ctx = FEngine->Ctx;
  if (!FPinned.empty()) {
    // The pin replaces the chain: the certificate is compared once the
    // handshake has brought it, before anything of ours is sent.
    if (NormalizedFingerprint(FPinned).empty()) {
      Why = "the pinned fingerprint \"" + FPinned + "\" is no SHA-256 fingerprint";
      return false;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  if (FInsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NoteLeaf);
  if (!FCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, FCAFile.c_str(), nullptr) != 1) {
      Why = "cannot read CA file " + FCAFile + ": " + OpenSslReason();
      return false;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    Why = "cannot load the system's CA store: " + OpenSslReason();
    return false;
  }
  return true;
}

// The connection object, on a BIO pair whose network end this filter feeds
// and drains.
bool TWSocketTls::CreateConnection(std::string& Why) {
  Engine& E = *FEngine;
  SSL* ssl = SSL_new(E.Ctx);
  if (!ssl) {
    Why = OpenSslReason();
    return false;
  }
  BIO* inner = nullptr;
  BIO* net = nullptr;
  if (BIO_new_bio_pair(&inner, kPairBufferSize, &net, kPairBufferSize) != 1) {
    SSL_free(ssl);
    Why = OpenSslReason();
    return false;
  }
  SSL_set_bio(ssl, inner, inner);
  SSL_set_app_data(ssl, &FPeerFingerprint);
  E.Ssl = ssl;
  E.Inner = inner;
  E.Net = net;
  if (IsServer()) SSL_set_accept_state(ssl);
  else SSL_set_connect_state(ssl);
  return true;
}

// A client's name for the server: checked against the certificate (unless
// pinned or unchecked) and sent as SNI, which carries names only, never
// addresses.
bool TWSocketTls::SetPeerName(std::string& Why) {
  SSL* ssl = FEngine->Ssl;
  const std::string name = FHostName.empty() ? FSocket->Addr() : FHostName;
  if (!FInsecureSkipVerify && FPinned.empty()) {
    if (name.empty()) {
      Why = "no host name to verify the certificate against";
      return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIpLiteral(name)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        Why = "bad address " + name;
        return false;
      }
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, name.c_str()) != 1) {
        Why = "bad host name " + name;
        return false;
      }
    }
  }
  if (!name.empty() && !IsIpLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  return true;
}

// Bytes a layer already took from Winsock (after the proxy's reply) are the
// first of the TLS stream.
void TWSocketTls::FeedHeldBytes() {
  char held[512];
  for (int32_t n; (n = TakeLayerHeld(*FSocket, held, int32_t(sizeof held))) > 0;) BIO_write(FEngine->Net, held, n);
}

// ---------------------------------------------------------------- the wire

void TWSocketTls::Pull() {
  Engine& E = *FEngine;
  if (!E.Net || E.PeerEof) return;
  for (;;) {
    char* room = nullptr;
    const ossl_ssize_t space = BIO_nwrite0(E.Net, &room);
    if (space <= 0) return;  // the pair is full: the rest waits in Winsock
    const int32_t n = WireRecv(*FSocket, room, int32_t(space));
    if (n > 0) {
      BIO_nwrite(E.Net, &room, n);
      if (n < space) return;
      continue;
    }
    if (n == 0) {
      E.PeerEof = true;
      return;
    }
    const int code = WSocket_WSAGetLastError();
    if (code != WSAEWOULDBLOCK) E.PeerEof = true;  // reset or gone: nothing more will come
    return;
  }
}

void TWSocketTls::FlushOutput() {
  Engine& E = *FEngine;
  if (!E.Net) return;
  for (;;) {
    char* data = nullptr;
    const ossl_ssize_t n = BIO_nread0(E.Net, &data);
    if (n <= 0) return;
    if (!Active()) {
      // The connection ended meanwhile: nothing goes to another one.
      BIO_nread(E.Net, &data, int(n));
      continue;
    }
    WireSend(*FSocket, data, int32_t(n));
    BIO_nread(E.Net, &data, int(n));
  }
}

// Moves the handshake on; on its end, the pending plain bytes go out.
void TWSocketTls::Advance() {
  Engine& E = *FEngine;
  if (E.HandshakeDone || E.Failed || !E.Ssl) return;
  const auto busy = BusyScope(E.Busy);
  ERR_clear_error();
  const int r = SSL_do_handshake(E.Ssl);
  FlushOutput();
  if (!IsServer() && FPeerFingerprint.empty()) FPeerFingerprint = Fingerprint(PeerCertificate(E.Ssl));
  if (r == 1) {
    if (!IsServer() && !FPinned.empty() && FPeerFingerprint != NormalizedFingerprint(FPinned)) {
      Fail(TlsErrVerify, "TLS certificate is not the pinned one: its SHA-256 fingerprint is " +
                             (FPeerFingerprint.empty() ? std::string("unknown (no certificate)") : FPeerFingerprint));
      return;
    }
    E.HandshakeDone = true;
    E.JustEstablished = true;
    ApplyPendingWrites();
    return;
  }
  const int err = SSL_get_error(E.Ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    if (E.PeerEof && BIO_ctrl_pending(E.Inner) == 0)
      Fail(TlsErrClosedInHandshake, WSocketTlsErrorDesc(TlsErrClosedInHandshake));
    return;
  }
  const long verify = SSL_get_verify_result(E.Ssl);
  if (verify != X509_V_OK && !IsServer()) {
    const std::string why = X509_verify_cert_error_string(verify);
    switch (verify) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        const std::string name = FHostName.empty() ? FSocket->Addr() : FHostName;
        Fail(TlsErrHostMismatch, "TLS certificate does not match the host name " + name + ": " + why);
        return;
      }
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        Fail(TlsErrExpired, "TLS certificate expired or not yet valid: " + why);
        return;
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_UNTRUSTED: Fail(TlsErrUntrusted, "TLS certificate not trusted: " + why); return;
      default: Fail(TlsErrVerify, "TLS certificate verification failed: " + why); return;
    }
  }
  if (E.PeerEof && err == SSL_ERROR_SYSCALL) {
    Fail(TlsErrClosedInHandshake, WSocketTlsErrorDesc(TlsErrClosedInHandshake));
    return;
  }
  Fail(TlsErrHandshake, "TLS handshake failed: " + OpenSslReason());
}

void TWSocketTls::ApplyPendingWrites() {
  Engine& E = *FEngine;
  if (E.PendingOut.empty()) return;
  std::string out;
  out.swap(E.PendingOut);
  Write(out.data(), int32_t(out.size()));
}

// ---------------------------------------------------------------- the socket's side

bool TWSocketTls::ReadNotice() {
  Engine& E = *FEngine;
  TCustomWSocket& S = *FSocket;
  E.NoticePosted = false;
  E.ReadInPass = false;
  if (!E.Failed) {
    Pull();
    Advance();
  }
  const uintptr_t conn = E.Conn;
  auto current = [&] { return FSocket && ConnectionId(S) == conn && E.Conn == conn; };

  if (E.Failed) {
    if (E.FailReported) return false;
    E.FailReported = true;
    const int32_t code = FLastCode;
    const std::string text = FLastText;
    const bool inHandshake = !E.HandshakeDone;
    if (OnTlsError) OnTlsError(&S, code, text);
    if (current() && inHandshake) {
      if (E.AtConnect) {
        E.Reporting = true;
        const auto reported = detail::OnScopeExit([&E] { E.Reporting = false; });
        ReportConnected(S, uint16_t(code));
      } else if (OnTlsDone) {
        OnTlsDone(&S, uint16_t(code));
      }
    }
    if (current()) EndConnection(S, uint16_t(code));
    return false;
  }
  if (!E.HandshakeDone) return false;
  if (E.JustEstablished) {
    E.JustEstablished = false;
    if (E.AtConnect) {
      E.Reporting = true;
      const auto reported = detail::OnScopeExit([&E] { E.Reporting = false; });
      ReportConnected(S, 0);
    } else if (OnTlsDone) {
      OnTlsDone(&S, 0);
    }
    if (!current()) return false;
  }
  return true;
}

bool TWSocketTls::OfferData() {
  Engine& E = *FEngine;
  if (!E.HandshakeDone || E.Failed) return false;
  if (E.PeerEof || E.PeerClosed) return true;  // the reader gets its 0, as on a plain close
  return FSocket->RcvdCount() > 0;
}

int32_t TWSocketTls::Pending() {
  Engine& E = *FEngine;
  if (!E.HandshakeDone || E.Failed || !E.Ssl) return 0;
  int32_t n = SSL_pending(E.Ssl);
  if (n > 0) return n;
  Pull();
  const auto busy = BusyScope(E.Busy);
  ERR_clear_error();
  char probe = 0;
  const int r = SSL_peek(E.Ssl, &probe, 1);
  if (BIO_ctrl_pending(E.Net) > 0) FlushOutput();
  if (r > 0) return SSL_pending(E.Ssl);
  const int err = SSL_get_error(E.Ssl, r);
  if (err == SSL_ERROR_ZERO_RETURN) {
    E.PeerClosed = true;
  } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && !E.PeerEof) {
    Fail(TlsErrStream, "TLS stream error: " + OpenSslReason());
  }
  return 0;
}

int32_t TWSocketTls::Waiting() {
  Engine& E = *FEngine;
  if (!E.Ssl) return 0;
  return int32_t(SSL_pending(E.Ssl)) + int32_t(BIO_ctrl_pending(E.Inner));
}

int32_t TWSocketTls::Read(void* Buffer, int32_t BufferSize, int32_t Flags) {
  Engine& E = *FEngine;
  if (E.Failed) {
    WSocket_WSASetLastError(WSAECONNABORTED);
    return -1;
  }
  if (!E.HandshakeDone || !E.Ssl) {
    WSocket_WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  if (BufferSize <= 0) {
    // A zero-length probe: 0 once the stream has ended, as recv answers.
    if (E.PeerClosed || (E.PeerEof && Waiting() == 0)) return 0;
    WSocket_WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  if (SSL_pending(E.Ssl) == 0) Pull();
  const auto busy = BusyScope(E.Busy);
  ERR_clear_error();
  const bool peek = (Flags & MSG_PEEK) != 0;
  const int r = peek ? SSL_peek(E.Ssl, Buffer, BufferSize) : SSL_read(E.Ssl, Buffer, BufferSize);
  if (BIO_ctrl_pending(E.Net) > 0) FlushOutput();
  if (r > 0) {
    if (!peek) E.ReadInPass = true;
    // As Winsock does after a read that leaves bytes: announce them, unless
    // a receive loop is running and will look by itself.
    if (!peek && !E.NoticePosted && !InReceiveLoop(*FSocket) && Waiting() > 0) {
      E.NoticePosted = true;
      PostReadNotice(*FSocket);
    }
    return r;
  }
  const int err = SSL_get_error(E.Ssl, r);
  if (err == SSL_ERROR_ZERO_RETURN) {
    E.PeerClosed = true;
    return 0;
  }
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    if (E.PeerEof && BIO_ctrl_pending(E.Inner) == 0) return 0;
    WSocket_WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  // The wire ended without close_notify: an ordinary end here (the
  // protocols above frame their own data), as on a plain connection.
  if (E.PeerEof) return 0;
  Fail(TlsErrStream, "TLS stream error: " + OpenSslReason());
  WSocket_WSASetLastError(WSAECONNABORTED);
  return -1;
}

void TWSocketTls::ReceiveLoopEnded() {
  Engine& E = *FEngine;
  // A handler that reads gets what the filter holds announced (what came
  // while it read was taken from Winsock, which will not announce it); one
  // that stopped reading is left alone, as Winsock leaves it.
  if (!E.ReadInPass || E.NoticePosted || Waiting() <= 0) return;
  E.NoticePosted = true;
  PostReadNotice(*FSocket);
}

void TWSocketTls::Write(const void* Data, int32_t Len) {
  Engine& E = *FEngine;
  if (Len <= 0 || E.Failed || !E.Ssl) return;
  if (!E.HandshakeDone) {
    E.PendingOut.append(static_cast<const char*>(Data), size_t(Len));
    return;
  }
  const auto busy = BusyScope(E.Busy);
  auto* p = static_cast<const char*>(Data);
  while (Len > 0 && Active()) {
    ERR_clear_error();
    const int n = SSL_write(E.Ssl, p, Len);
    if (n > 0) {
      p += n;
      Len -= n;
      FlushOutput();
      continue;
    }
    const int err = SSL_get_error(E.Ssl, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      // The pair is full: move it to the send queue and go on.
      if (BIO_ctrl_pending(E.Net) == 0) break;  // nothing to make room with
      FlushOutput();
      continue;
    }
    Fail(TlsErrStream, "TLS stream error: " + OpenSslReason());
    return;
  }
}

void TWSocketTls::Closing(bool Graceful) {
  Engine& E = *FEngine;
  // close_notify, when nothing queued would come after it and no OpenSSL
  // call of this connection is under way (a send that found it gone).
  if (Graceful && E.Ssl && E.HandshakeDone && !E.Failed && E.Busy == 0 && E.Net) {
    ERR_clear_error();
    SSL_shutdown(E.Ssl);
    char* data = nullptr;
    for (ossl_ssize_t n; (n = BIO_nread0(E.Net, &data)) > 0;) {
      WireSendNow(*FSocket, data, int32_t(n));
      BIO_nread(E.Net, &data, int(n));
    }
  }
  // The OpenSSL objects stay until the next start or the destructor: a
  // call of this object may still be on the stack.
  E.Conn = 0;
  E.Started = false;
}

void TWSocketTls::SocketDestroyed() {
  FSocket = nullptr;
  FEngine->Conn = 0;
  FEngine->Started = false;
}

}  // namespace brelvik
