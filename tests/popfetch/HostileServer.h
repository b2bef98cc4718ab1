// A POP3 server for popfetch's tests, in a thread of its own on loopback. It
// serves a mailbox held in memory, the way a plain server does, and can be
// told to misbehave at any command: an answer of the test's own, bytes
// dripped slowly, a line or a body repeated without end, a close or a reset.
// Connections are served one after the other (popfetch uses one at a time)
// and the mailbox lives across them, so a test can run popfetch several
// times against it; deletions take effect only when the server itself
// answers QUIT with +OK.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"

namespace popfetch::test {

struct HostileMessage {
  std::string text;  // as stored, LF line ends
  std::string uidl;  // everything after "N " on its UIDL line, byte for byte
};

// What the server does with one command instead of its own answer: Bytes as
// they stand (one at a time, DripMs apart, when DripMs is set), then Repeat
// RepeatCount times (without end when it is 0), then After, then Then.
struct Misdeed {
  enum Then { kStay, kClose, kReset };
  std::string bytes;
  std::string repeat;
  size_t repeatCount = 0;
  std::string after;
  int dripMs = 0;
  Then then = kStay;
};

// The command as the hook sees it: the session (from 1), its verb in upper
// case, its argument, and the message that argument names (or null).
struct HostileCommand {
  int session = 0;
  std::string verb;
  std::string arg;
  std::string line;
  const HostileMessage* message = nullptr;
};

class HostileServer {
 public:
  using Hook = std::function<std::optional<Misdeed>(const HostileCommand&)>;

  explicit HostileServer(std::vector<HostileMessage> Box = {}, bool Pipelining = true)
      : box_(std::move(Box)), pipelining_(Pipelining) {
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string Port() const { return std::to_string(listener_.port); }
  void SetHook(Hook H) {
    std::lock_guard<std::mutex> g(lock_);
    hook_ = std::move(H);
  }
  void Add(HostileMessage M) {
    std::lock_guard<std::mutex> g(lock_);
    box_.push_back(std::move(M));
  }
  size_t Count() const {
    std::lock_guard<std::mutex> g(lock_);
    return box_.size();
  }
  int Sessions() const { return sessions_.load(); }
  // Every command line of every session, in order.
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  bool Received(const std::string& Line) const {
    auto c = Commands();
    return std::find(c.begin(), c.end(), Line) != c.end();
  }
  // Bytes sent in all.
  uint64_t Sent() const { return sent_.load(); }

  // The stored text as the wire carries it after a positive RETR.
  static std::string Wire(const std::string& Text) {
    std::string out;
    size_t pos = 0;
    while (pos < Text.size()) {
      size_t nl = Text.find('\n', pos);
      std::string line = Text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty() && line[0] == '.') out += '.';
      out += line + "\r\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out + ".\r\n";
  }

 private:
  bool SendAll(int fd, const std::string& data, int dripMs) {
    size_t off = 0;
    while (off < data.size()) {
      if (stop_) return false;
      const size_t n = dripMs > 0 ? 1 : data.size() - off;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t w = ::send(fd, data.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) return false;
      off += size_t(w);
      sent_ += uint64_t(w);
      if (dripMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
    }
    return true;
  }

  // One command line, or nullopt when the client went away.
  std::optional<std::string> ReadLine(int fd, std::string& in) {
    for (;;) {
      const size_t eol = in.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        return line;
      }
      if (stop_) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, size_t(n));
    }
  }

