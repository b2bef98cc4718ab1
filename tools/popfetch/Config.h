// The configuration file: an INI-style text with one section per account.
//
//   # comment            ; comment too
//   [defaults]           settings every account starts from
//   timeout = 60
//   [account work]       one account, named "work"
//   host = pop.example.org
//   user = alice
//   password_command = pass show mail/work
//   maildir = ~/Mail/work
//
// Values run to the end of the line and are trimmed; a value in double quotes
// keeps its blanks and may use \" and \\. Keys are checked against the known
// ones so that a typo is an error, not a silently ignored setting.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Errors.h"

namespace popfetch {

// A setting and where it came from ("FILE:LINE" or "--flag"), for messages.
struct Setting {
  std::string value;
  std::string origin;
};
using SettingMap = std::map<std::string, Setting>;

struct ConfigSection {
  std::string name;    // account name; empty for [defaults]
  std::string origin;  // "FILE:LINE" of the header
  SettingMap settings;
};

struct ConfigFile {
  std::string path;
  SettingMap defaults;
  std::vector<ConfigSection> accounts;  // in file order
  const ConfigSection* Find(const std::string& name) const;
};

class ConfigError : public PopfetchError {
 public:
  explicit ConfigError(const std::string& What) : PopfetchError(kExitConfig, What) {}
};

// The keys a section may hold.
bool IsKnownKey(const std::string& key);
// Keys of which at most one may be set at one level; a higher level that sets
// one of them replaces the others from below (a flag --mbox overrides a
// maildir of the file, for instance).
const std::vector<std::vector<std::string>>& ExclusiveKeyGroups();

// Parses the text of a configuration file; Path is used in messages only.
ConfigFile ParseConfig(const std::string& Text, const std::string& Path);
// Reads and parses a file; a file that cannot be read is a ConfigError.
ConfigFile LoadConfig(const std::string& Path);
// $XDG_CONFIG_HOME/popfetch/config (or ~/.config/popfetch/config).
std::string DefaultConfigPath();

// Lower < higher: settings of Higher replace those of Lower, with the
// exclusive groups honoured.
SettingMap Layer(const SettingMap& Lower, const SettingMap& Higher);

}  // namespace popfetch
