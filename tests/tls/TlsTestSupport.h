// Shared pieces of the TLS tests: the throwaway PKI and an in-process TLS
// server (a listening component whose accepted connections answer the
// handshake and then echo, or run a script of the test's own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WSocket.h"
#include "WSocketTls.h"

namespace brelvik::test {

// The folder holding the certificates of scripts/peers/tls-certs.sh, made
// once per test program. Empty (and the reason in Why) when they could not
// be made.
const std::string& TlsCertDir(std::string* Why = nullptr);
std::string TlsFile(const std::string& Name);
// A whole file ("" when it cannot be read).
std::string ReadText(const std::string& Path);

// One accepted connection of the server.
struct TlsServed {
  std::unique_ptr<TWSocket> Sock;
  std::unique_ptr<TWSocketTls> Tls;
  std::string Received;  // decrypted bytes
  uint16_t TlsResult = 0xFFFF;
  bool Closed = false;
};

class TlsEchoServer {
 public:
  // Chain: the certificate chain file's name in TlsCertDir (server-chain.pem,
  // expired-chain.pem, other-chain.pem); StartAtAccept false: the served
  // side stays plain until the test starts TLS on it. FromMemory: the chain
  // and key are handed over as PEM texts instead of file names.
  explicit TlsEchoServer(const std::string& Chain = "server-chain.pem", bool StartAtAccept = true,
                         bool FromMemory = false);
  ~TlsEchoServer();
  std::string Port() { return FListener.GetXPort(); }
  // Echo what arrives (default on); otherwise only collect it.
  bool Echo = true;
  // Called when a served connection gets data (after the collection).
  std::function<void(TlsServed&)> OnData;
  std::vector<std::unique_ptr<TlsServed>> Served;

 private:
  TWSocket FListener;
  std::string FChain, FKey;
  bool FStartAtAccept;
  bool FFromMemory;
};

}  // namespace brelvik::test
