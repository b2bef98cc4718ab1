// Accounts side by side each hold a few descriptors (the connection, the
// lock, the state file, the delivery's files or pipes): the run makes room
// for them within what the system allows, or runs fewer at a time.
#pragma once

#include <cstddef>

#include "Delivery.h"

namespace popfetch {

// Descriptors one account may hold at once, at the most: the connection,
// the lock, the state file, the delivery's own (a file, a spool, pipes) and
// a Maildir's files made ahead.
inline constexpr size_t kDescriptorsPerAccount = 6 + 2 * kMaildirFilesAhead;

// Raises the soft limit on open descriptors (up to the hard one) so that
// Wanted accounts fit, and returns how many fit (at least 1).
size_t MakeRoomForAccounts(size_t Wanted);

}  // namespace popfetch
