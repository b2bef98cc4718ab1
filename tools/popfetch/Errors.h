// The failures popfetch reports: each carries the exit status it stands for,
// so main maps every one of them to its status in one place.
#pragma once

#include <stdexcept>
#include <string>

#include "ExitCodes.h"

namespace popfetch {

class PopfetchError : public std::runtime_error {
 public:
  PopfetchError(ExitCode Code, const std::string& What) : std::runtime_error(What), code(Code) {}
  ExitCode code;
};

}  // namespace popfetch
