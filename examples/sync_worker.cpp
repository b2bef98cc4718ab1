// A synchronous client in a worker thread. The worker owns its socket (it
// creates it, so the socket's events belong to the worker's thread) and sets
// MultiThreaded, so the waits pump the worker's own messages. It waits for
// the connection with WaitUntilReady and reads lines with ReadLine, whose
// time-out is in seconds when positive and in milliseconds when negative.
// The main thread meanwhile runs the server in Application.Run and stops
// when the worker calls Application.Terminate.
#include <brelvik/WSocket.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <thread>

using namespace brelvik;

namespace {

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The worker: connect, read the greeting, ask once, read the answer, close.
bool TalkTo(const std::string& port) {
  // Received data nobody takes is dropped, and ReadLine only sees lines that
  // arrive while it waits. The greeting may come with the connection itself,
  // before the first ReadLine: the socket's own handler keeps such lines.
  std::deque<std::string> early;
  bool connected = false;
  uint16_t connectError = 0;
  TWSocket sock(nullptr);
  sock.SetMultiThreaded(true);
  sock.SetLineMode(true);
  sock.OnDataAvailable = [&](TObject*, uint16_t) { early.push_back(sock.ReceiveStr()); };
  sock.OnSessionConnected = [&](TObject*, uint16_t err) {
    connectError = err;
    connected = true;
  };
  auto readLine = [&](int32_t waitTime) {
    std::string line;
    if (!early.empty()) {
      line = early.front();
      early.pop_front();
    } else {
      sock.ReadLine(waitTime, line);
    }
    return line;
  };

  sock.SetAddr("127.0.0.1");
  sock.SetPort(port);
  sock.Connect();
  if (sock.WaitUntilReady(connected) != 0 || connectError != 0) {
    std::printf("worker: not connected (%s)\n", WSocketErrorDesc(connectError).c_str());
    return false;
  }
  const std::string greeting = readLine(5);  // up to 5 seconds
  std::printf("worker: < %s\n", WithoutLineEnd(greeting).c_str());
  sock.SendStr("WHO\r\n");
  const std::string answer = readLine(-2000);  // up to 2000 milliseconds
  std::printf("worker: < %s\n", WithoutLineEnd(answer).c_str());
  sock.Close();
  return greeting == "+OK hello\r\n" && answer == "+OK the main thread\r\n";
}

}  // namespace

int main() {
  TWSocket server(nullptr), session(nullptr);
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (err) return;
    session.SetLineMode(true);
    session.Dup(server.Accept());
    session.SendStr("+OK hello\r\n");
  };
  session.OnDataAvailable = [&](TObject*, uint16_t) {
    if (session.ReceiveStr() == "WHO\r\n") session.SendStr("+OK the main thread\r\n");
  };
  server.Listen();

  bool ok = false;
  std::thread worker([&ok, port = server.GetXPort()] {
    try {
      ok = TalkTo(port);
    } catch (const std::exception& e) {
      std::printf("worker: %s\n", e.what());
    }
    Application.Terminate();  // wakes the main thread's Run
  });
  Application.Run();
  worker.join();
  std::printf(ok ? "worker done\n" : "worker failed\n");
  return ok ? 0 : 1;
}
