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
};

// Runs the command with standard input and error inherited and captures at
// most MaxOutput bytes of its standard output (the rest is read and dropped).
ProcessResult CaptureShellOutput(const std::string& Command, size_t MaxOutput);

// Runs the command with Producer's chunks on its standard input (Producer
// returns false when there is no more); its standard output goes to our
// standard error, so that it cannot mix with popfetch's own output. A command
// that exits before reading everything ends the writing, not popfetch.
ProcessResult RunShellWithInput(const std::string& Command, const std::function<bool(std::string& Chunk)>& Producer);

}  // namespace popfetch
