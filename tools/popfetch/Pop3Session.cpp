#include "Pop3Session.h"

#include <algorithm>
#include <map>
#include <set>

#include "HostSetting.h"
#include "JobLoop.h"
#include "Signals.h"
#include "Text.h"
#include "detail/ScopeGuard.h"

namespace popfetch {

using namespace brelvik;

namespace {

// Interrupted by a signal: not an error of the server or the network.
class Interrupted : public SessionError {
 public:
  Interrupted() : SessionError(kExitInterrupted, "stopped by a signal") {}
};

// The window of a pipelined batch: sized by the bytes of replies on the way
// (from LIST's sizes), enough to keep a link with a long round trip busy
// when megabytes sit in buffers on the way (with 4 MiB, a relay holding
// 4 MiB for 10 ms left the server idle before each 5 MB message), small
// enough that an interrupted run has little in flight; the count of
// commands and the bytes of command lines (the pipeline's default, what the
// server reads ahead) bound it too, for mailboxes of tiny messages.
constexpr int32_t kPipelineDepth = 1024;
constexpr uint64_t kPipelineReplyBytes = 16u << 20;
// Longest status line (greeting, replies) accepted from the server; lines of
// a message text longer than this come in pieces of about this size, so a
// message may have lines of any length while memory stays bounded.
constexpr int32_t kMaxLine = 64 << 10;
// A listing line (LIST, UIDL, CAPA): a unique-id has at most 70 characters
// (RFC 1939), a LIST line a few dozen, a capability a few words.
constexpr int32_t kListingLineLimit = 1024;
// The LIST and UIDL listings together, and the CAPA reply: generous for any
// real mailbox (half a million messages with 70-character ids), yet far
// below what would make the memory matter.
constexpr uint64_t kListingBudget = 32u << 20;
constexpr uint64_t kCapaBudget = 64u << 10;
// Most messages a listing may hold (memory stays bounded whatever the server sends).
constexpr size_t kMaxMessages = 2000000;
// Examples of unusable listing lines shown in the warning.
constexpr size_t kShownBadLines = 3;

// Puts a secret (if any) into a property with Put until the returned guard
// goes, and overwrites it there on every way out: a refused login, a cut
// connection and an exception alike. Same length first, so the same storage
// is overwritten; then empty.
template <class PutFn>
[[nodiscard]] auto SecretInProperty(PutFn Put, const Secret* S) {
  if (S) Put(S->Reveal());
  return detail::OnScopeExit([Put, size = S ? S->Reveal().size() : 0, put = S != nullptr] {
    if (!put) return;
    Put(std::string(size, '\0'));
    Put(std::string());
  });
}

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

bool ConfirmedReply(const std::string& Reply) {
  if (Reply.size() < 3 || Reply[0] != '+' || (Reply[1] != 'O' && Reply[1] != 'o') ||
      (Reply[2] != 'K' && Reply[2] != 'k'))
    return false;
  return Reply.size() == 3 || Reply[3] == ' ' || Reply[3] == '\t';
}

Pop3Session::Pop3Session(const Account& A, Reporter& R) : account_(A), out_(R) {
  cli_ = std::make_unique<TTlsPop3Cli>(nullptr);
  auth_ = std::make_unique<TPop3Auth>(*cli_);
  cli_->SetLineLimit(kMaxLine);
  cli_->SetSplitLongLines(true);
  cli_->OnResponse = [this](TObject*, const std::string& Line) {
    if (!budgeted_ || budgetExceeded_) return;
    budgetUsed_ += Line.size() + 2;
    if (budgetUsed_ > budgetLimit_) {
      // Not a byte more is read: the connection goes now.
      budgetExceeded_ = true;
      cli_->Abort();
    }
  };
  if (out_.Verbose()) cli_->OnDisplay = [this](TObject*, const std::string& Msg) { out_.Trace(Msg); };
  cli_->CtrlSocket()->OnSocksError = [this](TObject*, int32_t Error, const std::string& Msg) {
    socksError_ = Msg + " (SOCKS error " + std::to_string(Error) + ")";
  };
}

Pop3Session::~Pop3Session() {
  Abort();
  auth_.reset();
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

void Pop3Session::Heard() {
  lastActivity_ = std::chrono::steady_clock::now();
  localWorkAtActivity_ = JobLoop::LocalWork();
}

Task<uint16_t> Pop3Session::Run(const std::function<void()>& Start, const char* What) {
  Heard();
  try {
    Start();
  } catch (const Pop3Exception& E) {
    throw SessionError(kExitProtocol, std::string(What) + ": " + E.Message());
  } catch (const Exception& E) {
    throw SessionError(kExitNetwork, std::string(What) + ": " + E.Message());
  }
  const ConnectionOptions& c = account_.connection;
  const auto timeout = std::chrono::seconds(c.timeoutSeconds);
  // Silence is not the only way to stall: a server that drips its answer a
  // byte at a time must still send a time-out's worth of the minimum rate in
  // every time-out's length of waiting for it, or it is given up too. Only
  // the time spent waiting counts: the handling of what arrived (a slow
  // delivery above all), this account's or another's, is popfetch's own
  // time.
  const uint64_t minBytes = c.minRate * uint64_t(c.timeoutSeconds);
  std::chrono::steady_clock::duration waited{};
  uint32_t windowRead = uint32_t(cli_->CtrlSocket()->ReadCount());
  auto lastLook = std::chrono::steady_clock::now();
  auto localWorkAtLook = JobLoop::LocalWork();
  std::string stalled;  // why the server was given up; empty for a stop
  TPop3WaitOptions wait;
  // The limits are the session's own, looked at by Proceed: the wait asks it
  // after every pass and, while nothing arrives, at least every 200 ms.
  wait.TimeoutMs = 0;
  wait.Proceed = [&] {
    if (StopRequested()) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto localWork = JobLoop::LocalWork();
    const auto quiet = (now - lastLook) - (localWork - localWorkAtLook);
    if (quiet > quiet.zero()) waited += quiet;
    lastLook = now;
    localWorkAtLook = localWork;
    if ((now - lastActivity_) - (localWork - localWorkAtActivity_) >= timeout) {
      stalled = std::string(What) + ": no answer from " + Where() + " for " + std::to_string(c.timeoutSeconds) + " s";
      return false;
    }
    if (minBytes > 0 && waited >= timeout) {
      const uint32_t read = uint32_t(cli_->CtrlSocket()->ReadCount()) - windowRead;
      if (read < minBytes) {
        stalled = std::string(What) + ": " + Where() + " sends too slowly (" + std::to_string(read) + " bytes in " +
                  std::to_string(c.timeoutSeconds) + " s; min_rate asks for " + std::to_string(c.minRate) +
                  " a second)";
        return false;
      }
      waited = {};
      windowRead = uint32_t(cli_->CtrlSocket()->ReadCount());
    }
    return true;
  };
  const TPop3WaitResult result = co_await JobLoop::WaitFor(*cli_, std::move(wait));
  if (handlerError_) std::rethrow_exception(std::exchange(handlerError_, nullptr));
  if (result.End == pop3WaitDone) co_return result.Error;
  // Given up (the wait aborted the request) or stopped: a signal, or the
  // quit message the signal posts, which ends the application's wait.
  Abort();
  if (stalled.empty()) throw Interrupted();
  throw SessionError(kExitNetwork, stalled);
}

void Pop3Session::LocalWorkDone() { Heard(); }

Task<uint16_t> Pop3Session::RunListing(const std::function<void()>& Start, const char* What, uint64_t Budget,
                                       uint64_t Shown) {
  budgeted_ = true;
  budgetUsed_ = 0;
  budgetLimit_ = Budget;
  budgetExceeded_ = false;
  cli_->SetLineLimit(kListingLineLimit);
  uint16_t e = 0;
  {
    const auto restore = detail::OnScopeExit([this] {
      budgeted_ = false;
      cli_->SetLineLimit(kMaxLine);
    });
    e = co_await Run(Start, What);
  }
  if (budgetExceeded_)
    throw SessionError(kExitProtocol,
                       std::string("the server's ") + What + " reply at " + Where() + " is too large: the " +
                           (Shown == kListingBudget ? "LIST and UIDL listings take" : "reply takes") + " more than " +
                           FormatBytes(Shown) + " (it was refused before it took the memory)");
  if (cli_->LineLimitExceeded())
    throw SessionError(kExitProtocol, std::string("the server's ") + What + " reply at " + Where() +
                                          " has a line longer than " + std::to_string(kListingLineLimit) +
                                          " bytes (it was refused before it took the memory)");
  co_return e;
}

void Pop3Session::NetworkFailure(const std::string& What, uint16_t Error) {
  std::string why;
  if (!socksError_.empty())
    why = "the proxy " + HostPortText(account_.connection.proxyHost, account_.connection.proxyPort) +
          " refused: " + socksError_;
  else if (Error == kPop3ConnectionLost) why = "the server closed the connection";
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

Task<> Pop3Session::Connect(const Secret* ProxyPassword) {
  cli_->SetHost(account_.connection.host);
  cli_->SetPort(account_.connection.port);
  const ConnectionOptions& c = account_.connection;
  TWSocket& s = *cli_->CtrlSocket();
  const Secret* proxyPassword = nullptr;
  if (c.proxy != ProxyKind::None) {
    s.SetSocksServer(c.proxyHost);
    s.SetSocksPort(c.proxyPort);
    s.SetSocksLevel(c.proxy == ProxyKind::Socks5 ? "5" : (c.proxy == ProxyKind::Socks4a ? "4A" : "4"));
    if (!c.proxyUser.empty()) {
      s.SetSocksUsercode(c.proxyUser);
      if (ProxyPassword) {
        proxyPassword = ProxyPassword;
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
  uint16_t e = 0;
  {
    // The proxy password is only needed for the handshake.
    const auto proxyPasswordScope =
        SecretInProperty([&s](const std::string& v) { s.SetSocksPassword(v); }, proxyPassword);
    e = co_await Run([this] { cli_->Connect(); }, "connect");
  }
  if (IsTlsFailure(e)) TlsFailure("TLS failed with", e, "no password was sent");
  if (e != 0) NetworkFailure("cannot connect to", e);
  greeting_ = cli_->LastResponse();
  // Bytes count as a sign of life, not only whole lines: a long line on a
  // slow link must not look like a silent server. The engine installed its
  // handler while connecting; it is wrapped, not replaced.
  TDataAvailable engine = s.OnDataAvailable;
  s.OnDataAvailable = [this, engine](TObject* Sender, uint16_t Error) {
    Heard();
    // The lines it hands on (and their delivery) take popfetch's own time.
    const JobLoop::LocalWorkScope work;
    if (!engine) return;
    try {
      engine(Sender, Error);
    } catch (...) {
      // Not out through the thread's dispatching, where any account's wait
      // could meet it: the step waiting for this client throws it.
      if (!handlerError_) handlerError_ = std::current_exception();
      Abort();
    }
  };
}

Task<uint16_t> Pop3Session::Capa() {
  // -v shows the list too: it decides pipelining and TLS.
  const uint16_t e = co_await RunListing([this] { cli_->Capa(); }, "CAPA", kCapaBudget, kCapaBudget);
  if (e == 0 && out_.Verbose()) {
    for (const std::string& line : cli_->Capabilities()) out_.Trace("< " + line);
    out_.Trace("< .");
  }
  co_return e;
}

Task<> Pop3Session::ReadCapabilities() {
  uint16_t e = co_await Capa();
  if (e == kPop3ConnectionLost || cli_->ProtocolState() == pop3Disconnected)
    NetworkFailure("lost the connection to", e);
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
      const uint16_t t = co_await Run([this] { cli_->Stls(); }, "STLS");
      // A server that offers TLS and then fails it gets no password in the
      // clear: that is what an attacker in the middle would arrange.
      if (IsTlsFailure(t))
        TlsFailure("STLS failed at", t, "no password is sent in the clear to a server that offers TLS");
      if (t != 0) {
        std::string why = ServerSaid();
        if (why.rfind("-ERR ", 0) == 0) why.erase(0, 5);
        // Refused: as permanent as no STLS at all, unless the server says
        // to come back later.
        throw SessionError(t == kPop3ConnectionLost || TemporaryRefusal(why) ? kExitNetwork : kExitNoTls,
                           "STLS failed at " + Where() + ": " + why +
                               "; no password is sent in the clear to a server that offers TLS");
      }
      // The capabilities before TLS are not to be trusted (RFC 2595).
      e = co_await Capa();
      if (e == kPop3ConnectionLost || cli_->ProtocolState() == pop3Disconnected)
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

bool Pop3Session::SecretMayCrossInClear() const {
  return cli_->TlsActive() || account_.connection.tls == TlsMode::Off || PlainTextIsLocal();
}

std::string Pop3Session::AutoMechanism() const {
  if (!auth_->ServerListsSasl()) return std::string();
  // Strongest first; the token mechanisms need a token, which auto cannot
  // tell from a password.
  for (const TSaslMechanismInfo& m : SaslMechanisms())
    if (!m.TakesToken && auth_->ServerOffers(m.Name) && (!m.SendsSecret || SecretMayCrossInClear())) return m.Name;
  return std::string();
}

Task<> Pop3Session::Login(const Secret& Password) {
  cli_->SetUserName(account_.user);
  const auto passwordScope = SecretInProperty([this](const std::string& v) { cli_->SetPassWord(v); }, &Password);
  if (account_.auth == AuthMethod::Sasl) {
    co_await LoginSasl(account_.saslMechanism);
    co_return;
  }
  const size_t lt = greeting_.find('<');
  const bool stamp = lt != std::string::npos && greeting_.find('>', lt) != std::string::npos;
  if (account_.auth == AuthMethod::Auto) {
    const std::string mechanism = AutoMechanism();
    if (!mechanism.empty()) {
      out_.Note("auth = auto: " + mechanism + " is the strongest mechanism the server offers for a password");
      co_await LoginSasl(mechanism);
      co_return;
    }
    if (auth_->ServerListsSasl())
      out_.Note("auth = auto: the server's SASL line offers no mechanism for a password on this connection");
  }
  const bool apop = account_.auth == AuthMethod::Apop || (account_.auth == AuthMethod::Auto && stamp);
  if (apop && !stamp)
    throw SessionError(kExitLogin, "the server at " + Where() + " offers no APOP (its greeting has no timestamp)");
  // Some servers put a timestamp in every greeting, also for users who have
  // no APOP secret there: under auto a refused APOP is followed by USER/PASS
  // once, where the password may cross (TLS, this machine, tls = off).
  const bool fallback = apop && account_.auth == AuthMethod::Auto && SecretMayCrossInClear();
  const bool done = co_await LoginClassic(apop, fallback);
  if (done) co_return;
  out_.Note("APOP was refused (" + ServerSaid() + "); auth = auto tries USER/PASS once");
  co_await LoginClassic(false, false);
}

Task<bool> Pop3Session::LoginClassic(bool Apop, bool Fallback) {
  auto refused = [this](const std::string& step) {
    std::string reply = ServerSaid();
    if (cli_->ProtocolState() == pop3Disconnected) NetworkFailure("the login was cut off by", kPop3ConnectionLost);
    if (TemporaryRefusal(reply))
      throw SessionError(kExitNetwork, "the server is busy, try later (" + step + "): " + reply);
    throw SessionError(kExitLogin, "login as " + Printable(account_.user) + " refused (" + step + "): " + reply);
  };
  uint16_t e;
  if (Apop) {
    out_.Note("logging in with APOP");
    e = co_await Run([this] { cli_->APop(); }, "APOP");
    if (e == kPop3ConnectionLost) NetworkFailure("the login was cut off by", e);
    if (e != 0 && Fallback && cli_->ProtocolState() != pop3Disconnected && !TemporaryRefusal(ServerSaid()))
      co_return false;
    if (e != 0) refused("APOP");
    co_return true;
  }
  if (!SecretMayCrossInClear())  // ReadCapabilities stops such a session before
    throw SessionError(kExitNoTls, "no TLS to " + Where() + ": USER/PASS would send the password in the clear");
  out_.Note("logging in with USER/PASS");
  e = co_await Run([this] { cli_->User(); }, "USER");
  if (e == kPop3ConnectionLost) NetworkFailure("the login was cut off by", e);
  if (e != 0) refused("USER");
  e = co_await Run([this] { cli_->Pass(); }, "PASS");
  if (e == kPop3ConnectionLost) NetworkFailure("the login was cut off by", e);
  if (e != 0) refused("PASS");
  co_return true;
}

Task<> Pop3Session::LoginSasl(const std::string& Mechanism) {
  const TSaslMechanismInfo* info = SaslFindMechanism(Mechanism);
  if (!info)
    throw SessionError(kExitConfig, "auth = " + ToLower(Mechanism) + ": this build of popfetch has no " + Mechanism);
  if (auth_->ServerListsSasl() && !auth_->ServerOffers(Mechanism)) {
    std::string offered;
    for (const std::string& m : auth_->ServerMechanisms()) offered += (offered.empty() ? "" : " ") + m;
    throw SessionError(kExitLogin, "the server at " + Where() + " offers no " + Mechanism + " (its SASL line lists " +
                                       (offered.empty() ? std::string("none") : Printable(offered)) +
                                       "); nothing was sent");
  }
  if (info->SendsSecret && !SecretMayCrossInClear())  // ReadCapabilities stops such a session before
    throw SessionError(kExitNoTls, "no TLS to " + Where() + ": " + Mechanism + " would send the secret in the clear");
  auth_->SetMechanism(Mechanism);
  out_.Note("logging in with AUTH " + Mechanism);
  const uint16_t e = co_await Run([this] { auth_->Auth(); }, "AUTH");
  if (e == 0) co_return;
  if (e == kPop3ConnectionLost || cli_->ProtocolState() == pop3Disconnected)
    NetworkFailure("the login was cut off by", kPop3ConnectionLost);
  const std::string reply = ServerSaid();
  const std::string& code = auth_->ResponseCode();
  if (code == "SYS/TEMP" || code == "IN-USE" || code == "LOGIN-DELAY" || TemporaryRefusal(reply))
    throw SessionError(kExitNetwork, "the server is busy, try later (AUTH " + Mechanism + "): " + reply);
  if (auth_->Cancelled())
    throw SessionError(kExitProtocol, "the " + Mechanism + " exchange with " + Where() + " was given up: " + reply);
  if (info->TakesToken) {
    std::string text = "the server at " + Where() + " refused the OAuth 2.0 access token for " +
                       Printable(account_.user) + " (AUTH " + Mechanism + ": " + reply + ")";
    if (!auth_->ServerDetail().empty()) text += "; it says " + auth_->ServerDetail();
    throw SessionError(kExitLogin, text + "; the token may have expired: password_command should print a fresh one");
  }
  throw SessionError(kExitLogin,
                     "login as " + Printable(account_.user) + " refused (AUTH " + Mechanism + "): " + reply);
}

Task<ServerListing> Pop3Session::Listing() {
  ServerListing out;
  bool overflow = false;
  std::vector<std::string> bad;
  auto refuse = [&bad](const char* what, const std::string& line, const std::string& why) {
    if (bad.size() < kShownBadLines)
      bad.push_back(std::string(what) + " \"" + Printable(line, 60) + "\" (" + why + ")");
  };
  // Servers list in increasing order, which rules out a number listed twice
  // without keeping a set; only a listing out of order builds one.
  bool inOrder = true;
  std::set<int32_t> numbers;
  auto listedBefore = [&](int32_t n) {
    if (inOrder && (out.messages.empty() || n > out.messages.back().number)) return false;
    if (inOrder) {
      inOrder = false;
      for (const ServerMessage& m : out.messages) numbers.insert(m.number);
    }
    return !numbers.insert(n).second;
  };
  // UIDL first: it decides what is new, and its count of lines sizes the
  // list of messages. (It is the cheaper order for some servers too: a
  // server that reads every message's size for a first LIST has them at
  // hand after UIDL.)
  // The ids end to end in one text, each line a number and a place in it
  // (12 bytes beside the id's own), instead of a string per line.
  std::string text;
  std::vector<UidlSpan> lines;
  size_t badUidl = 0;
  cli_->OnUidlLine = [&](TObject*) {
    if (lines.size() >= kMaxMessages) {
      overflow = true;
      return;
    }
    int32_t num = 0;
    std::string_view uidl;
    std::string why;
    // The whole rest of the line is the id, not the client's cut of it.
    if (!ParseUidlLine(cli_->LastResponse(), num, uidl, why)) {
      ++badUidl;
      refuse("UIDL", cli_->LastResponse(), why);
      return;
    }
    // The listings are bounded to 32 MiB together: offsets fit in 32 bits.
    lines.push_back({num, uint32_t(text.size()), uint32_t(uidl.size())});
    text.append(uidl);
  };
  cli_->SetMsgNum(0);
  uint16_t e = 0;
  {
    const auto detach = detail::OnScopeExit([this] { cli_->OnUidlLine = nullptr; });
    e = co_await RunListing([this] { cli_->Uidl(); }, "UIDL", kListingBudget, kListingBudget);
  }
  if (e == kPop3ConnectionLost) NetworkFailure("lost the connection to", e);
  out.hasUidl = e == 0;
  // Kept to the end of the run: without the room left by their growth.
  TrimSlack(text);
  TrimSlack(lines);
  // As many messages as UIDL lines, usually: the list of them is made once.
  out.messages.reserve(lines.size());
  cli_->OnListLine = [&](TObject*) {
    // A listing without end is read to its end (within the budget), but not kept.
    if (out.messages.size() >= kMaxMessages) {
      overflow = true;
      return;
    }
    ServerMessage m;
    std::string why;
    if (!ParseListLine(cli_->LastResponse(), m.number, m.size, why)) {
      ++out.refusedLines;
      refuse("LIST", cli_->LastResponse(), why);
      return;
    }
    if (listedBefore(m.number)) {
      ++out.refusedLines;
      refuse("LIST", cli_->LastResponse(), "listed twice");
      return;
    }
    out.messages.push_back(m);
  };
  cli_->SetMsgNum(0);
  const uint64_t listed = budgetUsed_;
  {
    const auto detach = detail::OnScopeExit([this] { cli_->OnListLine = nullptr; });
    e = co_await RunListing([this] { cli_->List(); }, "LIST", kListingBudget - std::min(listed, kListingBudget),
                            kListingBudget);
  }
  if (e == kPop3ConnectionLost) NetworkFailure("lost the connection to", e);
  if (e != 0) throw SessionError(kExitProtocol, "the server refused LIST: " + ServerSaid());
  TrimSlack(out.messages);
  if (overflow)
    throw SessionError(kExitProtocol, "the server lists more than " + std::to_string(kMaxMessages) + " messages");
  if (!inOrder)
    std::sort(out.messages.begin(), out.messages.end(),
              [](const ServerMessage& a, const ServerMessage& b) { return a.number < b.number; });
  if (out.hasUidl) {
    out.uidlText = std::make_unique<const std::string>(std::move(text));
    out.unidentified = AssignUidls(out.messages, *out.uidlText, lines);
  }
  if (!bad.empty()) {
    std::string text;
    for (const std::string& b : bad) text += (text.empty() ? "" : "; ") + b;
    if (out.refusedLines + badUidl > bad.size()) text += "; ...";
    out_.Warning(std::to_string(out.refusedLines + badUidl) + " unusable listing line" +
                 (out.refusedLines + badUidl == 1 ? "" : "s") + " from the server, left alone: " + text);
  }
  co_return out;
}

Task<uint16_t> Pop3Session::RunBatch(const std::function<void(TPipelinedPop3Cli&)>& Fill) {
  cli_->SetPipelineDepth(pipelining_ ? kPipelineDepth : 1);
  cli_->SetPipelineReplyBytes(kPipelineReplyBytes);
  Fill(*cli_);
  if (cli_->BatchPending() == 0) co_return 0;
  const uint16_t e = co_await Run([this] { cli_->StartBatch(); }, "retrieval");
  co_return e;
}

Task<bool> Pop3Session::Quit(std::string& Why) {
  // Without a connection the client completes QUIT at once, as if it had
  // succeeded: nothing was committed then.
  if (cli_->ProtocolState() != pop3Transaction) {
    Why = "the connection to " + Where() + " was closed before QUIT";
    co_return false;
  }
  const uint16_t e = co_await Run([this] { cli_->Quit(); }, "QUIT");
  if (e == kPop3ConnectionLost) {
    Why = "the connection to " + Where() + " closed before the server answered QUIT";
    co_return false;
  }
  if (e != 0) {
    Why = "the server refused QUIT: " + ServerSaid();
    co_return false;
  }
  if (!ConfirmedReply(cli_->LastResponse())) {
    Why = "the server answered QUIT with \"" + Printable(cli_->LastResponse()) + "\", not +OK";
    co_return false;
  }
  co_return true;
}

void Pop3Session::Abort() noexcept {
  if (!cli_) return;
  try {
    if (cli_->ProtocolState() != pop3Disconnected || cli_->State() != pop3Ready) cli_->Abort();
  } catch (...) {
  }
}

}  // namespace popfetch
