// The SOCKS client layer against real proxies (Dante, microsocks, ssh -D),
// started by scripts/peers/in-netns.sh in a network namespace of their own.
// Each success case pushes megabytes through the proxy to a local echo
// server that greets first, and checks every byte comes back in order; the
// failure cases check the events and codes each proxy's refusal produces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

#define REQUIRE_PEERS()                                                        \
  do {                                                                         \
    if (Env("BRELVIK_PEERS").empty()) GTEST_SKIP() << "BRELVIK_PEERS not set"; \
  } while (0)

uint8_t PatternByte(size_t i) { return uint8_t((i * 131u) ^ (i >> 11)); }

// Echoes every connection back to its sender, after an optional greeting
// (so the destination speaks first, as many protocols do). It serves only
// connections from the proxies' outgoing address (BRELVIK_PROXY_EGRESS,
// which no client here uses) and closes any other at once, unanswered, so a
// client that bypassed its proxy gets nothing.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting) : FGreeting(std::move(greeting)), FOnlyFrom(Env("BRELVIK_PROXY_EGRESS")) {
    if (FOnlyFrom.empty()) ADD_FAILURE() << "BRELVIK_PROXY_EGRESS unset: the proxies' outgoing address is unknown";
    FThread = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    FStop = true;
    FThread.join();
  }
  uint16_t Port() const { return FListener.port; }
  int Connections() const { return FConnections; }
  int Greeted() const { return FGreeted; }
  int Refused() const { return FRefused; }

 private:
  void Run() {
    while (!FStop) {
      pollfd p{FListener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int c = ::accept4(FListener.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      if (FOnlyFrom != text) {
        ++FRefused;
        ::close(c);
        continue;
      }
      ++FConnections;
      Serve(c);
      ::close(c);
    }
  }
  bool SendAll(int c, const char* p, size_t n) {
    while (n > 0 && !FStop) {
      pollfd w{c, POLLOUT, 0};
      if (::poll(&w, 1, 50) <= 0) continue;
      ssize_t k = ::send(c, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && errno == EAGAIN) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return n == 0;
  }
  void Serve(int c) {
    if (!SendAll(c, FGreeting.data(), FGreeting.size())) return;
    ++FGreeted;
    std::vector<char> buf(65536);
    while (!FStop) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0) return;
      ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;
      if (!SendAll(c, buf.data(), size_t(n))) return;
    }
  }

  std::string FGreeting;
  std::string FOnlyFrom;
  test::LoopbackListener FListener;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::atomic<int> FGreeted{0};
  std::atomic<int> FRefused{0};
  std::thread FThread;
};

struct ProxyCase {
  const char* portVar;  // environment variable holding the proxy's port
  const char* level;    // "4", "4A", "5"
  bool byName;          // destination as BRELVIK_TEST_HOSTNAME rather than 127.0.0.1
  const char* userVar;  // user/password authentication when not null
  const char* passwordVar;
  bool wrongPassword;
};

// One component connected through a proxy, with its events recorded.
class ProxiedClient {
 public:
  TSocksWSocket s{nullptr};
  std::vector<std::string> events;
  std::vector<std::string> authStates;
  std::string expected;  // the whole byte stream the destination should send back
  size_t got = 0;
  size_t mismatchAt = std::string::npos;
  int32_t firstRcvd = -1;  // RcvdCount at the first OnDataAvailable

