// popdemo's network side on a clock of the test's own: the pace of --rate at
// low rates, the idle time-out, the delay after a refused login (and how it
// grows), and what a client sends between STLS and TLS. The clock only
// moves when the test moves it, so nothing here depends on the machine's
// speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "DemoServer.h"
#if POPDEMO_TLS
#include "DemoCertificate.h"
#include "WSocketTls.h"
#endif
#include "Framework.h"
#include "Loopback.h"
#include "TempDir.h"
#include "WinApi.h"

using namespace popdemo;
using popfetch::test::FilesIn;
using popfetch::test::Spit;
using popfetch::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

class DemoServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  Clock::time_point now = Clock::now();
  std::unique_ptr<DemoServer> server;
  uint16_t port = 0;

  void SetUp() override {
    std::filesystem::create_directories(dir.path / "box/new");
    std::filesystem::create_directories(dir.path / "box/cur");
    Spit(dir.path / "box/new/1.a", "Subject: one\n\n" + std::string(200000, 'x') + "\n");
    Spit(dir.path / "box/new/2.b", "Subject: two\n\nshort\n");
  }
  void TearDown() override {
    for (int fd : clients)
      if (fd >= 0) ::close(fd);
    server.reset();
  }

  void Start(ServerOptions o) {
    o.maildir = (dir.path / "box").string();
    o.credentials = {"demo", "pw"};
    o.clock = [this] { return now; };
    server = std::make_unique<DemoServer>(o);
    port = server->Start(0);
  }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = brelvik::test::LoopbackAddress(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    clients.push_back(fd);
    return fd;
  }

  static void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }

  // One pass of popdemo's loop with the clock where it is, then whatever
  // the client has got. Closed: the server closed the connection.
  std::string Pass(int fd, bool* Closed = nullptr) {
    brelvik::WaitMessageTimeout(1);
    brelvik::Application.ProcessMessages();
    server->Tick();
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, size_t(n));
        continue;
      }
      if (n == 0 && Closed) *Closed = true;
      break;
    }
    return got;
  }

  // Passes with the clock standing still: what arrives now arrives at once.
  std::string Settle(int fd, int passes = 200, bool* Closed = nullptr) {
    std::string got;
    for (int i = 0; i < passes; ++i) got += Pass(fd, Closed);
    return got;
  }

  // Passes until the client has Want (bounded), the clock standing still.
  std::string Until(int fd, const std::string& Want, bool* Closed = nullptr) {
    std::string got;
    for (int i = 0; i < 5000 && got.find(Want) == std::string::npos; ++i) got += Pass(fd, Closed);
    return got;
  }

  std::vector<int> clients;
};

}  // namespace

// At 20 KiB/s the client gets what the clock allows, not a byte or more per
// pass of the loop (which made any rate below about 300 KiB/s run at that).
TEST_F(DemoServerTest, RateIsHonouredAtLowRates) {
  ServerOptions o;
  o.rateBytesPerSecond = 20 * 1024;
  Start(o);
  int fd = Connect();
  Send(fd, "USER demo\r\nPASS pw\r\nRETR 1\r\n");
  std::string got = Settle(fd, 500);
  EXPECT_EQ(got, "") << "the clock has not moved: nothing may go";
  // One simulated second in steps of a millisecond.
  for (int i = 0; i < 1000; ++i) {
    now += std::chrono::milliseconds(1);
    got += Pass(fd);
  }
  got += Settle(fd, 50);
  EXPECT_LE(got.size(), 20u * 1024 + 512) << "more than the rate allows";
  EXPECT_GE(got.size(), 20u * 1024 - 512) << "less than the rate allows";
  EXPECT_EQ(got.rfind("+OK popdemo ready", 0), 0u);
}

TEST_F(DemoServerTest, IdleConnectionIsClosedAndDeletesNothing) {
  ServerOptions o;
  o.idleTimeoutSeconds = 600;
  Start(o);
  int fd = Connect();
  Send(fd, "USER demo\r\nPASS pw\r\nDELE 2\r\n");
  std::string got = Until(fd, "deleted\r\n");
  ASSERT_NE(got.find("+OK message 2 deleted"), std::string::npos) << got;
  bool closed = false;
  now += std::chrono::seconds(599);
  Settle(fd, 50, &closed);
  EXPECT_FALSE(closed) << "not idle long enough yet";
  Send(fd, "NOOP\r\n");  // activity starts the time again
  EXPECT_NE(Until(fd, "+OK"), "");
  now += std::chrono::seconds(599);
  Settle(fd, 50, &closed);
  EXPECT_FALSE(closed);
  now += std::chrono::seconds(2);
  got = Settle(fd, 200, &closed);
  EXPECT_TRUE(closed) << "idle for more than 600 s";
  EXPECT_EQ(got, "") << "RFC 1939: closed without a reply";
  EXPECT_EQ(FilesIn(dir.path / "box/new").size(), 2u) << "no QUIT, nothing deleted";
}

