// Host texts of the settings (host, proxy) with their optional port: names,
// IPv4 addresses and IPv6 addresses, the latter bare ("::1") or in brackets
// ("[2001:db8::1]", needed when a port follows: "[2001:db8::1]:995").
#pragma once

#include <string>

namespace popfetch {

// Splits Text into a host (IPv6 without brackets) and a port (empty when
// none is given). False when Text is no host name or address, or the port
// is not a number from 1 to 65535.
bool ParseHostSetting(const std::string& Text, std::string& Host, std::string& Port);

// The host and port as messages show them: "[::1]:110", "mail.test:110".
std::string HostPortText(const std::string& Host, const std::string& Port);

}  // namespace popfetch
