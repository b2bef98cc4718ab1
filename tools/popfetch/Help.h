// The text of popfetch --help and --version.
#pragma once

namespace popfetch {

extern const char* const kHelpText;
extern const char* const kVersionText;

}  // namespace popfetch