// A refused password is answered only after the delay, and the commands
// behind it wait too; past three refusals a minute the delay doubles.
TEST_F(DemoServerTest, RefusedLoginIsAnsweredAfterADelayThatGrows) {
  ServerOptions o;
  o.loginDelaySeconds = 5;
  Start(o);
  const auto second = std::chrono::seconds(1);
  struct Step {
    int wait;  // seconds the reply waits for
  } steps[] = {{5}, {5}, {5}, {10}, {20}};
  int fd = -1;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("refusal " + std::to_string(i + 1));
    if (i % 3 == 0) {  // three refusals end a session
      fd = Connect();
      ASSERT_NE(Until(fd, "ready"), "");
    }
    Send(fd, "USER demo\r\nPASS wrong\r\nNOOP\r\n");
    std::string got = Until(fd, "password\r\n");
    got += Settle(fd, 100);
    EXPECT_EQ(got, "+OK send the password\r\n") << "the refusal waits for its delay";
    now += steps[i].wait * second - second;
    EXPECT_EQ(Settle(fd, 50), "") << "a second before the delay is over";
    now += second;
    got = Until(fd, i % 3 == 2 ? "good bye\r\n" : "log in first\r\n");
    EXPECT_EQ(got.rfind("-ERR [AUTH] invalid user name or password", 0), 0u) << got;
    if (i % 3 != 2) {
      EXPECT_NE(got.find("-ERR log in first"), std::string::npos) << "the NOOP behind it: " << got;
    }
  }
  // A right password is never held back.
  int ok = Connect();
  ASSERT_NE(Until(ok, "ready"), "");
  Send(ok, "USER demo\r\nPASS pw\r\n");
  EXPECT_NE(Until(ok, "logged in").find("+OK logged in"), std::string::npos);
}

TEST_F(DemoServerTest, WithoutADelayRefusalsAreAnsweredAtOnce) {
  ServerOptions o;
  o.loginDelaySeconds = 0;
  Start(o);
  int fd = Connect();
  Send(fd, "USER demo\r\nPASS wrong\r\n");
  EXPECT_NE(Until(fd, "invalid").find("-ERR [AUTH]"), std::string::npos);
}

#if POPDEMO_TLS
// Commands pipelined behind STLS came before TLS protects the stream: they
// are dropped, not answered over TLS as if the client had sent them there
// (an attacker in the middle could put a USER there).
TEST_F(DemoServerTest, CommandsBehindStlsAreDropped) {
  DemoCertificate cert = MakeDemoCertificate();
  ServerOptions o;
  o.certPem = cert.certPem;
  o.keyPem = cert.keyPem;
  Start(o);
  std::string plain, secured;
  bool stlsSent = false;
  uint16_t tlsDone = 0xFFFF;
  brelvik::TWSocket client(nullptr);
  brelvik::TWSocketTls tls(client);
  tls.SetPinnedFingerprint(cert.fingerprint);
  tls.OnTlsDone = [&](brelvik::TObject*, uint16_t E) {
    tlsDone = E;
    if (E == 0) client.SendStr("NOOP\r\n");
  };
  client.OnSessionConnected = [&](brelvik::TObject*, uint16_t) { client.SendStr("CAPA\r\n"); };
  client.OnDataAvailable = [&](brelvik::TObject*, uint16_t) {
    const std::string got = client.ReceiveStr();
    if (tls.Active()) {
      secured += got;
      return;
    }
    plain += got;
    if (!stlsSent && plain.find("\r\n.\r\n") != std::string::npos) {  // the CAPA listing is in
      stlsSent = true;
      client.SendStr("STLS\r\nUSER demo\r\nCAPA\r\n");
    }
    if (plain.find("+OK begin TLS\r\n") != std::string::npos) tls.StartTls();
  };
  client.SetAddr("127.0.0.1");
  client.SetPort(std::to_string(port));
  client.Connect();
  for (int i = 0; i < 5000 && secured.find("\r\n") == std::string::npos; ++i) {
    brelvik::WaitMessageTimeout(1);
    brelvik::Application.ProcessMessages();
    server->Tick();
  }
  EXPECT_NE(plain.find("\r\nSTLS\r\n"), std::string::npos) << "offered: " << plain;
  EXPECT_EQ(tlsDone, 0);
  EXPECT_EQ(secured, "-ERR log in first\r\n") << "the reply to the NOOP sent over TLS comes first";
  client.OnDataAvailable = nullptr;
}
#endif

// STLS is on offer only in the AUTHORIZATION state of a plain session, and
// what was said before it does not count after it.
TEST(DemoSessionStls, OfferedOnlyBeforeTlsAndLogin) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "box/new");
  DemoOptions o;
  o.stls = true;
  DemoSession s((dir.path / "box").string(), {"demo", "pw"}, o, "<1.2@test>");
  EXPECT_NE(s.Handle("CAPA").bytes.find("\r\nSTLS\r\n"), std::string::npos);
  EXPECT_EQ(s.Handle("USER demo").bytes, "+OK send the password\r\n");
  DemoReply r = s.Handle("STLS");
  EXPECT_EQ(r.bytes, "+OK begin TLS\r\n");
  EXPECT_TRUE(r.startTls);
  s.TlsStarted();
  EXPECT_EQ(s.Handle("PASS pw").bytes, "-ERR USER first\r\n") << "the USER before TLS is forgotten";
  EXPECT_EQ(s.Handle("CAPA").bytes.find("STLS"), std::string::npos);
  EXPECT_EQ(s.Handle("STLS").bytes, "-ERR TLS is already on\r\n");
  s.Handle("USER demo");
  EXPECT_EQ(s.Handle("PASS pw").bytes.rfind("+OK logged in", 0), 0u);
  EXPECT_EQ(s.Handle("STLS").bytes, "-ERR STLS only before the login\r\n");

  DemoSession plain((dir.path / "box").string(), {"demo", "pw"}, DemoOptions{}, "<1.2@test>");
  EXPECT_EQ(plain.Handle("CAPA").bytes.find("STLS"), std::string::npos) << "no certificate, no STLS";
  EXPECT_EQ(plain.Handle("STLS").bytes, "-ERR unknown command\r\n");
}
