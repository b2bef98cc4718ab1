/*
 * Turns the raw argument list into a CommandLine in two passes. The first splits bundled short
 * flags, so the second sees one flag per argument and looks each up in the settings table. Flags
 * whose entry has a key are stored as overrides together with the flag's spelling, which later
 * messages quote; the others act on the CommandLine at once. Conflicts between different options
 * are checked only after the last argument, so their order does not matter. Whatever cannot be
 * accepted ends in a UsageError.
 */
#include "Options.h"

#include "Settings.h"
#include "Text.h"

namespace popfetch {

namespace {

bool TakesValue(const std::string& Arg) {
  const FlagDef* f = nullptr;
  return FindSettingByFlag(Arg, &f) && f->argName;
}

// Short flags without values, which may come bundled: -qa is -q -a.
bool Bundle(const std::string& Arg) {
  // A single flag such as -q is no bundle and passes through whole, as does anything starting with
  // "--".
  if (Arg.size() <= 2 || Arg[0] != '-' || Arg[1] == '-') return false;
  for (size_t k = 1; k < Arg.size(); ++k) {
    const FlagDef* f = nullptr;
    // One unknown or value-taking letter disqualifies the whole argument, which then stays in one
    // piece and is reported as the user typed it.
    if (!FindSettingByFlag(std::string("-") + Arg[k], &f) || f->argName) return false;
  }
  return true;
}

std::vector<std::string> ExpandBundles(const std::vector<std::string>& In) {
  std::vector<std::string> out;
  bool end = false, isValue = false;
  for (const std::string& a : In) {
    if (isValue) {  // the value of the flag before it, whatever it looks like
      out.push_back(a);
      isValue = false;
      continue;
    }
    // Stays set once "--" is met, so a later account name like -qa is not split. A "--" that is a
    // flag's value was already taken above.
    end |= a == "--";
    isValue = !end && TakesValue(a);
    if (end || !Bundle(a)) {
      out.push_back(a);
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) out.push_back(std::string("-") + a[k]);
  }
  return out;
}

// "--tls, --starttls and --no-tls": the flags of one entry.
std::string FlagList(const SettingDef& D) {
  std::string out;
  for (size_t i = 0; i < D.flags.size(); ++i)
    out += (i == 0 ? "" : (i + 1 == D.flags.size() ? " and " : ", ")) + std::string(D.flags[i].name);
  return out;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& RawArgs) {
  const std::vector<std::string> Args = ExpandBundles(RawArgs);
  CommandLine cl;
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
    // Only long options split, and at the first '=': --name=a=b gives the value a=b.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Tested after the split, so --password=x is caught too, and the message never repeats the
    // value.
    if (name == "--password" || name == "--proxy-password" || name == "-p")
      throw UsageError("passwords are never taken from the command line (other users can read it); use " +
                       std::string(name == "--proxy-password" ? "--proxy-password-file, --proxy-password-env or "
                                                                "--proxy-password-command"
                                                              : "--password-file, --password-env or "
                                                                "--password-command") +
                       ", or let popfetch ask on the terminal");
    const FlagDef* flag = nullptr;
    const SettingDef* def = FindSettingByFlag(name, &flag);
    if (!def) throw UsageError("unknown option " + Printable(name));
    if (flag->argName) {
      if (!hasValue) {
        if (i + 1 >= Args.size()) throw UsageError(name + " needs a value");
        // Steps past the value, so the loop does not read it as an option or account.
        value = Args[++i];
      }
    } else if (hasValue) {
      throw UsageError(name + " takes no value");
    }
    if (!def->key) {
      def->run(cl, name, value);
      continue;
    }
    if (auto it = cl.overrides.find(def->key); it != cl.overrides.end()) {
      // Refused even when both values are equal.
      if (flag->argName) throw UsageError(name + " is given twice");
      // A switch repeated says the same; two that set different values contradict.
      if (it->second.value != flag->fixedValue) throw UsageError(FlagList(*def) + " exclude each other");
    }
    cl.overrides[def->key] = Setting{flag->argName ? value : flag->fixedValue, name};
  }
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