  ProxiedClient() {
    s.SetSendLinkSize(65536);
    s.OnSocksError = [this](TObject*, int32_t e, const std::string& m) {
      events.push_back("socks-error " + std::to_string(e) + " " + m);
    };
    s.OnSocksAuthState = [this](TObject*, TSocksAuthState a) {
      static const char* const names[] = {"start", "success", "failure", "not-required"};
      authStates.push_back(names[a]);
    };
    s.OnSessionConnected = [this](TObject*, uint16_t e) { events.push_back("connected " + std::to_string(e)); };
    s.OnSessionClosed = [this](TObject*, uint16_t e) { events.push_back("closed " + std::to_string(e)); };
    s.OnDataAvailable = [this](TObject*, uint16_t) {
      if (firstRcvd < 0) firstRcvd = s.RcvdCount();
      char buf[65536];
      int32_t n = s.Receive(buf, sizeof buf);
      for (int32_t i = 0; i < n; ++i, ++got) {
        if (mismatchAt == std::string::npos && (got >= expected.size() || buf[i] != expected[got])) mismatchAt = got;
      }
    };
  }
  bool Has(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
  bool HasPrefix(const std::string& p) const {
    for (const auto& x : events)
      if (x.rfind(p, 0) == 0) return true;
    return false;
  }

  void Start(const ProxyCase& c, uint16_t destPort) {
    s.SetAddr(c.byName ? Env("BRELVIK_TEST_HOSTNAME") : "127.0.0.1");
    s.SetPort(std::to_string(destPort));
    s.SetSocksServer(Env("BRELVIK_PEER_HOST").empty() ? "127.0.0.1" : Env("BRELVIK_PEER_HOST"));
    s.SetSocksPort(Env(c.portVar));
    s.SetSocksLevel(c.level);
    if (c.userVar) {
      s.SetSocksAuthentication(socksAuthenticateUsercode);
      s.SetSocksUsercode(Env(c.userVar));
      s.SetSocksPassword(Env(c.passwordVar) + (c.wrongPassword ? "-wrong" : ""));
    }
    s.Connect();
  }
};

const std::string kGreeting = "220 echo ready\r\n";
constexpr size_t kBulk = 4u << 20;

// Sends bulk bytes through the connected client and checks that the echo
// (behind the greeting already expected) comes back whole and in order.
void Exchange(ProxiedClient& client, size_t bulk) {
  std::string payload(bulk, '\0');
  for (size_t i = 0; i < bulk; ++i) payload[i] = char(PatternByte(i));
  client.expected += payload;
  // Send in slices so the queue does not hold everything at once.
  size_t sent = 0;
  const size_t slice = 256 * 1024;
  ASSERT_TRUE(test::PumpUntil(
      [&] {
        if (sent < bulk && client.got + 2 * slice > sent) {
          size_t n = std::min(slice, bulk - sent);
          client.s.Send(payload.data() + sent, int32_t(n));
          sent += n;
        }
        return client.got >= client.expected.size() || client.mismatchAt != std::string::npos ||
               client.s.State() == wsClosed;
      },
      60000));
  EXPECT_EQ(client.mismatchAt, std::string::npos) << "first wrong byte at " << client.mismatchAt;
  EXPECT_EQ(client.got, client.expected.size());
}

void EchoThrough(const ProxyCase& c) {
  ASSERT_FALSE(Env(c.portVar).empty()) << c.portVar;
  EchoServer echo(kGreeting);
  ProxiedClient client;
  client.expected = kGreeting;
  client.Start(c, echo.Port());
  ASSERT_TRUE(test::PumpUntil([&] { return !client.events.empty(); }, 15000)) << "no outcome of the negotiation";
  ASSERT_EQ(client.events, (std::vector<std::string>{"connected 0"}));
  EXPECT_EQ(client.s.State(), wsConnected);
  if (c.userVar) {
    EXPECT_EQ(client.authStates, (std::vector<std::string>{"start", "success"}));
  }
  Exchange(client, kBulk);
  client.s.Close();
  EXPECT_EQ(echo.Connections(), 1);
  EXPECT_EQ(echo.Refused(), 0);
}

// The destination greets at once; holding the client's notifications back
// while the connect reply and the greeting arrive makes them one read, so
// the greeting must come out of the bytes collected with the reply.
void GreetingWithTheReply(const ProxyCase& c) {
  ASSERT_FALSE(Env(c.portVar).empty()) << c.portVar;
  EchoServer echo(kGreeting);
  ProxiedClient client;
  client.expected = kGreeting;
  bool paused = false;
  client.s.OnSocksAuthState = [&](TObject*, TSocksAuthState a) {
    // The connect request goes out right after this handler returns.
    if (a == socksAuthSuccess) {
      client.s.Pause();
      paused = true;
    }
  };
  client.Start(c, echo.Port());
  ASSERT_TRUE(test::PumpUntil([&] { return paused || client.s.State() == wsClosed; }, 15000));
  ASSERT_TRUE(paused);
  // Both proxies answer with a 10-byte reply (address type 1); wait until it
  // and the greeting are waiting in Winsock, unread. The server counts its
  // greeting after sending it: the bytes may be here before the count.
  const int32_t both = 10 + int32_t(kGreeting.size());
  for (int i = 0; i < 10000 && (client.s.RcvdCount() < both || echo.Greeted() < 1); ++i) ::usleep(1000);
  ASSERT_EQ(client.s.RcvdCount(), both);
  EXPECT_EQ(echo.Greeted(), 1);
  client.s.Resume();
  ASSERT_TRUE(test::PumpUntil([&] { return client.firstRcvd >= 0 || client.s.State() == wsClosed; }, 15000));
  EXPECT_EQ(client.events, (std::vector<std::string>{"connected 0"}));
  EXPECT_EQ(client.firstRcvd, int32_t(kGreeting.size()));
  Exchange(client, 512 * 1024);
  client.s.Close();
}

// Line mode, switched on before Connect or from OnSessionConnected: the
// first line is the destination's greeting, never a byte of the negotiation,
// and what the destination echoes comes back line by line. With
// replyAndGreetingInOneRead the client's notifications are held back (SOCKS 5
// with authentication) until the connect reply and the greeting wait
// together, so the greeting comes out of the bytes collected with the reply.
enum class LineModeFrom { BeforeConnect, SessionConnected };

void LinesThrough(const ProxyCase& c, LineModeFrom from, bool replyAndGreetingInOneRead = false) {
  SCOPED_TRACE(std::string(c.portVar) + " level " + c.level +
               (from == LineModeFrom::BeforeConnect ? ", line mode before Connect" : ", line mode on connected") +
               (replyAndGreetingInOneRead ? ", greeting with the reply" : ""));
  ASSERT_FALSE(Env(c.portVar).empty()) << c.portVar;
  EchoServer echo(kGreeting);
  ProxiedClient client;
  std::vector<std::string> lines;
  client.s.OnSessionConnected = [&](TObject*, uint16_t e) {
    client.events.push_back("connected " + std::to_string(e));
    if (from == LineModeFrom::SessionConnected) client.s.SetLineMode(true);
  };
  client.s.OnDataAvailable = [&](TObject*, uint16_t) {
    std::string l = client.s.ReceiveStr();
    if (!l.empty()) lines.push_back(l);
  };
  bool paused = false;
  if (replyAndGreetingInOneRead)
    client.s.OnSocksAuthState = [&](TObject*, TSocksAuthState a) {
      if (a == socksAuthSuccess) {
        client.s.Pause();
        paused = true;
      }
    };
  if (from == LineModeFrom::BeforeConnect) client.s.SetLineMode(true);
  client.Start(c, echo.Port());
  if (replyAndGreetingInOneRead) {
    ASSERT_TRUE(test::PumpUntil([&] { return paused || client.s.State() == wsClosed; }, 15000));
    ASSERT_TRUE(paused);
    // Until the 10-byte reply and the greeting both wait in Winsock.
    const uint32_t both = 10 + uint32_t(kGreeting.size());
    uint32_t waiting = 0;
    for (int i = 0; i < 10000 && waiting < both; ++i) {
      WSocket_ioctlsocket(client.s.HSocket(), long(FIONREAD), &waiting);
      if (waiting < both) ::usleep(1000);
    }
    ASSERT_EQ(waiting, both);
    client.s.Resume();
  }
  ASSERT_TRUE(test::PumpUntil([&] { return !lines.empty() || client.s.State() == wsClosed; }, 15000))
      << "no first line";
  EXPECT_EQ(client.events, (std::vector<std::string>{"connected 0"}));
  ASSERT_EQ(lines, (std::vector<std::string>{kGreeting}));
  const std::string longLine = std::string(3000, 'x') + "\r\n";
  client.s.SendStr("one\r\ntwo\r\n" + longLine);
  ASSERT_TRUE(test::PumpUntil([&] { return lines.size() >= 4 || client.s.State() == wsClosed; }, 15000));
  EXPECT_EQ(lines, (std::vector<std::string>{kGreeting, "one\r\n", "two\r\n", longLine}));
  client.s.Close();
}

// Expected outcome of a refusal: code 0 means the proxy simply closes (or
// resets), so only OnSessionClosed reports it.
struct Refusal {
  int32_t code;
  const char* text;
};

void RefusedThrough(const ProxyCase& c, uint16_t destPort, const Refusal& r,
                    const std::vector<std::string>& auth = {}) {
  ASSERT_FALSE(Env(c.portVar).empty()) << c.portVar;
  ProxiedClient client;
  client.Start(c, destPort);
  ASSERT_TRUE(test::PumpUntil([&] { return client.s.State() == wsClosed && client.HasPrefix("closed "); }, 40000))
      << "the refusal was never reported";
  if (r.code != 0) {
    const std::string code = std::to_string(r.code);
    EXPECT_EQ(client.events,
              (std::vector<std::string>{"socks-error " + code + " " + r.text, "connected " + code, "closed " + code}));
  } else {
    EXPECT_FALSE(client.HasPrefix("connected ")) << "a bare close must not look like a connection";
    EXPECT_FALSE(client.HasPrefix("socks-error "));
  }
  EXPECT_EQ(client.authStates, auth);
  EXPECT_EQ(client.s.SocksServer(), "");
}

// ---------------------------------------------------------------- whole connections

TEST(SocksProxies, DanteSocks4) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_DANTE_PORT", "4", false, nullptr, nullptr, false});
}

