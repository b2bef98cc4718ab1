#include "Pop3Session.h"

#include "HostSetting.h"
#include <set>

#include "Signals.h"
#include "Text.h"

namespace popfetch {

using namespace brelvik;

namespace {

// Interrupted by a signal: not an error of the server or the network.
class Interrupted : public SessionError {
 public:
  Interrupted() : SessionError(kExitInterrupted, "stopped by a signal") {}
};

constexpr uint16_t kConnectionLost = 10004;
// Commands on the wire at once when the server pipelines. Enough to keep a
// link with a long round trip busy; small enough that an interrupted run
// has little in flight.
constexpr int32_t kPipelineDepth = 64;
// Longest line accepted from the server: a message may have long lines, but
// memory stays bounded.
constexpr int32_t kMaxLine = 64 << 20;
// Most messages a listing may hold (memory stays bounded whatever the server sends).
constexpr size_t kMaxMessages = 2000000;

// RFC 2449 response codes that mean "try again later", not "wrong password".
bool TemporaryRefusal(const std::string& reply) {
  for (const char* code : {"[IN-USE]", "[LOGIN-DELAY]", "[SYS/TEMP]"})
    if (reply.find(code) != std::string::npos) return true;
  return false;
}

// The exit status of a failed TLS start: a certificate that failed its
// check, or a port without TLS, fail the same way on every run.
ExitCode TlsFailureCode(uint16_t Error) {
  switch (Error) {
    case brelvik::TlsErrUntrusted:
    case brelvik::TlsErrHostMismatch:
    case brelvik::TlsErrExpired:
    case brelvik::TlsErrVerify: return kExitCertificate;
    case brelvik::TlsErrHandshake: return kExitNoTls;
    case brelvik::TlsErrSetup: return kExitConfig;
    default: return kExitNetwork;
  }
}

bool IsTlsFailure(uint16_t Error) { return Error >= brelvik::TlsErrHandshake && Error <= brelvik::TlsErrStream; }

}  // namespace

Pop3Session::Pop3Session(const Account& A, Reporter& R) : account_(A), out_(R) {
  cli_ = std::make_unique<TTlsPop3Cli>(nullptr);
  cli_->SetLineLimit(kMaxLine);
  cli_->OnRequestDone = [this](TObject*, TPop3Request, uint16_t Error) {
    done_ = true;
    error_ = Error;
  };
  cli_->OnResponse = [this](TObject*, const std::string&) { lastActivity_ = std::chrono::steady_clock::now(); };
  if (out_.Verbose()) cli_->OnDisplay = [this](TObject*, const std::string& Msg) { out_.Trace(Msg); };
  cli_->CtrlSocket()->OnSocksError = [this](TObject*, int32_t Error, const std::string& Msg) {
    socksError_ = Msg + " (SOCKS error " + std::to_string(Error) + ")";
  };
}

Pop3Session::~Pop3Session() {
  Abort();
  // A completion still queued for the client's window goes with it.
  cli_.reset();
}

std::string Pop3Session::Where() const {
  const ConnectionOptions& c = account_.connection;
  std::string w = HostPortText(c.host, c.port);
  if (c.proxy != ProxyKind::None) w += " through the proxy " + HostPortText(c.proxyHost, c.proxyPort);
  return w;
}

std::string Pop3Session::ServerSaid() const {
  std::string s = cli_->ErrorMessage();
  if (s.empty()) s = cli_->LastResponse();
  return Printable(s);
}

uint16_t Pop3Session::Run(const std::function<void()>& Start, const char* What) {
  done_ = false;
  error_ = 0;
  lastActivity_ = std::chrono::steady_clock::now();
  try {
    Start();
  } catch (const Pop3Exception& E) {
    throw SessionError(kExitProtocol, std::string(What) + ": " + E.Message());
  } catch (const Exception& E) {
    throw SessionError(kExitNetwork, std::string(What) + ": " + E.Message());
  }
  const auto timeout = std::chrono::seconds(account_.connection.timeoutSeconds);
  for (;;) {
    Application.ProcessMessages();
    if (done_) return error_;
    if (StopRequested()) {
      Abort();
      throw Interrupted();
    }
    const auto idle = std::chrono::steady_clock::now() - lastActivity_;
    if (idle >= timeout) {
      Abort();
      throw SessionError(kExitNetwork, std::string(What) + ": no answer from " + Where() + " for " +
                                           std::to_string(account_.connection.timeoutSeconds) + " s");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - idle).count();
    WaitMessageTimeout(int(left > 1000 ? 1000 : left + 1));
  }
}

void Pop3Session::NetworkFailure(const std::string& What, uint16_t Error) {
  std::string why;
  if (!socksError_.empty())
    why = "the proxy " + HostPortText(account_.connection.proxyHost, account_.connection.proxyPort) +
          " refused: " + socksError_;
  else if (Error == kConnectionLost) why = "the server closed the connection";
  else why = ServerSaid();
  if (why.rfind("-ERR ", 0) == 0) why.erase(0, 5);
  throw SessionError(kExitNetwork, What + " " + Where() + ": " + why);
}

void Pop3Session::TlsFailure(const std::string& What, uint16_t Error, const std::string& Outcome) {
  const ConnectionOptions& c = account_.connection;
  std::string why = ServerSaid();
  if (why.rfind("-ERR ", 0) == 0) why.erase(0, 5);
  std::string text = What + " " + Where() + ": " + why;
  const std::string seen = cli_->Tls().PeerFingerprint();
  const ExitCode code = TlsFailureCode(Error);
  if (code == kExitCertificate && c.tlsFingerprint.empty() && !seen.empty())
    text += " (its SHA-256 fingerprint is " + seen +
            "; tls_fingerprint pins a certificate once you have made sure that it is the server's own)";
  if (code == kExitCertificate && !c.tlsFingerprint.empty()) text += "; tls_fingerprint is " + c.tlsFingerprint;
  // A server that answers TLS with plain text is most likely a plain port.
  if (Error == brelvik::TlsErrHandshake && c.tls == TlsMode::Implicit)
    text += "; is " + c.port +
            " the plain POP3 port? For STLS on it use --starttls (tls = starttls); TLS from the first byte "
            "is usually on port 995";
  throw SessionError(code, text + "; " + Outcome);
}

void Pop3Session::Connect(const Secret* ProxyPassword) {
  cli_->SetHost(account_.connection.host);
  cli_->SetPort(account_.connection.port);
  const ConnectionOptions& c = account_.connection;
  TWSocket& s = *cli_->CtrlSocket();
  if (c.proxy != ProxyKind::None) {
    s.SetSocksServer(c.proxyHost);
    s.SetSocksPort(c.proxyPort);
    s.SetSocksLevel(c.proxy == ProxyKind::Socks5 ? "5" : (c.proxy == ProxyKind::Socks4a ? "4A" : "4"));
    if (!c.proxyUser.empty()) {
      s.SetSocksUsercode(c.proxyUser);
      if (ProxyPassword) {
        s.SetSocksPassword(ProxyPassword->Reveal());
        s.SetSocksAuthentication(socksAuthenticateUsercode);
      }
    }
  }
  cli_->SetTlsImplicit(c.tls == TlsMode::Implicit);
  cli_->Tls().SetCAFile(c.caFile);
  cli_->Tls().SetInsecureSkipVerify(c.insecureSkipVerify);
  cli_->Tls().SetPinnedFingerprint(c.tlsFingerprint);
  if (c.insecureSkipVerify) out_.Warning("the server's certificate is not checked (--insecure-skip-verify)");
  out_.Note("connecting to " + Where() + (c.tls == TlsMode::Implicit ? " with TLS" : ""));
  uint16_t e = Run([this] { cli_->Connect(); }, "connect");
  // The proxy password is only needed for the handshake.
  s.SetSocksPassword(std::string(s.SocksPassword().size(), '\0'));
  if (IsTlsFailure(e)) TlsFailure("TLS failed with", e, "no password was sent");
  if (e != 0) NetworkFailure("cannot connect to", e);
  greeting_ = cli_->LastResponse();
  // Bytes count as a sign of life, not only whole lines: a long line on a
  // slow link must not look like a silent server. The engine installed its
  // handler while connecting; it is wrapped, not replaced.
  TDataAvailable engine = s.OnDataAvailable;
  s.OnDataAvailable = [this, engine](TObject* Sender, uint16_t Error) {
    lastActivity_ = std::chrono::steady_clock::now();
    if (engine) engine(Sender, Error);
  };
}

void Pop3Session::ReadCapabilities() {
  uint16_t e = Run([this] { cli_->Capa(); }, "CAPA");
  if (e == kConnectionLost || cli_->ProtocolState() == pop3Disconnected) NetworkFailure("lost the connection to", e);
  const TlsMode mode = account_.connection.tls;
  if (mode != TlsMode::Implicit) {
    const bool offered = e == 0 && cli_->HasCapability("STLS");
    if (!offered && mode == TlsMode::StartTls)
      throw SessionError(kExitNoTls, "the server at " + Where() +
                                         " offers no STLS (tls = starttls, --starttls, asks for it); no password "
                                         "was sent");
    // No TLS on offer: a relay may have taken STLS out of the list, so the
    // login waits for the user's explicit choice, except on this machine.
    if (!offered && mode == TlsMode::Auto && !PlainTextIsLocal())
      throw SessionError(kExitNoTls, "the server at " + Where() +
                                         " offers no TLS (no STLS among its capabilities), so popfetch sent no "
                                         "password. If the server has TLS on another port, set tls = implicit "
                                         "(--tls; port 995); to log in without TLS all the same, set tls = off "
                                         "(--no-tls)");
    if (mode == TlsMode::Off) WarnPlainText();
    if (offered && mode != TlsMode::Off) {
      out_.Note("starting TLS (STLS)");
      const uint16_t t = Run([this] { cli_->Stls(); }, "STLS");
      // A server that offers TLS and then fails it gets no password in the
      // clear: that is what an attacker in the middle would arrange.
      if (IsTlsFailure(t))
        TlsFailure("STLS failed at", t, "no password is sent in the clear to a server that offers TLS");
      if (t != 0) {
        std::string why = ServerSaid();
        if (why.rfind("-ERR ", 0) == 0) why.erase(0, 5);
        // Refused: as permanent as no STLS at all, unless the server says
        // to come back later.
        throw SessionError(t == kConnectionLost || TemporaryRefusal(why) ? kExitNetwork : kExitNoTls,
                           "STLS failed at " + Where() + ": " + why +
                               "; no password is sent in the clear to a server that offers TLS");
      }
      // The capabilities before TLS are not to be trusted (RFC 2595).
      e = Run([this] { cli_->Capa(); }, "CAPA");
      if (e == kConnectionLost || cli_->ProtocolState() == pop3Disconnected)
        NetworkFailure("lost the connection to", e);
    }
  }
  if (cli_->TlsActive()) out_.Note("TLS: " + cli_->Tls().Version() + " " + cli_->Tls().Cipher());
  const bool announced = e == 0 && cli_->HasCapability("PIPELINING");
  pipelining_ = account_.pipelining == PipeliningMode::On || (account_.pipelining == PipeliningMode::Auto && announced);
  out_.Note(std::string("the server ") + (announced ? "announces" : "does not announce") + " PIPELINING; " +
            (pipelining_ ? "pipelining" : "one command at a time"));
}

bool Pop3Session::PlainTextIsLocal() const {
  return PlainTextStaysOnThisMachine(account_.connection, cli_->CtrlSocket()->GetPeerAddr());
}

void Pop3Session::WarnPlainText() {
  // Once per run and account, however often the account connects.
  static std::set<std::string> warned;
  if (PlainTextIsLocal() || !warned.insert(account_.name + "\n" + Where()).second) return;
  out_.Warning("TLS is off (tls = off, --no-tls): the login and the mail cross the network to " + Where() +
               " unencrypted");
}

void Pop3Session::Login(const Secret& Password) {
  const size_t lt = greeting_.find('<');
  const bool stamp = lt != std::string::npos && greeting_.find('>', lt) != std::string::npos;
  bool apop = account_.auth == AuthMethod::Apop || (account_.auth == AuthMethod::Auto && stamp);
  if (apop && !stamp)
    throw SessionError(kExitLogin, "the server at " + Where() + " offers no APOP (its greeting has no timestamp)");
  cli_->SetUserName(account_.user);
  cli_->SetPassWord(Password.Reveal());
  auto refused = [this](const std::string& step) {
    std::string reply = ServerSaid();
    if (cli_->ProtocolState() == pop3Disconnected) NetworkFailure("the login was cut off by", kConnectionLost);
    if (TemporaryRefusal(reply))
      throw SessionError(kExitNetwork, "the server is busy, try later (" + step + "): " + reply);
    throw SessionError(kExitLogin, "login as " + Printable(account_.user) + " refused (" + step + "): " + reply);
  };
  uint16_t e;
  if (apop) {
    out_.Note("logging in with APOP");
    e = Run([this] { cli_->APop(); }, "APOP");
    if (e == kConnectionLost) NetworkFailure("the login was cut off by", e);
    if (e != 0) refused("APOP");
  } else {
    out_.Note("logging in with USER/PASS");
    e = Run([this] { cli_->User(); }, "USER");
    if (e == kConnectionLost) NetworkFailure("the login was cut off by", e);
    if (e != 0) refused("USER");
    e = Run([this] { cli_->Pass(); }, "PASS");
    if (e == kConnectionLost) NetworkFailure("the login was cut off by", e);
    if (e != 0) refused("PASS");
  }
  // The client keeps no copy of the password beyond the login: overwritten
  // in place (same length, same storage), then emptied.
  cli_->SetPassWord(std::string(cli_->PassWord().size(), '\0'));
  cli_->SetPassWord(std::string());
}

std::vector<ServerMessage> Pop3Session::Listing(bool& HasUidl) {
  std::vector<ServerMessage> msgs;
  bool overflow = false;
  cli_->OnListLine = [this, &msgs, &overflow](TObject*) {
    // A listing without end is read to its end, but not kept.
    if (msgs.size() >= kMaxMessages) {
      overflow = true;
      return;
    }
    ServerMessage m;
    m.number = cli_->MsgNum();
    m.size = uint64_t(uint32_t(cli_->MsgSize()));
    if (m.number > 0) msgs.push_back(m);
  };
  cli_->SetMsgNum(0);
  uint16_t e = Run([this] { cli_->List(); }, "LIST");
  cli_->OnListLine = nullptr;
  if (e == kConnectionLost) NetworkFailure("lost the connection to", e);
  if (e != 0) throw SessionError(kExitProtocol, "the server refused LIST: " + ServerSaid());
  std::vector<std::pair<int32_t, std::string>> uidls;
  cli_->OnUidlLine = [this, &uidls, &overflow](TObject*) {
    if (uidls.size() >= kMaxMessages) {
      overflow = true;
      return;
    }
    uidls.emplace_back(cli_->MsgNum(), cli_->MsgUidl());
  };
  cli_->SetMsgNum(0);
  e = Run([this] { cli_->Uidl(); }, "UIDL");
  cli_->OnUidlLine = nullptr;
  if (e == kConnectionLost) NetworkFailure("lost the connection to", e);
  HasUidl = e == 0;
  if (overflow)
    throw SessionError(kExitProtocol, "the server lists more than " + std::to_string(kMaxMessages) + " messages");
  if (HasUidl) {
    size_t j = 0;
    for (auto& [num, uidl] : uidls) {
      // Both listings are in number order; a number missing from one of
      // them is simply left out.
      while (j < msgs.size() && msgs[j].number < num) ++j;
      if (j < msgs.size() && msgs[j].number == num) msgs[j].uidl = uidl;
    }
  }
  return msgs;
}

uint16_t Pop3Session::RunBatch(const std::function<void(TPipelinedPop3Cli&)>& Fill) {
  cli_->SetPipelineDepth(pipelining_ ? kPipelineDepth : 1);
  Fill(*cli_);
  if (cli_->BatchPending() == 0) return 0;
  uint16_t e = Run([this] { cli_->StartBatch(); }, "retrieval");
  return e;
}

void Pop3Session::Quit() {
  uint16_t e = Run([this] { cli_->Quit(); }, "QUIT");
  if (e == kConnectionLost) NetworkFailure("lost the connection before QUIT was answered by", e);
  if (e != 0) throw SessionError(kExitProtocol, "the server refused QUIT: " + ServerSaid());
}

void Pop3Session::Abort() noexcept {
  if (!cli_) return;
  try {
    if (cli_->ProtocolState() != pop3Disconnected || cli_->State() != pop3Ready) cli_->Abort();
  } catch (...) {
  }
}

}  // namespace popfetch
