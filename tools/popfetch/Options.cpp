#include "Options.h"

#include <map>

#include "Text.h"

namespace popfetch {

namespace {

// Flags that set a configuration key, with the key they set.
const std::map<std::string, std::string>& ValueFlags() {
  static const std::map<std::string, std::string> flags = {
      {"--host", "host"},
      {"--port", "port"},
      {"--user", "user"},
      {"--auth", "auth"},
      {"--password-file", "password_file"},
      {"--password-env", "password_env"},
      {"--password-command", "password_command"},
      {"--proxy", "proxy"},
      {"--proxy-user", "proxy_user"},
      {"--proxy-password-file", "proxy_password_file"},
      {"--proxy-password-env", "proxy_password_env"},
      {"--proxy-password-command", "proxy_password_command"},
      {"--timeout", "timeout"},
      {"--min-rate", "min_rate"},
      {"--maildir", "maildir"},
      {"--mbox", "mbox"},
      {"--pipe", "pipe"},
      {"--state", "state"},
      {"--max-size", "max_size"},
      {"--pipelining", "pipelining"},
      {"--ca-file", "ca_file"},
  };
  return flags;
}

void SetMode(CommandLine& cl, Mode m, const std::string& flag) {
  if (cl.mode != Mode::Fetch && cl.mode != m)
    throw UsageError(flag + " cannot be combined with another of --status, --list and --headers");
  cl.mode = m;
}

// Bundled short flags without values: -qa is -q -a.
std::vector<std::string> ExpandBundles(const std::vector<std::string>& In) {
  std::vector<std::string> out;
  bool end = false, isValue = false;
  for (const std::string& a : In) {
    if (isValue) {  // the value of the flag before it, whatever it looks like
      out.push_back(a);
      isValue = false;
      continue;
    }
    end |= a == "--";
    isValue = !end && (ValueFlags().count(a) || a == "-c" || a == "--config" || a == "--headers");
    bool bundle =
        !end && a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find_first_not_of("akdnqvhV", 1) == std::string::npos;
    if (!bundle) {
      out.push_back(a);
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) out.push_back(std::string("-") + a[k]);
  }
  return out;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& RawArgs) {
  const std::vector<std::string> Args = ExpandBundles(RawArgs);
  CommandLine cl;
  bool keep = false, del = false;
  bool endOfOptions = false;
  for (size_t i = 0; i < Args.size(); ++i) {
    std::string arg = Args[i];
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      cl.accounts.push_back(arg);
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    std::string name = arg, value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    auto takeValue = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= Args.size()) throw UsageError(name + " needs a value");
      return Args[++i];
    };
    auto noValue = [&]() {
      if (hasValue) throw UsageError(name + " takes no value");
    };
    if (name == "--password" || name == "--proxy-password" || name == "-p")
      throw UsageError("passwords are never taken from the command line (other users can read it); use " +
                       std::string(name == "--proxy-password" ? "--proxy-password-file, --proxy-password-env or "
                                                                "--proxy-password-command"
                                                              : "--password-file, --password-env or "
                                                                "--password-command") +
                       ", or let popfetch ask on the terminal");
    if (auto it = ValueFlags().find(name); it != ValueFlags().end()) {
      if (cl.overrides.count(it->second)) throw UsageError(name + " is given twice");
      cl.overrides[it->second] = Setting{takeValue(), name};
      continue;
    }
    if (name == "-c" || name == "--config") {
      cl.configPath = takeValue();
      cl.configGiven = true;
    } else if (name == "-a" || name == "--all") {
      noValue();
      cl.overrides["all"] = Setting{"yes", name};
    } else if (name == "-k" || name == "--keep") {
      noValue();
      keep = true;
      cl.overrides["delete"] = Setting{"no", name};
    } else if (name == "-d" || name == "--delete") {
      noValue();
      del = true;
      cl.overrides["delete"] = Setting{"yes", name};
    } else if (name == "--tls" || name == "--starttls") {
      noValue();
      if (cl.overrides.count("tls")) throw UsageError("--tls and --starttls exclude each other");
      cl.overrides["tls"] = Setting{name == "--tls" ? "implicit" : "starttls", name};
    } else if (name == "--insecure-skip-verify") {
      noValue();
      cl.overrides["tls_insecure_skip_verify"] = Setting{"yes", name};
    } else if (name == "--status") {
      noValue();
      SetMode(cl, Mode::Status, name);
    } else if (name == "--list") {
      noValue();
      SetMode(cl, Mode::List, name);
    } else if (name == "--headers") {
      SetMode(cl, Mode::Headers, name);
      std::string v = takeValue();
      auto n = ParseNumber(v, 0, 1000000);
      if (!n)
        throw UsageError("--headers takes the number of body lines to show (0 for the header alone), not \"" +
                         Printable(v) + "\"");
      cl.headerLines = *n;
    } else if (name == "-n" || name == "--dry-run") {
      noValue();
      cl.dryRun = true;
    } else if (name == "-q" || name == "--quiet") {
      noValue();
      cl.quiet = true;
    } else if (name == "-v" || name == "--verbose") {
      noValue();
      cl.verbose = true;
    } else if (name == "--progress") {
      noValue();
      cl.progress = true;
    } else if (name == "--no-progress") {
      noValue();
      cl.progress = false;
    } else if (name == "-h" || name == "--help") {
      noValue();
      cl.help = true;
    } else if (name == "-V" || name == "--version") {
      noValue();
      cl.version = true;
    } else {
      throw UsageError("unknown option " + Printable(name));
    }
  }
  if (keep && del) throw UsageError("--keep and --delete exclude each other");
  if (cl.quiet && cl.verbose) throw UsageError("--quiet and --verbose exclude each other");
  if (cl.dryRun && cl.mode != Mode::Fetch)
    throw UsageError("--dry-run goes with fetching, not with --status, --list or --headers");
  if (cl.overrides.count("host") && !cl.accounts.empty())
    throw UsageError("--host describes an account of its own; it cannot be combined with account names");
  for (const auto& group : ExclusiveKeyGroups()) {
    std::string first;
    for (const auto& k : group) {
      if (!cl.overrides.count(k)) continue;
      if (!first.empty())
        throw UsageError(cl.overrides[first].origin + " and " + cl.overrides[k].origin + " exclude each other");
      first = k;
    }
  }
  return cl;
}

}  // namespace popfetch