TEST(SocksProxies, DanteSocks5) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_DANTE_PORT", "5", false, nullptr, nullptr, false});
}

TEST(SocksProxies, DanteSocks5ByName) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_DANTE_PORT", "5", true, nullptr, nullptr, false});
}

TEST(SocksProxies, DanteSocks5UserPassword) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_DANTE_AUTH_PORT", "5", false, "BRELVIK_DANTE_USER", "BRELVIK_DANTE_PASSWORD", false});
}

TEST(SocksProxies, MicrosocksSocks5) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_MICROSOCKS_PORT", "5", true, nullptr, nullptr, false});
}

TEST(SocksProxies, MicrosocksSocks5UserPassword) {
  REQUIRE_PEERS();
  EchoThrough(
      {"BRELVIK_MICROSOCKS_AUTH_PORT", "5", false, "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD", false});
}

TEST(SocksProxies, SshSocks4A) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_SSH_SOCKS_PORT", "4A", true, nullptr, nullptr, false});
}

TEST(SocksProxies, SshSocks4And5) {
  REQUIRE_PEERS();
  EchoThrough({"BRELVIK_SSH_SOCKS_PORT", "4", false, nullptr, nullptr, false});
  EchoThrough({"BRELVIK_SSH_SOCKS_PORT", "5", true, nullptr, nullptr, false});
}

