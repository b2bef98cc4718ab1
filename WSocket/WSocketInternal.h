// Routines shared by the socket unit's source files. Not part of the unit's
// interface: programs include WSocket.h only.
#pragma once

#include "WSocket.h"

namespace brelvik {

// Appends every address of the entry's address list, in order, as dotted
// text, up to the list's terminating null. Reads the entry without assuming
// it is aligned, so it can decode a host entry laid out in a byte buffer.
void AddHostAddresses(const hostent* HostEntry, TStringList& List);

// The endpoint texts' trimming (Addr, Port, Proto, SocksServer, SocksPort and
// the resolution routines' arguments): bytes of value 32 or less removed at
// both ends.
std::string TrimText(const std::string& S);

// Helpers of the resolution routines: "0" to "9" only; leading spaces (not
// tabs) skipped, then digits accumulated in 32 bits that wrap, up to the first
// non-digit (0 when there is none).
bool IsDecimalDigit(char Ch);
int32_t ParseDecimal(const std::string& S);

// The list behind LocalIPList, made by the unit's initialization and freed by
// its finalization.
void CreateLocalIPStrings();
void FreeLocalIPStrings();
bool LocalIPStringsExist();

}  // namespace brelvik
