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

enum class AuthMethod { Auto, User, Apop };
enum class DeliveryKind { None, Maildir, Mbox, Pipe };
enum class PipeliningMode { Auto, On, Off };
enum class ProxyKind { None, Socks4, Socks4a, Socks5 };
// Auto: STLS when the server offers it (and no password in the clear to a
// server that offers it but fails it); Implicit: TLS from the first byte
// (port 995 by default); StartTls: STLS or nothing.
enum class TlsMode { Auto, Implicit, StartTls };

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
};

struct Account {
  std::string name;
  ConnectionOptions connection;
  std::string user;
  AuthMethod auth = AuthMethod::Auto;
  SecretSource password;
  DeliveryKind delivery = DeliveryKind::None;
  std::string target;     // Maildir folder, mbox file or command
  std::string stateFile;  // UIDLs already delivered
  uint64_t maxSize = 0;   // skip larger messages; 0: no limit
  bool deleteAfter = false;
  bool fetchAll = false;
  PipeliningMode pipelining = PipeliningMode::Auto;
};

// Default state file: $XDG_STATE_HOME/popfetch/USER@HOST_PORT.uidl.
std::string DefaultStateFile(const std::string& User, const std::string& Host, const std::string& Port);

// Checks the settings of one account. NeedDelivery: a fetch needs exactly one
// of maildir, mbox and pipe. Throws ConfigError naming the setting's origin.
Account BuildAccount(const std::string& Name, const SettingMap& Settings, bool NeedDelivery);

// The accounts of a run. With --host, one account made of the flags alone
// (no file is read unless -c names one, and then only its [defaults]);
// otherwise the named accounts of the file, or all of them.
std::vector<Account> ResolveAccounts(const CommandLine& Cl, const ConfigFile* File);

// "socks5://[user@]host[:port]", "socks4://...", "socks4a://...", or
// "host[:port]" for SOCKS 5. Throws ConfigError.
void ParseProxy(const Setting& S, ConnectionOptions& C);

}  // namespace popfetch
