// Reading a whole file into memory, for the configuration and the state
// file: EINTR retried, the descriptor always closed, an optional bound on the
// size and on the kind of file. The caller words the failure.
#pragma once

#include <cstddef>
#include <string>

namespace popfetch {

struct WholeFile {
  enum Status {
    kRead,        // text holds the whole file
    kOpenFailed,  // error: errno of open (ENOENT for a missing file)
    kNotRegular,  // a folder, a FIFO, a device: asked for a regular file only
    kReadFailed,  // error: errno of read
    kTooLarge     // more than the limit
  };
  Status status = kRead;
  int error = 0;
  std::string text;
};

// Limit: the most bytes taken; RegularOnly: refuse a folder or a device
// before reading it.
WholeFile ReadWholeFile(const std::string& Path, size_t Limit = std::string::npos, bool RegularOnly = false);

}  // namespace popfetch
