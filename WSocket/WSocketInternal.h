// Routines shared by the socket unit's source files. Not part of the unit's
// interface: programs include WSocket.h only.
#pragma once

#include "WSocket.h"

namespace brelvik {

// Appends every address of the entry's address list, in order, as dotted
// text, up to the list's terminating null. Reads the entry without assuming
// it is aligned, so it can decode a host entry laid out in a byte buffer.
void AddHostAddresses(const hostent* HostEntry, TStringList& List);

}  // namespace brelvik
