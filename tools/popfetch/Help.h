// The text of popfetch --help and --version.
#pragma once

#include <string>

namespace popfetch {

// The usage, the options (from the settings table), the file, the exit statuses.
std::string HelpText();
extern const char* const kVersionText;

}  // namespace popfetch
