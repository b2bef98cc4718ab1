// The progress line drawn on a terminal while messages come in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace popfetch {

struct ProgressState {
  std::string label;  // account name
  size_t doneMessages = 0, totalMessages = 0;
  uint64_t doneBytes = 0, totalBytes = 0;
  double elapsedSeconds = 0;
};

// One line of at most Width columns, e.g.
//   work [########--------]  12/40  1.2/4.0 MiB  850.0 KiB/s  0:03 left
// The parts that do not fit are left out, the bar first shrinks.
std::string RenderProgress(const ProgressState& S, int Width);

}  // namespace popfetch
