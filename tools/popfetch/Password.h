// Obtaining passwords: from a file, an environment variable, a command's
// output, or a prompt on the terminal with echo off. Never from the command
// line, never echoed, never written to any output.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "Account.h"
#include "Errors.h"
#include "Secret.h"

namespace popfetch {

class PasswordError : public PopfetchError {
 public:
  explicit PasswordError(const std::string& What) : PopfetchError(kExitConfig, What) {}
};

// Warnings (a password file that others can read) go here.
using WarningSink = std::function<void(const std::string&)>;

// What to say when asking, e.g. "Password for alice@pop.example.org: ".
// Without a source, asks on the controlling terminal, or fails when there is
// none. Throws PasswordError.
Secret ObtainSecret(const SecretSource& Source, const std::string& Prompt, const WarningSink& Warn);

// The first line of a text, without its line end.
std::string FirstLine(const std::string& Text);

}  // namespace popfetch
