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
  // --jobs N: accounts fetched at the same time. A few by default: each
  // account is a connection and a login on its server, and several accounts
  // are often on one server.
  long jobs = kDefaultJobs;
  static constexpr long kDefaultJobs = 4;
  static constexpr long kMostJobs = 256;  // each takes a few descriptors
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