TEST(SocksProxies, GreetingInTheSameReadAsTheReply) {
  REQUIRE_PEERS();
  GreetingWithTheReply({"BRELVIK_DANTE_AUTH_PORT", "5", false, "BRELVIK_DANTE_USER", "BRELVIK_DANTE_PASSWORD", false});
  GreetingWithTheReply(
      {"BRELVIK_MICROSOCKS_AUTH_PORT", "5", true, "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD", false});
}

// The destination of the tests above serves only what comes through a
// proxy: the same client connected straight to it gets no greeting and no
// echo, only the close.
TEST(SocksProxies, TheDestinationRefusesAClientThatBypassesTheProxy) {
  REQUIRE_PEERS();
  EchoServer echo(kGreeting);
  ProxiedClient client;
  client.s.SetAddr("127.0.0.1");
  client.s.SetPort(std::to_string(echo.Port()));
  client.s.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return client.HasPrefix("closed "); }, 15000)) << "the connection stayed open";
  EXPECT_EQ(client.events.front(), "connected 0");
  EXPECT_EQ(client.got, 0u) << "the destination answered a direct connection";
  EXPECT_EQ(echo.Refused(), 1);
  EXPECT_EQ(echo.Connections(), 0);
}

// ---------------------------------------------------------------- line mode through the proxies

const ProxyCase kEveryProxyAndLevel[] = {
    {"BRELVIK_DANTE_PORT", "4", false, nullptr, nullptr, false},
    {"BRELVIK_DANTE_PORT", "5", true, nullptr, nullptr, false},
    {"BRELVIK_DANTE_AUTH_PORT", "5", false, "BRELVIK_DANTE_USER", "BRELVIK_DANTE_PASSWORD", false},
    {"BRELVIK_MICROSOCKS_PORT", "5", true, nullptr, nullptr, false},
    {"BRELVIK_MICROSOCKS_AUTH_PORT", "5", false, "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD", false},
    {"BRELVIK_SSH_SOCKS_PORT", "4", false, nullptr, nullptr, false},
    {"BRELVIK_SSH_SOCKS_PORT", "4A", true, nullptr, nullptr, false},
    {"BRELVIK_SSH_SOCKS_PORT", "5", true, nullptr, nullptr, false},
};

