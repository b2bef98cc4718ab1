/*
 * Merges the configuration layers into one SettingMap per account and turns each map into a
 * checked Account. ResolveAccounts picks the sections and layers them; BuildAccount lets the
 * settings table parse each value into a draft, then settles what depends on several settings at
 * once, such as port, proxy login and state file. Problems surface as ConfigError, or as
 * UsageError for an unknown account name, and no partial list is returned. The loopback and
 * fingerprint helpers serve checks on the connection's security.
 */
#include "Account.h"

#include <arpa/inet.h>

#include <cctype>

#include "HostSetting.h"
#include "Settings.h"
#include "Text.h"
#include "WSocket.h"

namespace popfetch {

namespace {

// Returns null for a key that is not set, which differs from a key set to an empty value. The
// pointer leads into m and is good only while that entry exists.
const Setting* Get(const SettingMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

[[noreturn]] void Bad(const Setting& s, const std::string& key, const std::string& why) {
  throw ConfigError(s.origin + ": " + key + " = \"" + Printable(s.value) + "\": " + why);
}

bool ValidPort(const std::string& p) { return ParseNumber(p, 1, 65535).has_value(); }

// An address in 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(const std::string& Text) {
  in_addr a{};
  if (inet_pton(AF_INET, Text.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  in6_addr b{};
  if (inet_pton(AF_INET6, Text.c_str(), &b) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&b)) return true;
  return IN6_IS_ADDR_V4MAPPED(&b) && b.s6_addr[12] == 127;
}

// A loopback address, or the name localhost.
bool IsLoopbackHost(const std::string& Host) {
  if (IsLoopbackAddress(Host)) return true;
  return ToLower(Host) == "localhost" || ToLower(Host) == "localhost.";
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
  // Splitting at the last @ keeps a user name that contains one: "a@b@gw" gives user "a@b" and
  // host "gw".
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string user = rest.substr(0, at);
    if (user.find(':') != std::string::npos)
      Bad(S, "proxy", "no password in the proxy address; use proxy_password_file, _env or _command");
    C.proxyUser = user;
    rest = rest.substr(at + 1);
  }
  // host, host:port, [IPv6] or [IPv6]:port (a bare IPv6 address has no port).
  std::string host, port;
  if (!ParseHostSetting(rest, host, port)) {
    // The value is already refused at this point; this looser split only decides whether the
    // message blames the port or the host.
    const bool split = brelvik::WSocketSplitHostPort(rest, host, port);
    if ((split && !port.empty() && !ValidPort(port)) || (!rest.empty() && rest.back() == ':'))
      Bad(S, "proxy", "the port is a number from 1 to 65535");
    Bad(S, "proxy", "not a host name or address");
  }
  // Without a port in the address, proxyPort keeps its default of 1080.
  if (!port.empty()) C.proxyPort = port;
  C.proxyHost = host;
}

std::string DefaultStateFile(const std::string& User, const std::string& Host, const std::string& Port) {
  return StateHome() + "/popfetch/" + SafeFileComponent(User + "@" + Host + "_" + Port) + ".uidl";
}

Account BuildAccount(const std::string& Name, const SettingMap& m, bool NeedDelivery) {
  AccountDraft d;
  d.account.name = Name;
  d.where = Name.empty() ? std::string("the command line") : "account \"" + Name + "\"";
  Account& a = d.account;
  if (!Get(m, "host")) throw ConfigError(d.where + ": no host set (host = ... or --host)");
  for (const SettingDef& def : SettingsTable())
    if (def.key && def.parse)
      if (const Setting* s = Get(m, def.key)) def.parse(*s, d);
  // What one setting means for another.
  ConnectionOptions& c = a.connection;
  // The port is settled from weakest to strongest, after the loop, so the table's order has no
  // influence. With implicit TLS and host "mail:1995" it goes from 110 to 995 to 1995; a port
  // setting of 1995 then agrees, while 110 is refused. The comparison is numeric, so "0995" equals
  // "995".
  if (c.tls == TlsMode::Implicit) c.port = "995";
  if (!d.hostPort.empty()) c.port = d.hostPort;
  if (d.port) {
    if (!d.hostPort.empty() && std::stoi(d.hostPort) != std::stoi(Trim(d.port->value)))
      Bad(*d.port, "port", "the host setting names port " + d.hostPort);
    c.port = Trim(d.port->value);
  }
  if (d.fingerprint && c.insecureSkipVerify)
    Bad(*d.fingerprint, "tls_fingerprint", "tls_insecure_skip_verify would accept any certificate; set one of the two");
  if (d.fingerprint && c.tls == TlsMode::Off) Bad(*d.fingerprint, "tls_fingerprint", "needs TLS, but tls = off");
  if (a.user.empty()) throw ConfigError(d.where + ": no user set (user = ... or --user)");
  if (d.proxyUser) {
    if (!c.proxyUser.empty() && c.proxyUser != d.proxyUser->value)
      Bad(*d.proxyUser, "proxy_user", "the proxy address names another user");
    c.proxyUser = d.proxyUser->value;
  }
  if (c.proxyPassword.kind != SecretSource::None && c.proxyUser.empty())
    throw ConfigError(c.proxyPassword.origin + ": a proxy password needs proxy_user");
  // A SOCKS 4 proxy may have a user name; only the combination with a password is refused, because
  // that protocol has no field for one.
  if (!c.proxyUser.empty() && c.proxy != ProxyKind::Socks5 && c.proxy != ProxyKind::None &&
      c.proxyPassword.kind != SecretSource::None)
    throw ConfigError(d.where + ": SOCKS 4 has no passwords; use socks5:// for a proxy that needs one");
  if (NeedDelivery && a.delivery == DeliveryKind::None)
    throw ConfigError(d.where +
                      ": nowhere to deliver (maildir = DIR, mbox = FILE or pipe = COMMAND; --maildir, "
                      "--mbox or --pipe)");
  // This has to come last, since the default name uses the final user, host and port.
  a.stateFile = d.state ? ExpandHome(d.state->value) : DefaultStateFile(a.user, c.host, c.port);
  return a;
}

// PeerAddress must be a numeric address: a name, even localhost, gives false. Testing it besides
// the names covers a localhost that resolves to another machine.
bool PlainTextStaysOnThisMachine(const ConnectionOptions& C, const std::string& PeerAddress) {
  // A proxy on this machine forwards to this machine (or, as ssh -D does,
  // to the far end of an encrypted tunnel); one elsewhere is reached over
  // the network.
  if (!IsLoopbackHost(C.host) || (C.proxy != ProxyKind::None && !IsLoopbackHost(C.proxyHost))) return false;
  // The connection itself, not only the name, goes to this machine.
  return IsLoopbackAddress(PeerAddress);
}

std::string NormalizeFingerprint(const std::string& Text) {
  const std::string t = Trim(Text);
  const bool colons = t.find(':') != std::string::npos;
  // 32 bytes make 64 hex digits, and 31 colons between the pairs bring that to 95.
  if (t.size() != (colons ? 95u : 64u)) return std::string();
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    // With colons, every third character, at index 2, 5, 8 and so on, must be one; without them, a
    // colon is added after each second digit but the last. "ab01..." and "ab:01:..." both become
    // "AB:01:...".
    if (colons && i % 3 == 2) {
      if (c != ':') return std::string();
      out += ':';
      continue;
    }
    if (!std::isxdigit(c)) return std::string();
    out += char(std::toupper(c));
    if (!colons && i % 2 == 1 && i + 1 < t.size()) out += ':';
  }
  return out;
}

std::vector<Account> ResolveAccounts(const CommandLine& Cl, const ConfigFile* File, const std::string& LookedFor) {
  const bool needDelivery = Cl.mode == Mode::Fetch;
  std::vector<Account> out;
  SettingMap defaults = File ? File->defaults : SettingMap{};
  // A host among the flags describes a complete account, so the file's sections and the account
  // names given are not consulted.
  if (Cl.overrides.count("host")) {
    out.push_back(BuildAccount("", Layer(defaults, Cl.overrides), needDelivery));
    return out;
  }
  if (!File)
    throw ConfigError(
        "no accounts: " +
        (LookedFor.empty() ? std::string("no configuration file") : "there is no configuration file " + LookedFor) +
        "; write one (see popfetch --help) or give --host and --user");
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
  // Flags override the section, and the section overrides [defaults]. Layer also drops rival
  // settings, so an mbox in the section displaces a maildir from [defaults].
  for (const ConfigSection* s : chosen)
    out.push_back(BuildAccount(s->name, Layer(Layer(defaults, s->settings), Cl.overrides), needDelivery));
  return out;
}

}  // namespace popfetch
