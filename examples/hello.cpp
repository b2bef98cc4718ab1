// The README's example: a server and a client in one program. The client
// sends a line, the server's component for that connection echoes it, and the
// program ends when the echo is back.
#include <brelvik/WSocket.h>

#include <cstdio>
#include <string>

using namespace brelvik;

int main() {
  std::string reply;  // before the sockets: their destructors may still fire events
  TWSocket server(nullptr), served(nullptr), client(nullptr);

  server.SetAddr("127.0.0.1");
  server.SetPort("0");  // any free port; GetXPort tells which
  server.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (!err) served.Dup(server.Accept());  // the connection gets a component of its own
  };
  served.OnDataAvailable = [&](TObject*, uint16_t) { served.SendStr(served.ReceiveStr()); };
  server.Listen();

  client.SetAddr("127.0.0.1");
  client.SetPort(server.GetXPort());
  client.OnSessionConnected = [&](TObject*, uint16_t err) {
    if (err) Application.Terminate();  // refused, unreachable, ...
    else client.SendStr("hello\r\n");
  };
  client.OnDataAvailable = [&](TObject*, uint16_t) {
    reply += client.ReceiveStr();
    if (reply.find('\n') != std::string::npos) Application.Terminate();
  };
  client.OnSessionClosed = [&](TObject*, uint16_t) { Application.Terminate(); };
  client.Connect();

  Application.Run();  // dispatches the events until Terminate
  std::printf("echoed: %s", reply.c_str());
  return reply == "hello\r\n" ? 0 : 1;
}
