// Shared by the line-mode and synchronous-socket tests: a TWSocket that shows
// its line buffer and counts its sends, and a connection of it to a POSIX
// peer on the loopback interface.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "TestPump.h"
#include "WSocket.h"

namespace brelvik::test {

class ProbeSocket : public TWSocket {
 public:
  using TWSocket::TWSocket;
  int32_t HeldCount() const { return FLineState ? FLineState->FLineBufferCount : 0; }
  int32_t HeldCapacity() const { return FLineState ? FLineState->FLineBufferSize : 0; }
  int32_t ReadyLength() const { return FLineState ? FLineState->FReadyLineLength : 0; }
  bool HasLineBuffer() const { return FLineState && FLineState->FLineBuffer != nullptr; }
  int32_t WaitTimeout() const { return FLineState ? FLineState->FWaitTimeout : 0; }
  void SetWaitTimeout(int32_t Ms) { LineState().FWaitTimeout = Ms; }
  bool LineArrived() const { return FLineState && FLineState->FLineArrived; }
  // Line mode and ReadLine keep their state in a record made by first use.
  bool HasLineState() const { return FLineState != nullptr; }
  // Lets a test call the protected wait directly.
  int32_t Wait(bool& Done) { return WaitUntilReady(Done); }

  int32_t Send(const void* Data, int32_t Len) override {
    ++Sends;
    return TWSocket::Send(Data, Len);
  }
  int32_t SendStr(const std::string& Str) override {
    ++Sends;
    // The base SendStr may go through Send; count the call once.
    const int before = Sends;
    const int32_t r = TWSocket::SendStr(Str);
    Sends = before;
    return r;
  }
  int Sends = 0;

  // With FakeWait the wait returns the time-out result at once, noting the
  // time-out it was given; otherwise the real wait runs and its result is
  // noted.
  int32_t WaitUntilReady(bool& Done) override {
    SeenTimeout = WaitTimeout();
    if (FakeWait) return LastWaitResult = WSA_WAIT_TIMEOUT_RESULT;
    return LastWaitResult = TWSocket::WaitUntilReady(Done);
  }
  bool FakeWait = false;
  int32_t SeenTimeout = -1;
  int32_t LastWaitResult = -1;
};

// A ProbeSocket connected to a POSIX peer socket (non-blocking) that the
// test drives directly.
struct PeerConnection {
  LoopbackListener Listener;
  std::unique_ptr<ProbeSocket> Sock = std::make_unique<ProbeSocket>(nullptr);
  int Peer = -1;

  PeerConnection() = default;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection() { ClosePeer(); }

  // Connects (again) and waits until both ends are up.
  ::testing::AssertionResult Open() {
    ClosePeer();
    Peer = ConnectToListener(*Sock, Listener);
    if (Peer < 0) return ::testing::AssertionFailure() << "not connected";
    ::fcntl(Peer, F_SETFL, ::fcntl(Peer, F_GETFL) | O_NONBLOCK);
    return ::testing::AssertionSuccess();
  }

  void PeerSend(const std::string& Data) const {
    size_t off = 0;
    while (off < Data.size()) {
      const ssize_t n = ::send(Peer, Data.data() + off, Data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{Peer, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      } else {
        break;
      }
    }
  }

  // Everything the peer has received so far.
  std::string PeerReceived() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(Peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      FromSocket.append(buf, size_t(n));
    }
    return FromSocket;
  }

  void ClosePeer() {
    if (Peer >= 0) ::close(Peer);
    Peer = -1;
  }

  std::string FromSocket;
};

}  // namespace brelvik::test
