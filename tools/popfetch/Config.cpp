/*
 * Reads the configuration file into a [defaults] map and one map per account, and merges such maps
 * by precedence. LoadConfig fetches the text and ParseConfig goes through it line by line, storing
 * each value with its path and line so that later messages can point there. Values stay text here.
 * ExclusiveKeyGroups is shared by both halves: within a section two rivals are an error, while
 * between layers the higher one displaces the lower.
 */
#include "Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Settings.h"
#include "Text.h"
#include "WholeFile.h"

namespace popfetch {

namespace {

// Keys that would put a secret in the file itself; refused with a pointer to
// the safe forms.
bool IsClearSecretKey(const std::string& key) { return key == "password" || key == "pass" || key == "proxy_password"; }

// Expects a trimmed value and returns it unchanged unless it starts with a quote. Inside quotes a
// backslash escapes only a quote or another backslash, so "a\"b" gives a"b while the backslash in
// "C:\dir" stays.
std::string Unquote(const std::string& raw, const std::string& where) {
  if (raw.size() < 1 || raw[0] != '"') return raw;
  std::string out;
  size_t i = 1;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
      out += raw[++i];
      continue;
    }
    out += c;
  }
  // The loop reaches the end only when no closing quote was found. Only blanks may follow that
  // quote, so a remark after the value is an error.
  if (i >= raw.size()) throw ConfigError(where + ": unterminated quoted value");
  if (!Trim(raw.substr(i + 1)).empty()) throw ConfigError(where + ": text after the closing quote");
  return out;
}

}  // namespace

// The keys are those of the settings table.
bool IsKnownKey(const std::string& key) { return FindSettingByKey(key) != nullptr; }

const std::vector<std::vector<std::string>>& ExclusiveKeyGroups() {
  static const std::vector<std::vector<std::string>> groups = {
      {"password_file", "password_env", "password_command"},
      {"proxy_password_file", "proxy_password_env", "proxy_password_command"},
      {"maildir", "mbox", "pipe"},
      // A pinned certificate is trusted instead of the CAs, not besides them.
      {"tls_fingerprint", "ca_file"},
      // Deleting right after delivery, or some days later.
      {"delete", "keep_days"}};
  return groups;
}

const ConfigSection* ConfigFile::Find(const std::string& name) const {
  for (const ConfigSection& s : accounts)
    if (s.name == name) return &s;
  return nullptr;
}

// Stops at the first faulty line by throwing ConfigError, so a caller never gets half a
// configuration.
ConfigFile ParseConfig(const std::string& Text, const std::string& Path) {
  ConfigFile cf;
  cf.path = Path;
  SettingMap* current = nullptr;
  size_t lineNo = 0, pos = 0;
  while (pos <= Text.size()) {
    size_t nl = Text.find('\n', pos);
    std::string line = Text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // After a last line without a newline, pos moves past Text.size() to end the loop. Text ending
    // in a newline gives one more, empty line, which is skipped.
    pos = nl == std::string::npos ? Text.size() + 1 : nl + 1;
    ++lineNo;
    const std::string where = Path + ":" + std::to_string(lineNo);
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // A lone "[" fails here too, so at least two characters remain and size() - 2 below cannot
      // wrap around.
      if (t.back() != ']') throw ConfigError(where + ": a section header ends with ']'");
      std::string inner = Trim(t.substr(1, t.size() - 2));
      if (inner == "defaults") {
        // A repeated [defaults] continues the same map, so a key set in both places counts as set
        // twice.
        current = &cf.defaults;
        continue;
      }
      // The word has seven letters and must be followed by a blank, so [accounts] is an unknown
      // section, and so is [account] without a name.
      if (inner.rfind("account", 0) == 0 && inner.size() > 7 && (inner[7] == ' ' || inner[7] == '\t')) {
        std::string name = Trim(inner.substr(8));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (name.empty()) throw ConfigError(where + ": [account NAME] needs a name");
        if (cf.Find(name)) throw ConfigError(where + ": account \"" + name + "\" is defined twice");
        cf.accounts.push_back(ConfigSection{name, where, {}});
        // Taken anew after the push, since growing the list may move its sections and would leave
        // an older pointer dangling.
        current = &cf.accounts.back().settings;
        continue;
      }
      throw ConfigError(where + ": unknown section [" + inner + "] (expected [defaults] or [account NAME])");
    }
    // Only the first = separates, so a value such as a shell command may contain more of them.
    size_t eq = t.find('=');
    if (eq == std::string::npos) throw ConfigError(where + ": expected KEY = VALUE");
    std::string key = ToLower(Trim(t.substr(0, eq)));
    std::string value = Unquote(Trim(t.substr(eq + 1)), where);
    // Tested before the unknown-key check, so that a user who writes password = ... learns which
    // settings to use instead. The message leaves the value out.
    if (IsClearSecretKey(key))
      throw ConfigError(where + ": passwords are not kept in the configuration file; use " +
                        std::string(key == "proxy_password" ? "proxy_password_file, proxy_password_env or "
                                                              "proxy_password_command"
                                                            : "password_file, password_env or password_command"));
    if (!IsKnownKey(key)) throw ConfigError(where + ": unknown setting \"" + Printable(key) + "\"");
    if (!current) throw ConfigError(where + ": setting outside a section ([defaults] or [account NAME])");
    if (current->count(key)) throw ConfigError(where + ": \"" + key + "\" is set twice in this section");
    // A password_env after a password_file in the same section is refused, and the message names
    // the line of the earlier one.
    for (const auto& group : ExclusiveKeyGroups()) {
      bool inGroup = false;
      for (const auto& k : group) inGroup |= k == key;
      if (!inGroup) continue;
      for (const auto& k : group)
        if (k != key && current->count(k))
          throw ConfigError(where + ": \"" + key + "\" and \"" + k + "\" (" + (*current)[k].origin +
                            ") exclude each other");
    }
    (*current)[key] = Setting{value, where};
  }
  return cf;
}

ConfigFile LoadConfig(const std::string& Path) {
  // The limit of 1u << 20 bytes is the 1 MiB that the message below mentions.
  const WholeFile f = ReadWholeFile(Path, 1u << 20, true);
  switch (f.status) {
    case WholeFile::kRead: break;
    case WholeFile::kNotRegular: throw ConfigError(Path + " is not a regular file");
    case WholeFile::kTooLarge: throw ConfigError(Path + ": larger than 1 MiB; not a configuration file?");
    case WholeFile::kOpenFailed:
    case WholeFile::kReadFailed:
      throw ConfigError("cannot read the configuration file " + Path + ": " + std::strerror(f.error));
  }
  return ParseConfig(f.text, Path);
}

std::string DefaultConfigPath() { return ConfigHome() + "/popfetch/config"; }

// Before the higher values are copied, each exclusive group that Higher touches is erased from the
// result. With keep_days below and delete above, only delete remains; a plain overlay would keep
// both.
SettingMap Layer(const SettingMap& Lower, const SettingMap& Higher) {
  SettingMap out = Lower;
  for (const auto& group : ExclusiveKeyGroups()) {
    bool higherSets = false;
    for (const auto& k : group) higherSets |= Higher.count(k) != 0;
    if (higherSets)
      for (const auto& k : group) out.erase(k);
  }
  for (const auto& [k, v] : Higher) out[k] = v;
  return out;
}

}  // namespace popfetch
