#include "Settings.h"

#include <cctype>

#include "HostSetting.h"
#include "Text.h"

namespace popfetch {

namespace {

[[noreturn]] void Bad(const Setting& s, const char* key, const std::string& why) {
  throw ConfigError(s.origin + ": " + key + " = \"" + Printable(s.value) + "\": " + why);
}

bool Flag(const Setting& s, const char* key) {
  auto b = ParseBool(s.value);
  if (!b) Bad(s, key, "yes or no");
  return *b;
}

int Seconds(const Setting& s, const char* key) {
  auto v = ParseNumber(Trim(s.value), 1, 86400);
  if (!v) Bad(s, key, "seconds, from 1 to 86400");
  return int(*v);
}

SecretSource Source(const Setting& s, SecretSource::Kind kind, const char* prefix, bool path) {
  if (Trim(s.value).empty()) throw ConfigError(s.origin + ": " + prefix + " source is empty");
  return SecretSource{kind, path ? ExpandHome(s.value) : s.value, s.origin};
}

void Delivery(AccountDraft& d, DeliveryKind kind, const std::string& target) {
  d.account.delivery = kind;
  d.account.target = target;
  if (Trim(target).empty()) throw ConfigError(d.where + ": the delivery target is empty");
}

// ---- parsers, one a key

void ParseHost(const Setting& s, AccountDraft& d) {
  if (Trim(s.value).empty()) throw ConfigError(d.where + ": no host set (host = ... or --host)");
  // An IPv6 address may come in brackets, and a port with the host.
  if (!ParseHostSetting(Trim(s.value), d.account.connection.host, d.hostPort))
    Bad(s, "host", "not a host name or address");
}

void ParsePort(const Setting& s, AccountDraft& d) {
  if (!ParseNumber(Trim(s.value), 1, 65535)) Bad(s, "port", "a number from 1 to 65535");
  d.port = &s;
}

void ParseUser(const Setting& s, AccountDraft& d) {
  if (s.value.empty()) throw ConfigError(d.where + ": no user set (user = ... or --user)");
  // The user name goes on a command line of its own; line ends would let it
  // add commands.
  if (s.value.find_first_of("\r\n") != std::string::npos || s.value.find('\0') != std::string::npos)
    Bad(s, "user", "contains a line end");
  d.account.user = s.value;
}

void ParseAuth(const Setting& s, AccountDraft& d) {
  const std::string v = ToLower(Trim(s.value));
  Account& a = d.account;
  a.saslMechanism.clear();
  if (v == "auto") a.auth = AuthMethod::Auto;
  else if (v == "user") a.auth = AuthMethod::User;
  else if (v == "apop") a.auth = AuthMethod::Apop;
  else if (IsSaslAuthName(v)) {
    a.auth = AuthMethod::Sasl;
    for (char c : v) a.saslMechanism += char(std::toupper(static_cast<unsigned char>(c)));
  } else {
    Bad(s, "auth", "one of auto, user, apop, plain, login, cram-md5, scram-sha-256, scram-sha-1, xoauth2, oauthbearer");
  }
}

void ParseTls(const Setting& s, AccountDraft& d) {
  const std::string v = ToLower(Trim(s.value));
  TlsMode& t = d.account.connection.tls;
  if (v == "auto") t = TlsMode::Auto;
  else if (v == "implicit") t = TlsMode::Implicit;
  else if (v == "starttls") t = TlsMode::StartTls;
  else if (v == "off" || v == "no") t = TlsMode::Off;
  else if (ParseBool(v).value_or(false))
    // "yes" would have to guess between the two ways of TLS.
    Bad(s, "tls",
        "one of auto, starttls, implicit, off (or no); for TLS say which: starttls (STLS on the plain "
        "port) or implicit (TLS from the first byte, port 995)");
  else Bad(s, "tls", "one of auto, starttls, implicit, off (or no)");
}

void ParseFingerprint(const Setting& s, AccountDraft& d) {
  const std::string fp = NormalizeFingerprint(s.value);
  std::string bare;
  for (char c : s.value)
    if (std::isxdigit(static_cast<unsigned char>(c))) bare += c;
  if (fp.empty() && bare.size() == 40) Bad(s, "tls_fingerprint", "that is a SHA-1 fingerprint; give the SHA-256 one");
  if (fp.empty())
    Bad(s, "tls_fingerprint",
        "the SHA-256 fingerprint of the server's certificate: 32 pairs of hex digits separated by colons, "
        "as \"openssl x509 -noout -fingerprint -sha256\" prints it");
  d.account.connection.tlsFingerprint = fp;
  d.fingerprint = &s;
}

void ParseMinRate(const Setting& s, AccountDraft& d) {
  const std::string v = ToLower(Trim(s.value));
  auto n = v == "off" ? std::optional<uint64_t>(0) : ParseSize(v);
  if (!n || *n > (uint64_t(1) << 30)) Bad(s, "min_rate", "bytes a second such as 100 or 1k, or off");
  d.account.connection.minRate = *n;
}

void ParseMaxSize(const Setting& s, AccountDraft& d) {
  const std::string v = ToLower(Trim(s.value));
  if (v == "off" || v == "none" || v == "0") {
    d.account.maxSize = 0;
    return;
  }
  auto n = ParseSize(v);
  if (!n) Bad(s, "max_size", "a size such as 500000, 800k or 10M, or off");
  d.account.maxSize = *n;
}

void ParseKeepDays(const Setting& s, AccountDraft& d) {
  // Up to a hundred years; 0 would be --delete with a detour.
  auto v = ParseNumber(Trim(s.value), 1, 36500);
  if (!v) Bad(s, "keep_days", "days, from 1 to 36500 (to delete right after delivery, use delete = yes)");
  d.account.keepDays = int(*v);
}

void ParsePipelining(const Setting& s, AccountDraft& d) {
  const std::string v = ToLower(Trim(s.value));
  PipeliningMode& p = d.account.pipelining;
  if (v == "auto") p = PipeliningMode::Auto;
  else if (v == "on" || v == "yes") p = PipeliningMode::On;
  else if (v == "off" || v == "no") p = PipeliningMode::Off;
  else Bad(s, "pipelining", "auto, on or off");
}

// ---- run flags

void SetMode(CommandLine& cl, Mode m, const std::string& flag) {
  if (cl.mode != Mode::Fetch && cl.mode != m)
    throw UsageError(flag + " cannot be combined with another of --status, --list and --headers");
  cl.mode = m;
}

std::vector<SettingDef> MakeTable() {
  using G = HelpGroup;
  using C = CommandLine;
  using S = const std::string&;
  return {
      // ---- what to do
      {nullptr,
       G::Action,
       {{"--status", 0, nullptr, nullptr, "count and size of the messages, new and seen; no download"}},
       nullptr,
       [](C& cl, S f, S) { SetMode(cl, Mode::Status, f); }},
      {nullptr,
       G::Action,
       {{"--list", 0, nullptr, nullptr, "number, size, UIDL and new/seen of every message"}},
       nullptr,
       [](C& cl, S f, S) { SetMode(cl, Mode::List, f); }},
      {nullptr,
       G::Action,
       {{"--headers", 0, "N", nullptr, "show the header and N body lines of each new message (TOP)"}},
       nullptr,
       [](C& cl, S f, S v) {
         SetMode(cl, Mode::Headers, f);
         auto n = ParseNumber(v, 0, 1000000);
         if (!n)
           throw UsageError("--headers takes the number of body lines to show (0 for the header alone), not \"" +
                            Printable(v) + "\"");
         cl.headerLines = *n;
       }},
      {nullptr,
       G::Action,
       {{"--jobs", 'j', "N", nullptr, "fetch up to N accounts at the same time (default 4; 1:\none after another)"}},
       nullptr,
       [](C& cl, S, S v) {
         auto n = ParseNumber(v, 1, CommandLine::kMostJobs);
         if (!n)
           throw UsageError("--jobs takes the number of accounts fetched at the same time, 1 to " +
                            std::to_string(CommandLine::kMostJobs) + ", not \"" + Printable(v) + "\"");
         cl.jobs = *n;
       }},
      {nullptr,
       G::Action,
       {{"--dry-run", 'n', nullptr, nullptr, "log in and tell what a fetch would do, changing nothing"}},
       nullptr,
       [](C& cl, S, S) { cl.dryRun = true; }},
      {"all",
       G::Action,
       {{"--all", 'a', nullptr, "yes", "take every message, not only the new ones"}},
       [](const Setting& s, AccountDraft& d) { d.account.fetchAll = Flag(s, "all"); }},
      {"delete",
       G::Action,
       {{"--keep", 'k', nullptr, "no", "leave the messages on the server (the default)"},
        {"--delete", 'd', nullptr, "yes", "delete the messages from the server once delivered"}},
       [](const Setting& s, AccountDraft& d) { d.account.deleteAfter = Flag(s, "delete"); }},

      {"keep_days",
       G::Action,
       {{"--keep-days", 0, "N", nullptr,
         "delete the messages N days after their delivery (the state\n"
         "file records when each was delivered); until then they stay"}},
       ParseKeepDays},

      // ---- the configuration
      {nullptr,
       G::Config,
       {{"--config", 'c', "FILE", nullptr,
         "the configuration file (default: $XDG_CONFIG_HOME/popfetch/config,\nthat is ~/.config/popfetch/config)"}},
       nullptr,
       [](C& cl, S, S v) {
         cl.configPath = v;
         cl.configGiven = true;
       }},
      {"host",
       G::Config,
       {{"--host", 0, "HOST", nullptr,
         "fetch from HOST with settings from the command line alone\n"
         "(no configuration file is read unless -c names one, and then\n"
         "only its [defaults]); cannot be combined with ACCOUNT names\n"
         "HOST: a name, an IPv4 or an IPv6 address (::1 or [::1]),\n"
         "optionally with the port (host:1100, [2001:db8::1]:995)"}},
       ParseHost},

      // ---- settings of every account of the run
      {"port", G::Account, {{"--port", 0, "PORT", nullptr, "the server's port (default 110)"}}, ParsePort},
      {"user", G::Account, {{"--user", 0, "NAME", nullptr, "the user name"}}, ParseUser},
      {"auth",
       G::Account,
       {{"--auth", 0, "METHOD", nullptr,
         "how to log in: auto (the default), user (USER/PASS), apop, or\n"
         "a SASL mechanism: scram-sha-256, scram-sha-1, cram-md5, plain,\n"
         "login, xoauth2 or oauthbearer (for the last two the password\n"
         "is an OAuth 2.0 access token: have --password-command print\n"
         "a fresh one)"}},
       ParseAuth,
       nullptr,
       "auto: the strongest password mechanism the server's SASL\n"
       "capability offers (never a clear-text one without TLS), else\n"
       "APOP when the greeting carries a timestamp (USER/PASS once\n"
       "more when APOP is refused), else USER/PASS"},
      {"password_file",
       G::Account,
       {{"--password-file", 0, "FILE", nullptr, "the password is the first line of FILE"}},
       [](const Setting& s, AccountDraft& d) { d.account.password = Source(s, SecretSource::File, "password", true); }},
      {"password_env",
       G::Account,
       {{"--password-env", 0, "VAR", nullptr,
         "the password is in the environment variable VAR (it is\nremoved from the environment once read)"}},
       [](const Setting& s, AccountDraft& d) { d.account.password = Source(s, SecretSource::Env, "password", false); }},
      {"password_command",
       G::Account,
       {{"--password-command", 0, "CMD", nullptr, "the password is the first line CMD prints (run by /bin/sh)"}},
       [](const Setting& s, AccountDraft& d) {
         d.account.password = Source(s, SecretSource::Command, "password", false);
       },
       nullptr,
       "With none of these, popfetch asks on the terminal, with\n"
       "echo off. A password is never taken from the command line."},
      {"proxy",
       G::Account,
       {{"--proxy", 0, "URL", nullptr,
         "connect through a SOCKS proxy: socks5://HOST[:PORT],\n"
         "socks4://HOST[:PORT] or socks4a://HOST[:PORT] (port 1080 by\n"
         "default). The server's name is still looked up here."}},
       [](const Setting& s, AccountDraft& d) { ParseProxy(s, d.account.connection); }},
      {"proxy_user",
       G::Account,
       {{"--proxy-user", 0, "NAME", nullptr, "the user name for the proxy"}},
       [](const Setting& s, AccountDraft& d) { d.proxyUser = &s; }},
      {"proxy_password_file",
       G::Account,
       {{"--proxy-password-file", 0, "FILE", nullptr, "the SOCKS 5 proxy's password, as for the server's"}},
       [](const Setting& s, AccountDraft& d) {
         d.account.connection.proxyPassword = Source(s, SecretSource::File, "proxy_password", true);
       }},
      {"proxy_password_env",
       G::Account,
       {{"--proxy-password-env", 0, "VAR", nullptr, "the same from VAR"}},
       [](const Setting& s, AccountDraft& d) {
         d.account.connection.proxyPassword = Source(s, SecretSource::Env, "proxy_password", false);
       }},
      {"proxy_password_command",
       G::Account,
       {{"--proxy-password-command", 0, "CMD", nullptr, "the same from what CMD prints"}},
       [](const Setting& s, AccountDraft& d) {
         d.account.connection.proxyPassword = Source(s, SecretSource::Command, "proxy_password", false);
       }},
      {"timeout",
       G::Account,
       {{"--timeout", 0, "SECONDS", nullptr, "give up when the server is silent this long (default 60)"}},
       [](const Setting& s, AccountDraft& d) { d.account.connection.timeoutSeconds = Seconds(s, "timeout"); }},
      {"min_rate",
       G::Account,
       {{"--min-rate", 0, "BYTES", nullptr, "or sends fewer than BYTES a second for that long (100; off)"}},
       ParseMinRate},
      {"maildir",
       G::Account,
       {{"--maildir", 0, "DIR", nullptr,
         "deliver into the Maildir DIR (made if missing; the folder\nit is in must exist)"}},
       [](const Setting& s, AccountDraft& d) { Delivery(d, DeliveryKind::Maildir, ExpandHome(s.value)); }},
      {"mbox",
       G::Account,
       {{"--mbox", 0, "FILE", nullptr, "append to the mbox FILE (mboxrd, locked while appending)"}},
       [](const Setting& s, AccountDraft& d) { Delivery(d, DeliveryKind::Mbox, ExpandHome(s.value)); }},
      {"pipe",
       G::Account,
       {{"--pipe", 0, "CMD", nullptr,
         "give each message to CMD (run by /bin/sh) on its standard\ninput; exit status 0 means delivered"}},
       [](const Setting& s, AccountDraft& d) { Delivery(d, DeliveryKind::Pipe, s.value); }},
      {"pipe_timeout",
       G::Account,
       {{"--pipe-timeout", 0, "SECONDS", nullptr,
         "end CMD (and all it started) when one message takes\nlonger (default 300); the message stays on the server"}},
       [](const Setting& s, AccountDraft& d) { d.account.pipeTimeoutSeconds = Seconds(s, "pipe_timeout"); }},
      {"state",
       G::Account,
       {{"--state", 0, "FILE", nullptr,
         "where the UIDLs of delivered messages are kept (default:\n$XDG_STATE_HOME/popfetch/USER@HOST_PORT.uidl)"}},
       [](const Setting& s, AccountDraft& d) { d.state = &s; }},
      {"max_size",
       G::Account,
       {{"--max-size", 0, "SIZE", nullptr, "skip messages larger than SIZE (500000, 800k, 10M; off)"}},
       ParseMaxSize},
      {"pipelining",
       G::Account,
       {{"--pipelining", 0, "MODE", nullptr, "auto (when the server announces it; the default), on, off"}},
       ParsePipelining},
      {"tls",
       G::Account,
       {{"--tls", 0, nullptr, "implicit", "TLS from the first byte (port 995 by default)"},
        {"--starttls", 0, nullptr, "starttls", "STLS on the plain port, or fail if the server has none"},
        {"--no-tls", 0, nullptr, "off",
         "no TLS: the login and the mail cross the network in the\nclear (warned about once)"}},
       ParseTls,
       nullptr,
       "With none of these (tls = auto), STLS is used when the\n"
       "server offers it; a server that offers no TLS gets no\n"
       "password unless it is on a loopback address (127.x.x.x,\n"
       "::1 or localhost; a proxy too, if any), and one that offers\n"
       "TLS and fails it gets none at all."},
      {"tls_fingerprint",
       G::Account,
       {{"--tls-fingerprint", 0, "FP", nullptr,
         "accept only the certificate with this SHA-256 fingerprint\n"
         "(AB:01:..., as \"openssl x509 -noout -fingerprint -sha256\"\n"
         "prints it), in place of the CAs and the name"}},
       ParseFingerprint},
      {"ca_file",
       G::Account,
       {{"--ca-file", 0, "FILE", nullptr, "trust the CAs in FILE (PEM) instead of the system's"}},
       [](const Setting& s, AccountDraft& d) { d.account.connection.caFile = s.value; }},
      {"tls_insecure_skip_verify",
       G::Account,
       {{"--insecure-skip-verify", 0, nullptr, "yes", "DANGER: accept any certificate for any name"}},
       [](const Setting& s, AccountDraft& d) {
         d.account.connection.insecureSkipVerify = Flag(s, "tls_insecure_skip_verify");
       }},

      // ---- output
      {nullptr,
       G::Output,
       {{"--quiet", 'q', nullptr, nullptr, "print nothing but errors"}},
       nullptr,
       [](C& cl, S, S) { cl.quiet = true; }},
      {nullptr,
       G::Output,
       {{"--verbose", 'v', nullptr, nullptr, "print the protocol conversation (passwords masked)"}},
       nullptr,
       [](C& cl, S, S) { cl.verbose = true; }},
      {nullptr,
       G::Output,
       {{"--progress", 0, nullptr, nullptr,
         "draw the progress line (default: when standard error is a\n"
         "terminal, without -q and -v)"},
        {"--no-progress", 0, nullptr, nullptr, "do not draw it"}},
       nullptr,
       [](C& cl, S f, S) { cl.progress = f == "--progress"; }},
      {nullptr,
       G::Output,
       {{"--help", 'h', nullptr, nullptr, "show this text"}},
       nullptr,
       [](C& cl, S, S) { cl.help = true; }},
      {nullptr,
       G::Output,
       {{"--version", 'V', nullptr, nullptr, "show the version"}},
       nullptr,
       [](C& cl, S, S) { cl.version = true; }},
  };
}

}  // namespace

bool IsSaslAuthName(const std::string& LowerName) {
  for (const char* n : {"plain", "login", "cram-md5", "scram-sha-256", "scram-sha-1", "xoauth2", "oauthbearer"})
    if (LowerName == n) return true;
  return false;
}

const std::vector<SettingDef>& SettingsTable() {
  static const std::vector<SettingDef> table = MakeTable();
  return table;
}

const SettingDef* FindSettingByKey(const std::string& Key) {
  for (const SettingDef& d : SettingsTable())
    if (d.key && Key == d.key) return &d;
  return nullptr;
}

const SettingDef* FindSettingByFlag(const std::string& Flag, const FlagDef** Which) {
  for (const SettingDef& d : SettingsTable())
    for (const FlagDef& f : d.flags)
      if (Flag == f.name || (f.shortName && Flag.size() == 2 && Flag[0] == '-' && Flag[1] == f.shortName)) {
        if (Which) *Which = &f;
        return &d;
      }
  return nullptr;
}

std::string HelpOptions(HelpGroup Group) {
  // The help column, as in the hand-written lists of other tools.
  constexpr size_t kColumn = 28;
  const std::string indent(kColumn, ' ');
  auto lines = [&indent](const char* text, std::string& out, bool first) {
    std::string t = text ? text : "";
    size_t pos = 0;
    for (bool firstLine = first; pos <= t.size(); firstLine = false) {
      size_t nl = t.find('\n', pos);
      const std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      out += (firstLine ? "" : indent) + line + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  };
  std::string out;
  for (const SettingDef& d : SettingsTable()) {
    if (d.group != Group) continue;
    for (const FlagDef& f : d.flags) {
      std::string left = std::string("  ") + (f.shortName ? std::string("-") + f.shortName + ", " : "    ") + f.name;
      if (f.argName) left += std::string(" ") + f.argName;
      left += left.size() + 2 <= kColumn ? std::string(kColumn - left.size(), ' ') : "  ";
      out += left;
      lines(f.help, out, true);
    }
    if (d.note) lines(d.note, out, false);
  }
  return out;
}

}  // namespace popfetch
