#include "HostSetting.h"

#include <cctype>

#include "Text.h"
#include "WSocket.h"

namespace popfetch {

bool ParseHostSetting(const std::string& Text, std::string& Host, std::string& Port) {
  if (Text.empty() || Text.size() > 253) return false;
  if (!brelvik::WSocketSplitHostPort(Text, Host, Port)) return false;
  if (!Port.empty() && !ParseNumber(Port, 1, 65535).has_value()) return false;
  if (Host.find(':') != std::string::npos) return brelvik::WSocketIsIPv6Literal(Host);
  // Names and IPv4 addresses go into the connection as they are; refuse
  // bytes that no host name has, so that a stray quote or blank is caught.
  for (unsigned char c : Host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return !Host.empty();
}

std::string HostPortText(const std::string& Host, const std::string& Port) {
  return brelvik::WSocketHostPortText(Host, Port);
}

}  // namespace popfetch
