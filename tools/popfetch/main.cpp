// popfetch: fetches mail from POP3 accounts. See Help.cpp for what it does
// and popfetch.1 for the manual.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Account.h"
#include "Config.h"
#include "Descriptors.h"
#include "ExitCodes.h"
#include "Fetcher.h"
#include "Help.h"
#include "JobLoop.h"
#include "Options.h"
#include "Reporter.h"
#include "Signals.h"

using namespace popfetch;

namespace {

// The one place where a failure becomes the exit status: each error carries
// its own.
int Fail(const PopfetchError& E, Reporter& Out) {
  if (E.code == kExitInterrupted) {
    Out.Error("stopped; every message delivered so far is recorded");
    return 128 + (StopSignal() ? StopSignal() : 2);
  }
  Out.Error(E.what());
  return E.code;
}

}  // namespace

int main(int argc, char** argv) {
  InstallSignalHandling();
  CommandLine cl;
  try {
    cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "popfetch: %s\nTry 'popfetch --help' for more information.\n", e.what());
    return e.code;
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
  } catch (const PopfetchError& e) {
    return Fail(e, out);
  }

  // Every account its own reporter, so that its messages name it while
  // others run beside it; one progress line for them all.
  rs.labelTraces = cl.jobs > 1 && accounts.size() > 1;
  ProgressLine line;
  std::vector<std::unique_ptr<Reporter>> reporters;
  std::vector<JobLoop::Job> jobs;
  for (const Account& a : accounts) {
    Reporter& r = *reporters.emplace_back(std::make_unique<Reporter>(rs, stdout, stderr, &line));
    JobLoop::Job job;
    job.make = [&a, &cl, &r]() -> Task<int> {
      int code;
      try {
        code = co_await RunAccount(a, cl, r);
      } catch (const PopfetchError& e) {
        code = Fail(e, r);
      }
      co_return code;
    };
    job.keys = {"state " + a.stateFile, "mailbox " + a.user + "\n" + a.connection.host + "\n" + a.connection.port};
    jobs.push_back(std::move(job));
  }
  size_t parallel = std::min(size_t(cl.jobs), accounts.size());
  if (parallel > 1) {
    const size_t fit = MakeRoomForAccounts(parallel);
    if (fit < parallel)
      out.Warning("the limit on open files (ulimit -n) leaves room for " + std::to_string(fit) +
                  " accounts at a time, not " + std::to_string(parallel));
    parallel = fit;
  }
  JobLoop loop;
  const std::vector<int> codes = loop.Run(jobs, parallel, [] { return !StopRequested(); });
  if (StopRequested()) return 128 + StopSignal();
  // In the accounts' order, as if they had run one after another.
  int status = kExitNothingNew;
  for (int code : codes)
    if (code != JobLoop::kNotRun) status = CombineExit(status, code);
  return status;
}
