// A TCP echo server with many clients at once: the listening component hands
// each connection to a component of its own (Accept, then Dup). The program
// starts its own clients, all at the same moment, each sending a few lines
// and checking the echo, and ends when all are done.
//   usage: echo_server [clients (50)]
#include <brelvik/WSocket.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace brelvik;

namespace {

// One served connection: sends back whatever arrives.
struct Session {
  bool closed = false;
  TWSocket sock{nullptr};  // last: its destructor may still fire the handlers
};

// One client: connects, sends its lines, waits for all of them back.
struct Client {
  explicit Client(int n) : text("line 1 of client " + std::to_string(n) + "\r\nline 2\r\nline 3\r\n") {}
  std::string text;
  std::string echoed;
  bool done = false;
  TWSocket sock{nullptr};  // last: its destructor may still fire the handlers
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  if (count < 1 || count > 1000) {
    std::fprintf(stderr, "usage: echo_server [clients (1..1000)]\n");
    return 2;
  }
  int good = 0, failed = 0, started = 0;
  // Every client ends once: with its lines back, or failed.
  auto finish = [&](Client* c, bool ok) {
    if (c->done) return;
    c->done = true;
    ++(ok ? good : failed);
    if (good + failed == count) Application.Terminate();
  };
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::unique_ptr<Client>> clients;

  TWSocket server(nullptr);
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.OnSessionAvailable = [&](TObject*, uint16_t err) {
    if (err) return;
    // A component is never freed from inside its own handler: closed
    // sessions are reaped here, from the listener's handler.
    std::erase_if(sessions, [](const auto& s) { return s->closed; });
    auto s = std::make_unique<Session>();
    Session* p = s.get();
    p->sock.OnDataAvailable = [p](TObject*, uint16_t) { p->sock.SendStr(p->sock.ReceiveStr()); };
    p->sock.OnSessionClosed = [p](TObject*, uint16_t) { p->closed = true; };
    p->sock.Dup(server.Accept());
    sessions.push_back(std::move(s));
  };
  server.Listen();
  const std::string port = server.GetXPort();
  std::printf("echo server listening on 127.0.0.1:%s\n", port.c_str());

  // Every client and its session take a descriptor each in this one
  // process: as a busy server does, take what the system allows.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < rlim_t(2 * count + 64)) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(2 * count + 64));
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(2 * count + 64))
      std::fprintf(stderr, "open-file limit %llu: not enough for %d clients and their sessions\n",
                   (unsigned long long)files.rlim_cur, count);
  }

  // All clients connect at once: the listener's queue (ListenBacklog, the
  // system's largest by default) holds them until they are accepted.
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Client>(++started);
    Client* p = c.get();
    p->sock.OnSessionConnected = [&, p](TObject*, uint16_t err) {
      if (err) finish(p, false);
      else p->sock.SendStr(p->text);
    };
    p->sock.OnDataAvailable = [p](TObject*, uint16_t) {
      p->echoed += p->sock.ReceiveStr();
      if (p->echoed.size() >= p->text.size()) p->sock.Close();
    };
    p->sock.OnSessionClosed = [&, p](TObject*, uint16_t) { finish(p, p->echoed == p->text); };
    clients.push_back(std::move(c));
    p->sock.SetAddr("127.0.0.1");
    p->sock.SetPort(port);
    p->sock.Connect();
  }

  Application.Run();
  std::printf("%d of %d clients got their lines back\n", good, count);
  return good == count ? 0 : 1;
}
