// One account as a run uses it: the configuration file's [defaults], then its
// [account NAME] section, then the command line's flags, checked and turned
// into typed settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Config.h"
#include "Options.h"

namespace popfetch {

// Auto: the strongest SASL mechanism the server offers for a password
// (never a clear-text one without TLS), else APOP when the greeting has a
// timestamp, else USER/PASS. Sasl: the mechanism named in saslMechanism.
enum class AuthMethod { Auto, User, Apop, Sasl };
enum class DeliveryKind { None, Maildir, Mbox, Pipe };
enum class PipeliningMode { Auto, On, Off };
enum class ProxyKind { None, Socks4, Socks4a, Socks5 };
// Auto: STLS when the server offers it; a server that offers no TLS gets
// no password unless it is on this machine (a loopback address, directly or
// through a proxy on one), and one that offers TLS and fails it gets none.
// Implicit: TLS from the first byte (port 995 by default). StartTls: STLS
// or nothing, on this machine too. Off: plain text, chosen by the user
// (warned about once).
enum class TlsMode { Auto, Implicit, StartTls, Off };

// Where a secret comes from. There is deliberately no "literal" kind.
struct SecretSource {
  enum Kind { None, File, Env, Command } kind = None;
  std::string value;   // path, variable name or shell command
  std::string origin;  // where it was set, for messages
};

// How the server is reached. Transport settings that come later (TLS) belong
// here, so that the session's connect step stays the one place that reads them.
struct ConnectionOptions {
  std::string host;
  std::string port = "110";
  int timeoutSeconds = 60;  // longest silence of the server before giving up
  // While an answer is due, fewer bytes than this a second over a whole
  // time-out's length (a server that drips) also gives up; 0: no bound.
  uint64_t minRate = 100;
  ProxyKind proxy = ProxyKind::None;
  std::string proxyHost;
  std::string proxyPort = "1080";
  std::string proxyUser;
  SecretSource proxyPassword;
  TlsMode tls = TlsMode::Auto;
  std::string caFile;               // trust these CAs instead of the system's
  bool insecureSkipVerify = false;  // accept any certificate (loudly named)
  // SHA-256 of the one certificate to accept ("AB:01:..."), which then
  // replaces the CA and name checks; empty: none.
  std::string tlsFingerprint;
};

struct Account {
  std::string name;
  ConnectionOptions connection;
  std::string user;
  AuthMethod auth = AuthMethod::Auto;
  std::string saslMechanism;  // with AuthMethod::Sasl: "SCRAM-SHA-256", "XOAUTH2" ...
  SecretSource password;
  DeliveryKind delivery = DeliveryKind::None;
  std::string target;     // Maildir folder, mbox file or command
  std::string stateFile;  // UIDLs already delivered
  uint64_t maxSize = 0;   // skip larger messages; 0: no limit
  bool deleteAfter = false;
  // Delete messages this many days after their delivery (the state file
  // records when); 0: keep them, unless deleteAfter.
  int keepDays = 0;
  bool fetchAll = false;
  PipeliningMode pipelining = PipeliningMode::Auto;
  // Longest run of one delivery command (--pipe) before it is ended. Long
  // enough for a filter under load, shorter than the ten minutes a POP3
  // server waits for an idle client (RFC 1939).
  int pipeTimeoutSeconds = 300;
};

// A SASL mechanism's name as the auth setting gives it ("cram-md5").
bool IsSaslAuthName(const std::string& LowerName);

// Default state file: $XDG_STATE_HOME/popfetch/USER@HOST_PORT.uidl.
std::string DefaultStateFile(const std::string& User, const std::string& Host, const std::string& Port);

// Checks the settings of one account. NeedDelivery: a fetch needs exactly one
// of maildir, mbox and pipe. Throws ConfigError naming the setting's origin.
Account BuildAccount(const std::string& Name, const SettingMap& Settings, bool NeedDelivery);

// The accounts of a run. With --host, one account made of the flags alone
// (no file is read unless -c names one, and then only its [defaults]);
// otherwise the named accounts of the file, or all of them.
// LookedFor: the configuration file that was looked for when File is null,
// for the message when there are no accounts.
std::vector<Account> ResolveAccounts(const CommandLine& Cl, const ConfigFile* File,
                                     const std::string& LookedFor = std::string());

// "AB:01:...": the upper-case, colon-separated form of a SHA-256
// fingerprint given with or without colons, in either case; empty when the
// text is not one.
std::string NormalizeFingerprint(const std::string& Text);

// Whether a login in plain text stays on this machine: the host is a
// loopback address (127.x.x.x, localhost), and so is the proxy if there is
// one, and the connection went to a loopback address (PeerAddress: the
// address connected to, the server's or the proxy's).
bool PlainTextStaysOnThisMachine(const ConnectionOptions& C, const std::string& PeerAddress);

// "socks5://[user@]host[:port]", "socks4://...", "socks4a://...", or
// "host[:port]" for SOCKS 5. Throws ConfigError.
void ParseProxy(const Setting& S, ConnectionOptions& C);

}  // namespace popfetch
