// A TCP relay on 127.0.0.1 between a client and a server that can break the
// server's side of the conversation on purpose: after a number of bytes from
// the server it closes both connections (the server went away), resets the
// client's, or stops passing anything on (the server hangs). It can also
// slow the server's bytes down, so that something else (a signal, an admin
// command) lands in the middle of a message. Only the first connection gets
// the fault; later ones are relayed untouched.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"

namespace popfetch::test {

class FaultRelay {
 public:
  enum Fault { kNone, kClose, kReset, kStall };

  FaultRelay(uint16_t ServerPort, Fault F, uint64_t AfterBytes, uint64_t BytesPerSecond = 0)
      : serverPort_(ServerPort), fault_(F), after_(AfterBytes), rate_(BytesPerSecond) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FaultRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  uint16_t Port() const { return listener_.port; }
  bool Tripped() const { return tripped_; }

 private:
  struct Pair {
    int client = -1, server = -1;
    uint64_t fromServer = 0;
    bool faulty = false, stalled = false, done = false;
    std::string toClient, toServer;
  };

  static int ConnectTo(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }

  static void End(Pair& p, bool reset) {
    if (reset) {
      linger lg{1, 0};
      ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(p.client);
    ::close(p.server);
    p.done = true;
  }

  void Run() {
    std::vector<Pair> pairs;
    auto last = std::chrono::steady_clock::now();
    double budget = 0;
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_.fd, POLLIN, 0}};
      for (Pair& p : pairs) {
        if (p.done) continue;
        fds.push_back({p.client, short(POLLIN | (p.toClient.empty() || p.stalled ? 0 : POLLOUT)), 0});
        // The server is read only while little waits for the client, so that
        // a slow relay slows the server down instead of buffering everything.
        const bool room = p.toClient.size() < 64 * 1024;
        fds.push_back({p.server, short((room ? POLLIN : 0) | (p.toServer.empty() ? 0 : POLLOUT)), 0});
      }
      ::poll(fds.data(), fds.size(), 10);
      auto now = std::chrono::steady_clock::now();
      budget += std::chrono::duration<double>(now - last).count() * double(rate_);
      last = now;
      if (rate_ && budget > double(rate_) / 10) budget = double(rate_) / 10;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        int s = c >= 0 ? ConnectTo(serverPort_) : -1;
        if (s >= 0) {
          Pair p;
          p.client = c;
          p.server = s;
          p.faulty = fault_ != kNone && !used_;
          used_ = used_ || p.faulty;
          pairs.push_back(p);
        } else if (c >= 0) {
          ::close(c);
        }
        continue;
      }
      size_t i = 1;
      for (Pair& p : pairs) {
        if (p.done) continue;
        short cre = fds[i].revents, sre = fds[i + 1].revents;
        i += 2;
        char buf[65536];
        if (cre & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          if (n <= 0) {
            End(p, false);
            continue;
          }
          p.toServer.append(buf, size_t(n));
        }
        if (sre & (POLLIN | POLLHUP | POLLERR)) {
          size_t room = sizeof buf;
          if (p.faulty && !p.stalled) room = size_t(std::min<uint64_t>(room, after_ - p.fromServer + 1));
          ssize_t n = p.stalled ? -2 : ::recv(p.server, buf, room, 0);
          if (n == 0 || n == -1) {
            // The server closed: pass on what is left, then close.
            while (!p.toClient.empty()) {
              ssize_t w = ::send(p.client, p.toClient.data(), p.toClient.size(), MSG_NOSIGNAL);
              if (w <= 0) break;
              p.toClient.erase(0, size_t(w));
            }
            End(p, false);
            continue;
          }
          if (n > 0) {
            size_t take = size_t(n);
            if (p.faulty && p.fromServer + take > after_) take = size_t(after_ - p.fromServer);
            p.toClient.append(buf, take);
            p.fromServer += take;
            if (p.faulty && p.fromServer >= after_) {
              tripped_ = true;
              // Whatever came before the fault still reaches the client.
              while (!p.toClient.empty()) {
                ssize_t w = ::send(p.client, p.toClient.data(), p.toClient.size(), MSG_NOSIGNAL);
                if (w <= 0) break;
                p.toClient.erase(0, size_t(w));
              }
              if (fault_ == kStall) {
                p.stalled = true;
              } else {
                End(p, fault_ == kReset);
                continue;
              }
            }
          }
        }
        if (!p.toServer.empty()) {
          ssize_t w = ::send(p.server, p.toServer.data(), p.toServer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) p.toServer.erase(0, size_t(w));
        }
        if (!p.toClient.empty() && !p.stalled) {
          size_t n = p.toClient.size();
          if (rate_) n = std::min(n, size_t(budget > 0 ? budget : 0));
          if (n > 0) {
            ssize_t w = ::send(p.client, p.toClient.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
              p.toClient.erase(0, size_t(w));
              budget -= double(w);
            }
          }
        }
      }
    }
    for (Pair& p : pairs)
      if (!p.done) End(p, false);
  }

  uint16_t serverPort_;
  Fault fault_;
  uint64_t after_;
  uint64_t rate_;
  brelvik::test::LoopbackListener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> tripped_{false};
  bool used_ = false;
};

}  // namespace popfetch::test
