#include "Account.h"

#include "Text.h"

namespace popfetch {

namespace {

const Setting* Get(const SettingMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

[[noreturn]] void Bad(const Setting& s, const std::string& key, const std::string& why) {
  throw ConfigError(s.origin + ": " + key + " = \"" + Printable(s.value) + "\": " + why);
}

bool ValidPort(const std::string& p) { return ParseNumber(p, 1, 65535).has_value(); }

// Host names and addresses go into the connection as they are; refuse bytes
// that no host name has, so that a stray quote or blank is caught here.
bool ValidHost(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
  return true;
}

SecretSource SecretFrom(const SettingMap& m, const std::string& prefix) {
  SecretSource src;
  if (const Setting* s = Get(m, prefix + "_file")) src = {SecretSource::File, ExpandHome(s->value), s->origin};
  if (const Setting* s = Get(m, prefix + "_env")) src = {SecretSource::Env, s->value, s->origin};
  if (const Setting* s = Get(m, prefix + "_command")) src = {SecretSource::Command, s->value, s->origin};
  if (src.kind != SecretSource::None && Trim(src.value).empty())
    throw ConfigError(src.origin + ": " + prefix + " source is empty");
  return src;
}

}  // namespace

void ParseProxy(const Setting& S, ConnectionOptions& C) {
  std::string v = Trim(S.value);
  if (v.empty() || ToLower(v) == "none") {
    C.proxy = ProxyKind::None;
    return;
  }
  std::string rest = v;
  C.proxy = ProxyKind::Socks5;
  size_t sep = v.find("://");
  if (sep != std::string::npos) {
    std::string scheme = ToLower(v.substr(0, sep));
    rest = v.substr(sep + 3);
    if (scheme == "socks5") C.proxy = ProxyKind::Socks5;
    else if (scheme == "socks4") C.proxy = ProxyKind::Socks4;
    else if (scheme == "socks4a") C.proxy = ProxyKind::Socks4a;
    else Bad(S, "proxy", "the scheme is socks5, socks4 or socks4a");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string user = rest.substr(0, at);
    if (user.find(':') != std::string::npos)
      Bad(S, "proxy", "no password in the proxy address; use proxy_password_file, _env or _command");
    C.proxyUser = user;
    rest = rest.substr(at + 1);
  }
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    C.proxyPort = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    if (!ValidPort(C.proxyPort)) Bad(S, "proxy", "the port is a number from 1 to 65535");
  }
  if (!ValidHost(rest)) Bad(S, "proxy", "not a host name or address");
  C.proxyHost = rest;
}

std::string DefaultStateFile(const std::string& User, const std::string& Host, const std::string& Port) {
  return StateHome() + "/popfetch/" + SafeFileComponent(User + "@" + Host + "_" + Port) + ".uidl";
}

Account BuildAccount(const std::string& Name, const SettingMap& m, bool NeedDelivery) {
  Account a;
  a.name = Name;
  const std::string where = Name.empty() ? std::string("the command line") : "account \"" + Name + "\"";
  const Setting* host = Get(m, "host");
  if (!host || Trim(host->value).empty()) throw ConfigError(where + ": no host set (host = ... or --host)");
  a.connection.host = Trim(host->value);
  if (!ValidHost(a.connection.host)) Bad(*host, "host", "not a host name or address");
  if (const Setting* s = Get(m, "tls")) {
    std::string v = ToLower(Trim(s->value));
    if (v == "auto") a.connection.tls = TlsMode::Auto;
    else if (v == "implicit" || v == "yes" || v == "on") a.connection.tls = TlsMode::Implicit;
    else if (v == "starttls" || v == "stls") a.connection.tls = TlsMode::StartTls;
    else Bad(*s, "tls", "auto, implicit or starttls");
  }
  if (a.connection.tls == TlsMode::Implicit) a.connection.port = "995";
  if (const Setting* s = Get(m, "port")) {
    if (!ValidPort(Trim(s->value))) Bad(*s, "port", "a number from 1 to 65535");
    a.connection.port = Trim(s->value);
  }
  if (const Setting* s = Get(m, "ca_file")) a.connection.caFile = s->value;
  if (const Setting* s = Get(m, "tls_insecure_skip_verify")) {
    auto b = ParseBool(s->value);
    if (!b) Bad(*s, "tls_insecure_skip_verify", "yes or no");
    a.connection.insecureSkipVerify = *b;
  }
  const Setting* user = Get(m, "user");
  if (!user || user->value.empty()) throw ConfigError(where + ": no user set (user = ... or --user)");
  a.user = user->value;
  // The user name goes on a command line of its own; line ends would let it
  // add commands.
  if (a.user.find_first_of("\r\n") != std::string::npos || a.user.find('\0') != std::string::npos)
    Bad(*user, "user", "contains a line end");
  if (const Setting* s = Get(m, "auth")) {
    std::string v = ToLower(Trim(s->value));
    if (v == "auto") a.auth = AuthMethod::Auto;
    else if (v == "user") a.auth = AuthMethod::User;
    else if (v == "apop") a.auth = AuthMethod::Apop;
    else Bad(*s, "auth", "one of auto, user, apop");
  }
  a.password = SecretFrom(m, "password");
  if (const Setting* s = Get(m, "proxy")) ParseProxy(*s, a.connection);
  if (const Setting* s = Get(m, "proxy_user")) {
    if (!a.connection.proxyUser.empty() && a.connection.proxyUser != s->value)
      Bad(*s, "proxy_user", "the proxy address names another user");
    a.connection.proxyUser = s->value;
  }
  a.connection.proxyPassword = SecretFrom(m, "proxy_password");
  if (a.connection.proxyPassword.kind != SecretSource::None && a.connection.proxyUser.empty())
    throw ConfigError(a.connection.proxyPassword.origin + ": a proxy password needs proxy_user");
  if (!a.connection.proxyUser.empty() && a.connection.proxy != ProxyKind::Socks5 &&
      a.connection.proxy != ProxyKind::None && a.connection.proxyPassword.kind != SecretSource::None)
    throw ConfigError(where + ": SOCKS 4 has no passwords; use socks5:// for a proxy that needs one");
  if (const Setting* s = Get(m, "timeout")) {
    auto v = ParseNumber(s->value, 1, 86400);
    if (!v) Bad(*s, "timeout", "seconds, from 1 to 86400");
    a.connection.timeoutSeconds = int(*v);
  }
  if (const Setting* s = Get(m, "min_rate")) {
    std::string v = ToLower(Trim(s->value));
    auto n = v == "off" ? std::optional<uint64_t>(0) : ParseSize(v);
    if (!n || *n > (uint64_t(1) << 30)) Bad(*s, "min_rate", "bytes a second such as 100 or 1k, or off");
    a.connection.minRate = *n;
  }
  if (const Setting* s = Get(m, "maildir")) {
    a.delivery = DeliveryKind::Maildir;
    a.target = ExpandHome(s->value);
  } else if (const Setting* s = Get(m, "mbox")) {
    a.delivery = DeliveryKind::Mbox;
    a.target = ExpandHome(s->value);
  } else if (const Setting* s = Get(m, "pipe")) {
    a.delivery = DeliveryKind::Pipe;
    a.target = s->value;
  }
  if (a.delivery != DeliveryKind::None && Trim(a.target).empty())
    throw ConfigError(where + ": the delivery target is empty");
  if (NeedDelivery && a.delivery == DeliveryKind::None)
    throw ConfigError(where +
                      ": nowhere to deliver (maildir = DIR, mbox = FILE or pipe = COMMAND; --maildir, "
                      "--mbox or --pipe)");
  if (const Setting* s = Get(m, "state")) a.stateFile = ExpandHome(s->value);
  else a.stateFile = DefaultStateFile(a.user, a.connection.host, a.connection.port);
  if (const Setting* s = Get(m, "max_size")) {
    std::string v = ToLower(Trim(s->value));
    if (v == "off" || v == "none" || v == "0") {
      a.maxSize = 0;
    } else {
      auto n = ParseSize(v);
      if (!n) Bad(*s, "max_size", "a size such as 500000, 800k or 10M, or off");
      a.maxSize = *n;
    }
  }
  if (const Setting* s = Get(m, "delete")) {
    auto b = ParseBool(s->value);
    if (!b) Bad(*s, "delete", "yes or no");
    a.deleteAfter = *b;
  }
  if (const Setting* s = Get(m, "all")) {
    auto b = ParseBool(s->value);
    if (!b) Bad(*s, "all", "yes or no");
    a.fetchAll = *b;
  }
  if (const Setting* s = Get(m, "pipelining")) {
    std::string v = ToLower(Trim(s->value));
    if (v == "auto") a.pipelining = PipeliningMode::Auto;
    else if (v == "on" || v == "yes") a.pipelining = PipeliningMode::On;
    else if (v == "off" || v == "no") a.pipelining = PipeliningMode::Off;
    else Bad(*s, "pipelining", "auto, on or off");
  }
  return a;
}

std::vector<Account> ResolveAccounts(const CommandLine& Cl, const ConfigFile* File) {
  const bool needDelivery = Cl.mode == Mode::Fetch;
  std::vector<Account> out;
  SettingMap defaults = File ? File->defaults : SettingMap{};
  if (Cl.overrides.count("host")) {
    out.push_back(BuildAccount("", Layer(defaults, Cl.overrides), needDelivery));
    return out;
  }
  if (!File)
    throw ConfigError("no accounts: write a configuration file (see popfetch --help) or give --host and --user");
  std::vector<const ConfigSection*> chosen;
  if (Cl.accounts.empty()) {
    for (const ConfigSection& s : File->accounts) chosen.push_back(&s);
    if (chosen.empty()) throw ConfigError(File->path + ": no [account NAME] section");
  } else {
    for (const std::string& n : Cl.accounts) {
      const ConfigSection* s = File->Find(n);
      if (!s) throw UsageError("no account \"" + Printable(n) + "\" in " + File->path);
      chosen.push_back(s);
    }
  }
  for (const ConfigSection* s : chosen)
    out.push_back(BuildAccount(s->name, Layer(Layer(defaults, s->settings), Cl.overrides), needDelivery));
  return out;
}

}  // namespace popfetch
