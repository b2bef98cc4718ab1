// What a run does with one account: check the target and the state file,
// get the password, open the session, and fetch (or only report with
// --status, --list, --headers, --dry-run). Returns the account's exit status
// for a run that went through; a failure that ends the account is thrown as
// a PopfetchError (main turns it into the status). The task waits for the
// server in the thread's JobLoop.
#pragma once

#include "Account.h"
#include "Options.h"
#include "Reporter.h"
#include "Task.h"

namespace popfetch {

Task<int> RunAccount(const Account& A, const CommandLine& Cl, Reporter& R);

// The name an account goes by in messages: its section name, or user@host.
std::string AccountLabel(const Account& A);

}  // namespace popfetch
