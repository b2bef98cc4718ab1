// A private hosts file for the name and address tests: while an object of
// this class lives, the Winsock stand-in reads host names and addresses from
// it alone, so no test ever asks a name server.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Winsock.h"

namespace brelvik::test {

class TestHostsFile {
 public:
  // Every name the tests use; "missing.test" deliberately has no entry.
  static std::string DefaultContent(const std::string& localHostName) {
    return "127.0.0.1 localhost\n"
           "127.0.0.2 multi.test\n"
           "127.0.0.3 multi.test\n"
           "127.0.0.4 multi.test\n"
           "127.0.0.5 single.test\n"
           "127.0.0.9 reverse.test reverse-alias.test\n"
           "255.255.255.255 broadcast.test\n"
           "127.0.0.6 " +
           localHostName +
           "\n"
           "127.0.0.7 " +
           localHostName + "\n";
  }

  explicit TestHostsFile(const std::string& content) {
    std::string tmpl = "/tmp/brelvik_hosts_XXXXXX";
    if (::mkdtemp(tmpl.data())) FDir = tmpl;
    FPath = FDir + "/hosts";
    Write(content);
    winsock_settings::SetHostsFile(FPath);
  }
  ~TestHostsFile() {
    winsock_settings::SetHostsFile("");
    std::remove(FPath.c_str());
    if (!FDir.empty()) ::rmdir(FDir.c_str());
  }
  TestHostsFile(const TestHostsFile&) = delete;
  TestHostsFile& operator=(const TestHostsFile&) = delete;

  void Write(const std::string& content) {
    std::ofstream out(FPath, std::ios::trunc);
    out << content;
  }
  bool Ok() const { return !FDir.empty(); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FDir;
  std::string FPath;
};

// This computer's name as the host reports it.
inline std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

}  // namespace brelvik::test
