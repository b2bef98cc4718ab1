// An attacker in the middle on 127.0.0.1: relays a POP3 conversation, takes
// the STLS line out of every CAPA listing the server sends, and keeps what
// the client sent, so that a test can tell whether a password (or an APOP
// digest) crossed it. Connections are served one after the other.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Loopback.h"

namespace popfetch::test {

class StlsStripRelay {
 public:
  explicit StlsStripRelay(uint16_t ServerPort) : serverPort_(ServerPort) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StlsStripRelay() {
    stop_ = true;
    thread_.join();
  }
  StlsStripRelay(const StlsStripRelay&) = delete;
  StlsStripRelay& operator=(const StlsStripRelay&) = delete;

  uint16_t Port() const { return listener_.port; }
  // Everything the clients sent so far.
  std::string ClientSent() const {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  bool Stripped() const { return stripped_; }

 private:
  static bool SendAll(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // Passes the server's complete lines on, all but "STLS".
  bool Forward(int client, std::string& pending, bool all) {
    std::string out;
    size_t pos = 0;
    for (size_t nl; (nl = pending.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
      std::string line = pending.substr(pos, nl + 2 - pos);
      if (::strcasecmp(line.c_str(), "STLS\r\n") == 0) {
        stripped_ = true;
        continue;
      }
      out += line;
    }
    pending.erase(0, pos);
    if (all) {
      out += pending;
      pending.clear();
    }
    return SendAll(client, out);
  }

  void Serve(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return;
    }
    std::string pending;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> g(mu_);
          sent_.append(buf, size_t(n));
        }
        if (!SendAll(server, std::string(buf, size_t(n)))) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) {
          Forward(client, pending, true);
          break;
        }
        pending.append(buf, size_t(n));
        if (!Forward(client, pending, false)) break;
      }
    }
    ::close(server);
  }

  void Run() {
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  uint16_t serverPort_;
  brelvik::test::LoopbackListener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stripped_{false};
  mutable std::mutex mu_;
  std::string sent_;
};

}  // namespace popfetch::test
