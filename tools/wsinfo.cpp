// wsinfo: shows what the Windows Sockets layer reports on this machine: its
// start-up record, the host name and the host's addresses.
//   wsinfo            everything
//   wsinfo --no-names only the start-up record (no name look-up at all)
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "WSocket.h"

using namespace brelvik;

int main(int argc, char** argv) {
  bool names = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-names") == 0) {
      names = false;
    } else {
      std::fprintf(stderr, "usage: %s [--no-names]\n", argv[0]);
      return 2;
    }
  }
  try {
    WSADATA d = WinsockInfo();
    std::printf("Library        : %s\n", WinsockDllName.c_str());
    // The version bytes promote to int: printed as such.
    std::printf("Version        : %d.%d (highest %d.%d)\n", d.wVersion & 0xFF, d.wVersion >> 8, d.wHighVersion & 0xFF,
                d.wHighVersion >> 8);
    std::printf("Description    : %s\n", d.szDescription);
    std::printf("System status  : %s\n", d.szSystemStatus);
    std::printf("Max sockets    : %u\n", unsigned(d.iMaxSockets));
    std::printf("Max UDP dgram  : %u\n", unsigned(d.iMaxUdpDg));
    std::printf("Loaded now     : %s\n", WinsockHandle ? "yes" : "no (unloaded again: no socket exists)");
    if (names) {
      std::printf("Host name      : %s\n", LocalHostName().c_str());
      TStringList& ips = LocalIPList();
      if (ips.Count() == 0) std::printf("Addresses      : (none found)\n");
      for (int i = 0; i < ips.Count(); ++i)
        std::printf("%s%s\n", i == 0 ? "Addresses      : " : "                 ", ips[i].c_str());
    }
    WSocketUnloadWinsock();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wsinfo: %s\n", e.what());
    return 1;
  }
}
