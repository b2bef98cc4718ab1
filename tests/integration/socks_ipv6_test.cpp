// SOCKS 5 to IPv6 destinations through the real Dante (started by
// scripts/peers/in-netns.sh, listening on 127.0.0.1 and ::1): an IPv6 echo
// server that greets first gets a megabyte back in order, with the proxy
// reached over IPv4 and over IPv6, the destination given as a literal or as
// a name the client resolves for sfIPv6; and SOCKS 4 through the same proxy
// refuses an IPv6 destination before it connects.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TestPump.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Echoes each connection on [::1] after a greeting, one at a time.
class Echo6 {
 public:
  Echo6() {
    FThread = std::thread([this] { Run(); });
  }
  ~Echo6() {
    FStop = true;
    FThread.join();
  }
  std::string Port() const { return std::to_string(FListener.port); }

 private:
  void Run() {
    while (!FStop) {
      pollfd p{FListener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(FListener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    if (::send(c, "hello6\n", 7, MSG_NOSIGNAL) != 7) return;
    std::vector<char> buf(65536);
    while (!FStop) {
      pollfd p{c, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      const ssize_t n = r < 0 ? -1 : ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n && !FStop;) {
        const ssize_t k = ::send(c, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (k <= 0) return;
        off += k;
      }
    }
  }
  test::LoopbackListener FListener{AF_INET6};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

struct Case {
  const char* name;
  const char* proxy;
  const char* dest;
  TSocketFamily family;
};

class DanteIpv6 : public ::testing::TestWithParam<Case> {};

TEST_P(DanteIpv6, MegabyteThroughTheProxyInOrder) {
  if (Env("BRELVIK_PEERS").empty()) GTEST_SKIP() << "BRELVIK_PEERS not set";
  Echo6 echo;
  TSocksWSocket s(nullptr);
  std::vector<uint16_t> connected;
  std::string got;
  s.OnSessionConnected = [&](TObject*, uint16_t E) { connected.push_back(E); };
  s.OnDataAvailable = [&](TObject*, uint16_t) { got += s.ReceiveStr(); };
  s.SetSocketFamily(GetParam().family);
  s.SetSocksServer(GetParam().proxy);
  s.SetSocksPort(Env("BRELVIK_DANTE_PORT"));
  s.SetSocksLevel("5");
  s.SetAddr(GetParam().dest);
  s.SetPort(echo.Port());
  s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return !connected.empty(); }, 10000));
  ASSERT_EQ(connected, std::vector<uint16_t>{0});
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(uint8_t((i * 131u) ^ (i >> 11)));
  s.SendStr(data);
  const std::string want = "hello6\n" + data;
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() >= want.size(); }, 20000)) << got.size();
  EXPECT_TRUE(got == want);
  EXPECT_EQ(s.ProxyBoundAddr(), "::1");
  s.Close();
}

INSTANTIATE_TEST_SUITE_P(Destinations, DanteIpv6,
                         ::testing::Values(Case{"ProxyOverIPv4", "127.0.0.1", "::1", sfAny},
                                           Case{"ProxyOverIPv6", "::1", "[::1]", sfAny},
                                           Case{"NameResolvedForIPv6", "::1", "ip6-localhost", sfIPv6}),
                         [](const ::testing::TestParamInfo<Case>& I) { return std::string(I.param.name); });

TEST(DanteIpv6Socks4, RefusesAnIPv6DestinationBeforeConnecting) {
  if (Env("BRELVIK_PEERS").empty()) GTEST_SKIP() << "BRELVIK_PEERS not set";
  TSocksWSocket s(nullptr);
  s.SetSocksServer("::1");
  s.SetSocksPort(Env("BRELVIK_DANTE_PORT"));
  s.SetSocksLevel("4");
  s.SetAddr("::1");
  s.SetPort("110");
  std::string message;
  try {
    s.Connect();
  } catch (const ESocketException& e) {
    message = e.Message();
  }
  EXPECT_EQ(message, "SOCKS 4 cannot reach an IPv6 destination (use SOCKS 5)");
  EXPECT_EQ(s.State(), wsClosed);
}

}  // namespace
