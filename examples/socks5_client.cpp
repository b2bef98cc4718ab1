// A client that reaches its destination through a SOCKS 5 proxy with user
// and password authentication. The destination is an echo server of this
// program on 127.0.0.1; the proxy connects to it on the client's behalf.
// OnSocksConnected reports the TCP connection to the proxy; OnSessionConnected
// comes only once the proxy has connected to the destination, and every byte
// after that is the destination's.
//   usage: BRELVIK_SOCKS_PASSWORD=... socks5_client PROXY_HOST PROXY_PORT USER
// The password comes from the environment, not the command line, where
// every user of the machine could read it.
#include <brelvik/WSocket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace brelvik;

int main(int argc, char** argv) {
  const char* password = std::getenv("BRELVIK_SOCKS_PASSWORD");
  if (argc != 4 || password == nullptr) {
    std::fprintf(stderr, "usage: BRELVIK_SOCKS_PASSWORD=... socks5_client PROXY_HOST PROXY_PORT USER\n");
    return 2;
  }
  const std::string message = "hello through the proxy\r\n";
  std::string echoed;
  bool reached = false;

  // The destination: echoes what arrives.
  TWSocket server(nullptr), served(nullptr);
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (!err) served.Dup(server.Accept());
  };
  served.OnDataAvailable = [&](TObject*, uint16_t) { served.SendStr(served.ReceiveStr()); };
  server.Listen();

  TWSocket client(nullptr);
  client.SetAddr("127.0.0.1");  // the destination, as the proxy sees it
  client.SetPort(server.GetXPort());
  client.SetSocksServer(argv[1]);
  client.SetSocksPort(argv[2]);
  client.SetSocksLevel("5");
  client.SetSocksAuthentication(socksAuthenticateUsercode);
  client.SetSocksUsercode(argv[3]);
  client.SetSocksPassword(password);
  client.OnSocksConnected = [&](TObject*, uint16_t err) {
    std::printf("connected to the proxy: %s\n", err ? WSocketErrorDesc(err).c_str() : "yes");
  };
  client.OnSocksAuthState = [&](TObject*, TSocksAuthState state) {
    static const char* const names[] = {"started", "accepted", "refused", "not required"};
    std::printf("authentication %s\n", names[state]);
  };
  client.OnSocksError = [&](TObject*, int32_t code, const std::string& text) {
    std::printf("proxy error %d: %s\n", code, text.c_str());
  };
  client.OnSessionConnected = [&](TObject*, uint16_t err) {
    if (err) {
      Application.Terminate();  // OnSocksError has said why
      return;
    }
    reached = true;
    std::printf("destination reached; the proxy is bound at %s:%s\n", client.ProxyBoundAddr().c_str(),
                client.ProxyBoundPort().c_str());
    client.SendStr(message);
  };
  client.OnDataAvailable = [&](TObject*, uint16_t) {
    echoed += client.ReceiveStr();
    if (echoed.size() >= message.size()) Application.Terminate();
  };
  client.OnSessionClosed = [&](TObject*, uint16_t) { Application.Terminate(); };
  client.Connect();

  Application.Run();
  std::printf("echoed through the proxy: %s", echoed.empty() ? "nothing\n" : echoed.c_str());
  return reached && echoed == message ? 0 : 1;
}
