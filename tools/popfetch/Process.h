// Running the user's shell commands (password commands, delivery commands)
// through /bin/sh -c, with the signal state of a fresh process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace popfetch {

struct ProcessResult {
  int status = -1;     // exit status, or 128 + the signal that ended it; -1: not started
  std::string error;   // why it could not be started
  std::string output;  // captured standard output
  bool outputTruncated = false;
  bool timedOut = false;     // ended by us when its time was up
  bool interrupted = false;  // ended (or not started) because a stop was asked (SIGINT, SIGTERM, SIGHUP)
};

// Runs the command with standard input and error inherited and captures at
// most MaxOutput bytes of its standard output (the rest is read and dropped).
// It stays in popfetch's process group, so that it can ask on the terminal;
// a stop asked meanwhile ends it.
ProcessResult CaptureShellOutput(const std::string& Command, size_t MaxOutput);

// Runs the command with Producer's chunks on its standard input (Producer
// returns false when there is no more); its standard output goes to our
// standard error, so that it cannot mix with popfetch's own output. A command
// that exits before reading everything ends the writing, not popfetch.
//
// The command runs in a process group of its own. When TimeoutSeconds (> 0)
// pass, or a stop is asked, the whole group is ended (SIGTERM, then SIGKILL
// after a grace period) and the call returns with timedOut or interrupted
// set; nothing it started is left running.
ProcessResult RunShellWithInput(const std::string& Command, const std::function<bool(std::string& Chunk)>& Producer,
                                int TimeoutSeconds = 0);

}  // namespace popfetch
