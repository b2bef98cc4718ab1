// The demo server's TLS certificate, made at start-up through the OpenSSL
// API and kept in memory only: a self-signed certificate on a fresh EC P-256
// key for 127.0.0.1 and localhost. Clients cannot check it against a CA;
// they pin it by the fingerprint the server prints.
#pragma once

#include <string>

namespace popdemo {

struct DemoCertificate {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;  // SHA-256, "AB:01:..." as openssl prints it
};

// Throws std::runtime_error when OpenSSL cannot make one.
DemoCertificate MakeDemoCertificate(int ValidDays = 30);

}  // namespace popdemo
