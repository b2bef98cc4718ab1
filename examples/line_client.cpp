// A line-mode client talking to a server that speaks first, as POP3, SMTP
// and FTP servers do. Line mode is switched on before Connect: every
// OnDataAvailable then brings one complete line, line end included. The
// server (in this program, so that it runs anywhere) greets, answers each
// command and closes after QUIT.
#include <brelvik/WSocket.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace brelvik;

namespace {

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

int main() {
  const std::vector<std::string> commands = {"HELLO", "TIME", "QUIT"};
  std::vector<std::string> replies;
  size_t next = 0;

  // ---- the server: one session, line mode as well
  TWSocket server(nullptr), session(nullptr);
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (err) return;
    session.SetLineMode(true);
    session.Dup(server.Accept());
    session.SendStr("+OK toy server ready\r\n");
  };
  session.OnDataAvailable = [&](TObject*, uint16_t) {
    const std::string cmd = WithoutLineEnd(session.ReceiveStr());
    if (cmd == "QUIT") {
      session.SendStr("+OK bye\r\n");
      session.Shutdown(1);  // no more sending; the client sees the close after "bye"
    } else {
      session.SendStr("+OK you said " + cmd + "\r\n");
    }
  };
  server.Listen();

  // ---- the client
  TWSocket client(nullptr);
  client.SetLineMode(true);
  client.SetLineEnd("\r\n");
  client.SetAddr("127.0.0.1");
  client.SetPort(server.GetXPort());
  client.OnSessionConnected = [&](TObject*, uint16_t err) {
    if (err) {
      std::printf("connect failed: %s\n", WSocketErrorDesc(err).c_str());
      Application.Terminate();
    }
  };
  client.OnDataAvailable = [&](TObject*, uint16_t) {
    const std::string line = WithoutLineEnd(client.ReceiveStr());
    if (line.empty()) return;
    std::printf("< %s\n", line.c_str());
    replies.push_back(line);
    if (next < commands.size()) {
      std::printf("> %s\n", commands[next].c_str());
      client.SendStr(commands[next++] + "\r\n");
    }
  };
  client.OnSessionClosed = [&](TObject*, uint16_t) { Application.Terminate(); };
  client.Connect();

  Application.Run();
  const bool ok = replies.size() == 4 && replies.front() == "+OK toy server ready" && replies.back() == "+OK bye";
  std::printf(ok ? "all replies arrived\n" : "replies missing\n");
  return ok ? 0 : 1;
}
