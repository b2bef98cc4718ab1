// popfetch: fetches mail from POP3 accounts. See Help.cpp for what it does
// and popfetch.1 for the manual.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Account.h"
#include "Config.h"
#include "ExitCodes.h"
#include "Fetcher.h"
#include "Help.h"
#include "Options.h"
#include "Reporter.h"
#include "Signals.h"

using namespace popfetch;

int main(int argc, char** argv) {
  InstallSignalHandling();
  CommandLine cl;
  try {
    cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "popfetch: %s\nTry 'popfetch --help' for more information.\n", e.what());
    return kExitUsage;
  }
  if (cl.help) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitOk;
  }
  if (cl.version) {
    std::fputs(kVersionText, stdout);
    return kExitOk;
  }
  Reporter::Settings rs;
  rs.quiet = cl.quiet;
  rs.verbose = cl.verbose;
  rs.progress = cl.progress.value_or(::isatty(2) == 1);
  Reporter out(rs);

  std::vector<Account> accounts;
  try {
    ConfigFile file;
    bool haveFile = false;
    const bool adHoc = cl.overrides.count("host") != 0;
    std::string path = cl.configGiven ? cl.configPath : DefaultConfigPath();
    struct stat st {};
    if (cl.configGiven || (!adHoc && ::stat(path.c_str(), &st) == 0)) {
      file = LoadConfig(path);
      haveFile = true;
    }
    accounts = ResolveAccounts(cl, haveFile ? &file : nullptr, path);
  } catch (const UsageError& e) {
    out.Error(e.what());
    return kExitUsage;
  } catch (const ConfigError& e) {
    out.Error(e.what());
    return kExitConfig;
  }

  int status = kExitNothingNew;
  for (const Account& a : accounts) {
    if (StopRequested()) break;
    status = CombineExit(status, RunAccount(a, cl, out));
    out.SetAccount("");
  }
  if (StopRequested()) return 128 + StopSignal();
  return status;
}
