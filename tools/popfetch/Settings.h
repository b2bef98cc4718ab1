// Every setting and flag of popfetch in one table: the configuration file's
// keys, the command line's flags, the parser that turns a key's value into
// an account's field, and the option list of --help all come from it, so a
// new setting is one entry here (and a paragraph in the manual page).
#pragma once

#include <string>
#include <vector>

#include "Account.h"
#include "Config.h"
#include "Options.h"

namespace popfetch {

// Where --help lists an entry.
enum class HelpGroup { Action, Config, Account, Output };

struct FlagDef {
  const char* name;                  // "--delete"
  char shortName = 0;                // 'd', or 0
  const char* argName = nullptr;     // "FILE": the flag takes a value
  const char* fixedValue = nullptr;  // the value a flag without one sets ("yes")
  const char* help = "";             // lines for --help, '\n' between them
};

// An account as the table's parsers build it, with what the checks across
// settings need afterwards.
struct AccountDraft {
  Account account;
  std::string where;     // "account \"NAME\"" or "the command line", for messages
  std::string hostPort;  // a port given with the host
  const Setting* port = nullptr;
  const Setting* fingerprint = nullptr;
  const Setting* proxyUser = nullptr;
  const Setting* state = nullptr;
};

struct SettingDef {
  const char* key;  // configuration key; nullptr for a flag of the run only
  HelpGroup group;
  std::vector<FlagDef> flags;
  // A key's parser: checks the value (ConfigError naming its origin) and
  // sets the account's field.
  void (*parse)(const Setting&, AccountDraft&) = nullptr;
  // A run flag's effect; Value is empty for a flag that takes none.
  void (*run)(CommandLine&, const std::string& Flag, const std::string& Value) = nullptr;
  const char* note = nullptr;  // lines --help shows below the entry's flags
};

// In the order --help lists them and accounts are built.
const std::vector<SettingDef>& SettingsTable();
// The entry of a configuration key, or nullptr.
const SettingDef* FindSettingByKey(const std::string& Key);
// The entry and flag of a command-line flag ("--user", "-d"), or nullptr.
const SettingDef* FindSettingByFlag(const std::string& Flag, const FlagDef** Which = nullptr);
// "  -d, --delete              delete ..." lines for one group.
std::string HelpOptions(HelpGroup Group);

}  // namespace popfetch