TEST(SocksProxies, LineModeSetBeforeConnect) {
  REQUIRE_PEERS();
  for (const ProxyCase& c : kEveryProxyAndLevel) LinesThrough(c, LineModeFrom::BeforeConnect);
}

TEST(SocksProxies, LineModeSetOnSessionConnected) {
  REQUIRE_PEERS();
  for (const ProxyCase& c : kEveryProxyAndLevel) LinesThrough(c, LineModeFrom::SessionConnected);
}

// A server that speaks first, through an authenticating proxy: the greeting
// arrives in the same read as the connect reply.
TEST(SocksProxies, LineModeWithTheGreetingInTheSameReadAsTheReply) {
  REQUIRE_PEERS();
  const ProxyCase authenticating[] = {
      {"BRELVIK_DANTE_AUTH_PORT", "5", false, "BRELVIK_DANTE_USER", "BRELVIK_DANTE_PASSWORD", false},
      {"BRELVIK_MICROSOCKS_AUTH_PORT", "5", true, "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD", false},
  };
  for (const ProxyCase& c : authenticating)
    for (LineModeFrom from : {LineModeFrom::BeforeConnect, LineModeFrom::SessionConnected}) LinesThrough(c, from, true);
}

// ---------------------------------------------------------------- refusals

TEST(SocksProxies, WrongPassword) {
  REQUIRE_PEERS();
  EchoServer echo("");
  RefusedThrough({"BRELVIK_DANTE_AUTH_PORT", "5", false, "BRELVIK_DANTE_USER", "BRELVIK_DANTE_PASSWORD", true},
                 echo.Port(), {20015, "socks authentication failed"}, {"start", "failure"});
  RefusedThrough(
      {"BRELVIK_MICROSOCKS_AUTH_PORT", "5", false, "BRELVIK_MICROSOCKS_USER", "BRELVIK_MICROSOCKS_PASSWORD", true},
      echo.Port(), {20015, "socks authentication failed"}, {"start", "failure"});
  EXPECT_EQ(echo.Connections(), 0);
}

TEST(SocksProxies, NoAcceptableMethod) {
  REQUIRE_PEERS();
  EchoServer echo("");
  RefusedThrough({"BRELVIK_DANTE_AUTH_PORT", "5", false, nullptr, nullptr, false}, echo.Port(),
                 {20003, "authentification method not acceptable"});
}

TEST(SocksProxies, RefusedDestinationPort) {
  REQUIRE_PEERS();
  const uint16_t closed = test::UnusedLoopbackPort();
  RefusedThrough({"BRELVIK_DANTE_PORT", "5", false, nullptr, nullptr, false}, closed, {20008, "connection refused"});
  RefusedThrough({"BRELVIK_DANTE_PORT", "4", false, nullptr, nullptr, false}, closed,
                 {20016, "request rejected or failed"});
  RefusedThrough({"BRELVIK_MICROSOCKS_PORT", "5", false, nullptr, nullptr, false}, closed,
                 {20008, "connection refused"});
  // ssh -D closes without a reply.
  RefusedThrough({"BRELVIK_SSH_SOCKS_PORT", "5", false, nullptr, nullptr, false}, closed, {0, ""});
}

TEST(SocksProxies, LevelTheProxyDoesNotSpeak) {
  REQUIRE_PEERS();
  EchoServer echo("");
  // Dante has no SOCKS 4A.
  RefusedThrough({"BRELVIK_DANTE_PORT", "4A", true, nullptr, nullptr, false}, echo.Port(),
                 {20016, "request rejected or failed"});
  // microsocks answers a SOCKS 4 request with two bytes and closes.
  RefusedThrough({"BRELVIK_MICROSOCKS_PORT", "4", false, nullptr, nullptr, false}, echo.Port(), {0, ""});
  EXPECT_EQ(echo.Connections(), 0);
}

}  // namespace
