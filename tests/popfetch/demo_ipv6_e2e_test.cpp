// popfetch and popdemo over IPv6, as users run them: popdemo --listen on ::1
// (and on :: for both families), popfetch --host ::1 and [::1], delivery
// byte for byte, and a failure message that names the host as [::1]:PORT.
#include <netinet/in.h>
#include <sys/socket.h>

#include "DemoFixture.h"

using namespace popfetch::test;

namespace {

constexpr const char* kPassword = "Zq9-demo-ipv6-secret";

class DemoIpv6E2e : public DemoFixture {
 protected:
  DemoIpv6E2e() : DemoFixture(kPassword) {}

  void SetUp() override {
    DemoFixture::SetUp();
    ASSERT_FALSE(source.empty());
  }
  // Each Maildir with a state file of its own.
  RunResult Fetch(const std::string& Host, const std::string& Port, const std::string& Maildir) {
    return RunProgram(Args(Host, Port, {"--state", dir / (Maildir + ".uidl"), "--maildir", dir / Maildir}), Env(),
                      60000);
  }
};

}  // namespace

TEST_F(DemoIpv6E2e, FetchOverIPv6IsByteExact) {
  struct Case {
    const char* listen;
    const char* host;
  } cases[] = {{"::1", "::1"}, {"[::1]", "[::1]"}, {"::", "127.0.0.1"}, {"::", "::1"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.host);
    DemoServerProcess server(POPDEMO_BIN, served, pwFile, {"--listen", c.listen});
    ASSERT_GT(server.Port(), 0) << "popdemo did not start on " << c.listen;
    const std::string box = "Maildir" + std::to_string(++n);
    RunResult r = Fetch(c.host, std::to_string(server.Port()), box);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(SameMessages(source, MaildirMessages(dir / box)));
  }
}

TEST_F(DemoIpv6E2e, ListenWithAPortAndTheReadyLine) {
  // A port of its own choosing first, then the same port given with the address.
  int port = 0;
  {
    DemoServerProcess probe(POPDEMO_BIN, served, pwFile, {"--listen", "::1"});
    port = probe.Port();
  }
  ASSERT_GT(port, 0);
  bool fetched = false;
  RunResult r = RunProgram({POPDEMO_BIN, "--maildir", served.string(), "--password-file", pwFile, "--listen",
                            "[::1]:" + std::to_string(port)},
                           {}, 30000, [&](pid_t pid, const std::string&) {
                             if (fetched) return;
                             // Once it listens: one fetch, then it is asked to stop.
                             const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
                             sockaddr_in6 a{};
                             a.sin6_family = AF_INET6;
                             a.sin6_addr = in6addr_loopback;
                             a.sin6_port = htons(uint16_t(port));
                             const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                             ::close(fd);
                             if (!up) return;
                             fetched = true;
                             RunResult f = Fetch("::1", std::to_string(port), "Maildir-listen");
                             EXPECT_EQ(f.status, 0) << Describe(f);
                             ::kill(pid, SIGTERM);
                           });
  EXPECT_TRUE(fetched);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("on [::1]:" + std::to_string(port)), std::string::npos) << r.out;
  for (const char* bad : {"[::1", "mail:1:2", "[::1]:70000"}) {
    RunResult b =
        RunProgram({POPDEMO_BIN, "--maildir", served.string(), "--password-file", pwFile, "--listen", bad}, {}, 10000);
    EXPECT_EQ(b.status, 64) << bad << ": " << Describe(b);
  }
}

TEST_F(DemoIpv6E2e, FailureMessagesNameTheHostInBrackets) {
  int port = 0;
  {
    DemoServerProcess probe(POPDEMO_BIN, served, pwFile, {"--listen", "::1"});
    port = probe.Port();
  }  // nothing listens there any more
  ASSERT_GT(port, 0);
  RunResult r = Fetch("[::1]", std::to_string(port), "Maildir-none");
  EXPECT_EQ(r.status, 75) << Describe(r);
  EXPECT_NE(r.err.find("[::1]:" + std::to_string(port)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}
