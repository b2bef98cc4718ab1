// Shared by the fuzz targets: an input read as a few settings followed by
// the bytes a peer sends, a repeatable split of those bytes into pieces,
// pumping the thread's messages until nothing more happens, and a loopback
// peer that the component connects to through its real Connect.
//
// Everything runs on the fuzzing thread. Loopback TCP has the bytes in the
// component's receive queue when the peer's send returns, so one input
// always gives the same reads, the same events and the same result.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Framework.h"
#include "WSocket.h"
#include "WinApi.h"

namespace brelvik::fuzz {

// Stops the run with a message; libFuzzer then saves the input.
[[noreturn]] inline void Fail(const char* Cond, const char* Why = "", const std::string& Detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s (%s)%s%s\n", Why, Cond, Detail.empty() ? "" : ": ", Detail.c_str());
  std::abort();
}
// FUZZ_CHECK(cond [, why [, detail]])
#define FUZZ_CHECK(cond, ...)                                 \
  do {                                                        \
    if (!(cond)) ::brelvik::fuzz::Fail(#cond, ##__VA_ARGS__); \
  } while (0)

// Reads the settings at the front of an input; bytes past its end read as 0,
// so every input, the empty one included, is a valid one.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  uint16_t Word() { return uint16_t(Byte() << 8 | Byte()); }
  std::string Take(size_t N) {
    N = std::min(N, Left());
    std::string s(reinterpret_cast<const char*>(FData + FPos), N);
    FPos += N;
    return s;
  }
  std::string Rest() { return Take(Left()); }
  size_t Left() const { return FPos < FSize ? FSize - FPos : 0; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// Sizes of the pieces a stream is sent in. Seed 0 sends everything at once
// (so a recorded exchange with a zero header arrives as it was recorded);
// otherwise the sizes run from 1 to MaxPiece, drawn from a xorshift series.
class Splitter {
 public:
  Splitter(uint16_t Seed, uint32_t MaxPiece)
      : FState(Seed * 2654435761u | 1), FWhole(Seed == 0), FMax(MaxPiece ? MaxPiece : 1) {}
  size_t Next(size_t Left) {
    if (FWhole) return Left;
    FState ^= FState << 13;
    FState ^= FState >> 17;
    FState ^= FState << 5;
    return std::min<size_t>(Left, 1 + FState % FMax);
  }

 private:
  uint32_t FState;
  bool FWhole;
  uint32_t FMax;
};

// Dispatches the thread's messages until no message is queued and no socket
// is ready; at most MaxRounds rounds, so a component that keeps posting
// to itself cannot hold the run. Returns false when it did not get quiet.
inline bool PumpQuiet(int MaxRounds = 10000) {
  for (int i = 0; i < MaxRounds; ++i) {
    Application.ProcessMessages();
    if (!WaitMessageTimeout(0)) return true;
  }
  return false;
}

// Small writes go out at once on both ends: with Nagle's algorithm a piece
// would wait for the other side's delayed acknowledgement, and arrive
// merged with the next one, or after the run has looked.
inline void SendAtOnce(TCustomWSocket& S) {
  const int one = 1;
  WSocket_setsockopt(S.HSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// One listening socket on 127.0.0.1 for the whole run, and the accepted
// connection of the current input.
class LoopbackPeer {
 public:
  LoopbackPeer() { Listener(); }
  ~LoopbackPeer() { Close(false); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  static uint16_t Port() { return Listener().Port; }
  static std::string PortText() { return std::to_string(Port()); }

  // Takes the component's connection (the kernel has completed it before
  // the component hears of it), pumping meanwhile; false when none came.
  bool Accept(int Rounds = 2000) {
    for (int i = 0; i < Rounds && FFd < 0; ++i) {
      FFd = ::accept4(Listener().Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (FFd >= 0) {
        int one = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        break;
      }
      Application.ProcessMessages();
      pollfd p{Listener().Fd, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
    return FFd >= 0;
  }
  bool Connected() const { return FFd >= 0; }

  // Sends all of Bytes, pumping whenever the component's window is full.
  // False once the component has closed or reset the connection.
  bool Send(const std::string& Bytes) {
    size_t off = 0;
    for (int stalls = 0; off < Bytes.size() && FFd >= 0 && stalls < 1000;) {
      const ssize_t n = ::send(FFd, Bytes.data() + off, Bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += size_t(n);
        stalls = 0;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++stalls;
        PumpQuiet();
      } else {
        return false;
      }
    }
    return off == Bytes.size();
  }

  // What the component has sent so far, taken off the connection; notes an
  // end of stream.
  std::string Drain() {
    std::string got;
    char buf[4096];
    while (FFd >= 0) {
      const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) FEnded = true;
      break;
    }
    return got;
  }
  bool Ended() const { return FEnded; }

  // Half-closes the sending side: the component sees an orderly close.
  void ShutdownSend() {
    if (FFd >= 0) ::shutdown(FFd, SHUT_WR);
  }
  // Closes; with Reset the close is abortive (the component sees a reset).
  void Close(bool Reset) {
    if (FFd < 0) return;
    if (Reset) {
      linger l{1, 0};
      ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(FFd);
    FFd = -1;
    FEnded = false;
  }

 private:
  struct ListenSocket {
    int Fd = -1;
    uint16_t Port = 0;
  };
  static ListenSocket& Listener() {
    static ListenSocket l = [] {
      ListenSocket s;
      s.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(s.Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Fd, 64) != 0)
        Fail("listen", "no loopback listener");
      socklen_t len = sizeof a;
      ::getsockname(s.Fd, reinterpret_cast<sockaddr*>(&a), &len);
      s.Port = ntohs(a.sin_port);
      return s;
    }();
    return l;
  }
  int FFd = -1;
  bool FEnded = false;
};

// How the peer ends the connection after its last byte.
enum class PeerEnd : uint8_t { Close, Reset, StayOpen };
inline PeerEnd PeerEndFrom(uint8_t Bits) {
  switch (Bits % 3) {
    case 0: return PeerEnd::Close;
    case 1: return PeerEnd::Reset;
    default: return PeerEnd::StayOpen;
  }
}

}  // namespace brelvik::fuzz
