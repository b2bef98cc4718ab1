// The command line of popfetch: what to do, which accounts, and settings that
// override the configuration file for every account of the run.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Config.h"
#include "Errors.h"

namespace popfetch {

enum class Mode { Fetch, Status, List, Headers };

struct CommandLine {
  std::string configPath;  // empty: the default path
  bool configGiven = false;
  std::vector<std::string> accounts;  // empty: every account of the file
  SettingMap overrides;               // configuration keys set by flags
  Mode mode = Mode::Fetch;
  long headerLines = 0;  // --headers N: body lines shown below the header
  bool dryRun = false;
  bool quiet = false;
  bool verbose = false;
  std::optional<bool> progress;  // --progress / --no-progress; unset: when stderr is a terminal
  bool help = false;
  bool version = false;
};

class UsageError : public PopfetchError {
 public:
  explicit UsageError(const std::string& What) : PopfetchError(kExitUsage, What) {}
};

// Throws UsageError for anything it does not understand.
CommandLine ParseCommandLine(const std::vector<std::string>& Args);

}  // namespace popfetch
