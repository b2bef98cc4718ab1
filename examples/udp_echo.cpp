// UDP send and receive. The receiver listens on a free port (Proto "udp",
// Listen); each datagram is read with ReceiveFrom, which tells the sender's
// address, and answered with SendTo. The sender "connects" (a UDP Connect
// only fixes the destination and reports OnSessionConnected at once), sends
// its datagrams and reads the answers with Receive.
#include <arpa/inet.h>
#include <brelvik/WSocket.h>

#include <cctype>
#include <cstdio>
#include <string>

using namespace brelvik;

int main() {
  const int count = 3;
  int answers = 0;
  bool wrong = false;

  TWSocket receiver(nullptr);
  receiver.SetProto("udp");
  receiver.SetAddr("127.0.0.1");
  receiver.SetPort("0");
  receiver.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[1500];
    sockaddr_in from{};
    int32_t fromLen = sizeof from;
    const int32_t n = receiver.ReceiveFrom(buf, sizeof buf, from, fromLen);
    if (n <= 0) return;
    std::string text(buf, size_t(n));
    std::printf("receiver: %d bytes from %s:%u: %s\n", n, inet_ntoa(from.sin_addr), ntohs(from.sin_port), text.c_str());
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    receiver.SendTo(from, fromLen, text.data(), int32_t(text.size()));
  };
  receiver.Listen();  // UDP: bound and wsConnected

  TWSocket sender(nullptr);
  sender.SetProto("udp");
  sender.SetAddr("127.0.0.1");
  sender.SetPort(receiver.GetXPort());
  sender.OnSessionConnected = [&](TObject*, uint16_t err) {
    if (err) {
      Application.Terminate();
      return;
    }
    for (int i = 1; i <= count; ++i) sender.SendStr("datagram " + std::to_string(i));
  };
  sender.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[1500];
    const int32_t n = sender.Receive(buf, sizeof buf);
    if (n <= 0) return;
    const std::string text(buf, size_t(n));
    std::printf("sender: answer %s\n", text.c_str());
    if (text.rfind("DATAGRAM ", 0) != 0) wrong = true;
    if (++answers == count) Application.Terminate();
  };
  sender.Connect();

  Application.Run();
  return answers == count && !wrong ? 0 : 1;
}