  // False when the connection is to end.
  bool Perform(int fd, const Misdeed& m) {
    if (!SendAll(fd, m.bytes, m.dripMs)) return false;
    for (size_t i = 0; !m.repeat.empty() && (m.repeatCount == 0 || i < m.repeatCount); ++i)
      if (!SendAll(fd, m.repeat, m.dripMs)) return false;
    if (!SendAll(fd, m.after, m.dripMs)) return false;
    if (m.then == Misdeed::kStay) return true;
    if (m.then == Misdeed::kReset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    return false;
  }

  static std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  void Serve(int fd, int session) {
    std::vector<HostileMessage> snapshot;
    {
      std::lock_guard<std::mutex> g(lock_);
      snapshot = box_;
    }
    std::vector<bool> deleted(snapshot.size(), false);
    auto message = [&](const std::string& arg) -> const HostileMessage* {
      char* end = nullptr;
      const long n = std::strtol(arg.c_str(), &end, 10);
      if (arg.empty() || *end || n < 1 || size_t(n) > snapshot.size() || deleted[size_t(n - 1)]) return nullptr;
      return &snapshot[size_t(n - 1)];
    };
    std::string in;
    if (!SendAll(fd, "+OK hostile ready\r\n", 0)) return;
    for (;;) {
      auto line = ReadLine(fd, in);
      if (!line) return;
      HostileCommand c;
      c.session = session;
      c.line = *line;
      const size_t sp = line->find(' ');
      c.verb = Upper(line->substr(0, sp));
      c.arg = sp == std::string::npos ? "" : line->substr(sp + 1);
      c.message = message(c.arg);
      Hook hook;
      {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(*line);
        hook = hook_;
      }
      if (hook) {
        if (auto m = hook(c)) {
          if (!Perform(fd, *m)) return;
          continue;
        }
      }
      std::string reply;
      const HostileMessage* m = message(c.arg);
      if (c.verb == "CAPA") {
        reply = std::string("+OK\r\nUSER\r\nUIDL\r\nTOP\r\n") + (pipelining_ ? "PIPELINING\r\n" : "") + ".\r\n";
      } else if (c.verb == "USER" || c.verb == "PASS" || c.verb == "NOOP") {
        reply = "+OK\r\n";
      } else if (c.verb == "STAT" || c.verb == "LIST" || c.verb == "UIDL") {
        if (!c.arg.empty() && !m) {
          reply = "-ERR no such message\r\n";
        } else {
          size_t count = 0;
          uint64_t octets = 0;
          std::string lines;
          for (size_t i = 0; i < snapshot.size(); ++i) {
            if (deleted[i] || (m && &snapshot[i] != m)) continue;
            const uint64_t size = Wire(snapshot[i].text).size() - 3;
            ++count;
            octets += size;
            lines +=
                std::to_string(i + 1) + " " + (c.verb == "UIDL" ? snapshot[i].uidl : std::to_string(size)) + "\r\n";
          }
          if (c.verb == "STAT") reply = "+OK " + std::to_string(count) + " " + std::to_string(octets) + "\r\n";
          else if (m) reply = "+OK " + lines;
          else reply = "+OK\r\n" + lines + ".\r\n";
        }
      } else if (c.verb == "RETR" || c.verb == "TOP") {
        reply = m ? "+OK\r\n" + Wire(m->text) : "-ERR no such message\r\n";
      } else if (c.verb == "DELE") {
        if (m) {
          deleted[size_t(m - snapshot.data())] = true;
          reply = "+OK deleted\r\n";
        } else {
          reply = "-ERR no such message\r\n";
        }
      } else if (c.verb == "RSET") {
        std::fill(deleted.begin(), deleted.end(), false);
        reply = "+OK\r\n";
      } else if (c.verb == "QUIT") {
        // Committed only now, and only with this +OK.
        {
          std::lock_guard<std::mutex> g(lock_);
          std::vector<HostileMessage> kept;
          for (const HostileMessage& b : box_) {
            bool gone = false;
            for (size_t i = 0; i < snapshot.size(); ++i)
              if (deleted[i] && snapshot[i].uidl == b.uidl && snapshot[i].text == b.text) gone = true;
            if (!gone) kept.push_back(b);
          }
          box_ = std::move(kept);
        }
        SendAll(fd, "+OK bye\r\n", 0);
        return;
      } else {
        reply = "-ERR unknown command\r\n";
      }
      if (!SendAll(fd, reply, 0)) return;
    }
  }

  void Run() {
    while (!stop_) {
      const int fd = listener_.AcceptOne(100);
      if (fd < 0) continue;
      Serve(fd, ++sessions_);
      ::close(fd);
    }
  }

  brelvik::test::LoopbackListener listener_;
  mutable std::mutex lock_;
  std::vector<HostileMessage> box_;
  bool pipelining_;
  Hook hook_;
  std::vector<std::string> commands_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::atomic<uint64_t> sent_{0};
};

}  // namespace popfetch::test
