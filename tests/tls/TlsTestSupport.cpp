/*
 * Makes the test certificates by running a script into a fresh temporary folder, and serves TLS
 * connections from them inside the test process. The server's accept handler builds a socket and
 * TLS pair per connection, wires its handlers and keeps it in Served until the server goes. All of
 * it is driven by messages, so the test has to pump for the server to make progress.
 */
#include "TlsTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace brelvik::test {

const std::string& TlsCertDir(std::string* Why) {
  static std::string why;
  // The initializer runs once, so a failure is remembered too: later calls return the same empty
  // folder and reason without another try.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brelvik-tls-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "mkdtemp failed";
      return std::string();
    }
    const std::string d = tmpl;
    const std::string cmd = std::string(BRELVIK_TLS_CERTS_SCRIPT) + " " + d + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "tls-certs.sh failed (is the openssl command installed?)";
      return std::string();
    }
    return d;
  }();
  if (Why) *Why = why;
  return dir;
}

std::string TlsFile(const std::string& Name) { return TlsCertDir() + "/" + Name; }

std::string ReadText(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TlsEchoServer::TlsEchoServer(const std::string& Chain, bool StartAtAccept, bool FromMemory)
    : FListener(nullptr), FChain(TlsFile(Chain)), FStartAtAccept(StartAtAccept), FFromMemory(FromMemory) {
  // "server-chain.pem" is cut at "-chain" to "server", giving "server.key". A name without
  // "-chain" is kept whole before ".key".
  FKey = TlsFile(Chain.substr(0, Chain.find("-chain")) + ".key");
  FListener.SetAddr("127.0.0.1");
  FListener.SetPort("0");
  FListener.OnSessionAvailable = [this](TObject*, uint16_t Err) {
    if (Err) return;
    auto s = std::make_unique<TlsServed>();
    // The handlers keep this raw pointer. It stays valid when Served grows, since only the owning
    // pointers move, not the object.
    TlsServed* p = s.get();
    p->Sock = std::make_unique<TWSocket>(nullptr);
    p->Tls = std::make_unique<TWSocketTls>(*p->Sock);
    if (FFromMemory) p->Tls->SetServerCertificatePem(ReadText(FChain), ReadText(FKey));
    else p->Tls->SetServerCertificate(FChain, FKey);
    p->Tls->OnTlsDone = [p](TObject*, uint16_t E) { p->TlsResult = E; };
    p->Sock->OnDataAvailable = [this, p](TObject*, uint16_t) {
      std::string got = p->Sock->ReceiveStr();
      p->Received += got;
      if (Echo && !got.empty() && p->Sock->State() == wsConnected) p->Sock->SendStr(got);
      if (OnData) OnData(*p);
    };
    p->Sock->OnSessionClosed = [p](TObject*, uint16_t) { p->Closed = true; };
    // An orderly close (the default lingering of 0 s resets the connection).
    p->Sock->SetLingerOnOff(wsLingerOff);
    p->Sock->Dup(FListener.Accept());
    if (FStartAtAccept) p->Tls->StartTls();
    Served.push_back(std::move(s));
  };
  FListener.Listen();
}

TlsEchoServer::~TlsEchoServer() {
  // Destroying a socket can still fire its close handler, so the handlers are detached before the
  // objects they write to are destroyed.
  for (auto& s : Served) {
    s->Sock->OnSessionClosed = nullptr;
    s->Sock->OnDataAvailable = nullptr;
    s->Tls->OnTlsDone = nullptr;
  }
  Served.clear();
  FListener.Close();
}

}  // namespace brelvik::test
