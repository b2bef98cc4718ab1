// Exit statuses of popfetch, in the manner of <sysexits.h>, so that scripts
// and cron jobs can tell the outcomes apart.
#pragma once

namespace popfetch {

enum ExitCode : int {
  kExitOk = 0,            // messages fetched (or the query asked for succeeded)
  kExitNothingNew = 1,    // the run went well and there was nothing new to fetch
  kExitUsage = 64,        // EX_USAGE: bad command line
  kExitSoftware = 70,     // EX_SOFTWARE: an internal error
  kExitDelivery = 74,     // EX_IOERR: a message could not be delivered or the state not saved
  kExitNetwork = 75,      // EX_TEMPFAIL: name look-up, connection, proxy, reset, time-out
  kExitProtocol = 76,     // EX_PROTOCOL: the server answered something unusable
  kExitLogin = 77,        // EX_NOPERM: the server refused the login
  kExitConfig = 78,       // EX_CONFIG: bad configuration file or missing setting
  kExitInterrupted = 130  // stopped by SIGINT (128 + the signal for the others)
};
// The run went well, but some messages could not be fetched (refused by the
// server, over the size limit, broken): they stay on the server, named in the
// warnings, and the rest was fetched.
inline constexpr ExitCode kExitPartial = ExitCode(2);

// The worse of two outcomes of a run over several accounts: any failure wins
// over success, the first failure wins over later ones, and success wins over
// "nothing new".
inline int CombineExit(int SoFar, int Next) {
  auto failed = [](int c) { return c != kExitOk && c != kExitNothingNew; };
  if (failed(SoFar)) return SoFar;
  if (failed(Next)) return Next;
  return (SoFar == kExitOk || Next == kExitOk) ? kExitOk : kExitNothingNew;
}

}  // namespace popfetch
