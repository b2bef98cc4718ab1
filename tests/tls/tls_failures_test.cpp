// Every way a TLS start can fail ends the connection with its own code and
// text, through OnTlsError, OnSessionConnected (implicit) or OnTlsDone
// (StartTls), and OnSessionClosed, and never hangs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Loopback.h"
#include "TestPump.h"
#include "TlsTestSupport.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

// What the handlers reported, kept as lists so that a test can check how often an event fired as
// well as its code. The close event marks the end, so the pumps wait for it before the other lists
// are examined.
struct Outcome {
  std::vector<uint16_t> Connected, Closed, TlsDone;
  std::vector<std::pair<int32_t, std::string>> Errors;
  bool Ended() const { return !Closed.empty(); }
};

// The handlers hold a reference to O, so it must outlive the socket and the TLS layer. Tests that
// set further handlers of their own do so after this call.
void Watch(TWSocket& Sock, TWSocketTls& Tls, Outcome& O) {
  Sock.OnSessionConnected = [&O](TObject*, uint16_t E) { O.Connected.push_back(E); };
  Sock.OnSessionClosed = [&O](TObject*, uint16_t E) { O.Closed.push_back(E); };
  Tls.OnTlsError = [&O](TObject*, int32_t C, const std::string& M) { O.Errors.emplace_back(C, M); };
  Tls.OnTlsDone = [&O](TObject*, uint16_t E) { O.TlsDone.push_back(E); };
}

// One certificate check that must fail. The server's chain and the client's name and CA file are
// chosen so that a single check goes wrong in each row.
struct Case {
  const char* Name;
  const char* Chain;     // the server's certificate chain
  const char* HostName;  // what the client checks ("" : the address)
  const char* CAFile;    // what the client trusts
  int32_t Code;
  const char* TextPart;
};

class TlsVerification : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string why;
    if (TlsCertDir(&why).empty()) GTEST_SKIP() << why;
  }
};

TEST_P(TlsVerification, FailsWithItsOwnCodeAndText) {
  const Case& k = GetParam();
  TlsEchoServer server(k.Chain);
  Outcome o;  // before the socket: its destructor's close still fires the handlers
  std::string got;
  TWSocket sock(nullptr);
  // Built on sock and declared after it, so it is destroyed first.
  TWSocketTls tls(sock);
  Watch(sock, tls, o);
  tls.SetImplicit(true);
  tls.SetHostName(k.HostName);
  tls.SetCAFile(TlsFile(k.CAFile));
  sock.SetAddr("127.0.0.1");
  sock.SetPort(server.Port());
  sock.Connect();
  // ASSERT, because without a close the lists below may be empty and Errors[0] would be out of
  // range.
  ASSERT_TRUE(PumpUntil([&] { return o.Ended(); }));
  ASSERT_EQ(o.Errors.size(), 1u);
  EXPECT_EQ(o.Errors[0].first, k.Code);
  EXPECT_NE(o.Errors[0].second.find(k.TextPart), std::string::npos) << o.Errors[0].second;
  // Comparing with a one-element list checks the count too: a second event, or an earlier one with
  // 0, fails here.
  EXPECT_EQ(o.Connected, std::vector<uint16_t>{uint16_t(k.Code)});
  EXPECT_EQ(o.Closed, std::vector<uint16_t>{uint16_t(k.Code)});
  EXPECT_EQ(tls.LastTlsError(), k.Code);
  EXPECT_EQ(sock.State(), wsClosed);
  EXPECT_FALSE(tls.Established());
}

// UnknownCA keeps a matching setup but for the issuer: the other chain is checked against ca.pem.
// CAFileMissing fails on the client's side with TlsErrSetup, whatever the server presents.
INSTANTIATE_TEST_SUITE_P(Cases, TlsVerification,
                         ::testing::Values(Case{"WrongHostName", "server-chain.pem", "wrong.brelvik.test", "ca.pem",
                                                TlsErrHostMismatch, "does not match the host name wrong.brelvik.test"},
                                           Case{"UnknownCA", "other-chain.pem", "pop3.brelvik.test", "ca.pem",
                                                TlsErrUntrusted, "not trusted"},
                                           Case{"Expired", "expired-chain.pem", "expired.brelvik.test", "ca.pem",
                                                TlsErrExpired, "expired"},
                                           Case{"CAFileMissing", "server-chain.pem", "", "no-such-ca.pem", TlsErrSetup,
                                                "cannot read CA file"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.Name); });

// Faults driven step by step, mostly by a bare POSIX peer, with the same skip when the
// certificates cannot be made.
class TlsPeerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (TlsCertDir(&why).empty()) GTEST_SKIP() << why;
  }
};

// Waits (pumping) until the POSIX peer has bytes, then reads them.
std::string ReadSome(int fd) {
  // Returns after the first bytes, at most 4096 of them, or empty when the pump's default limit
  // passes.
  std::string got;
  PumpUntil([&] {
    char buf[4096];
    // MSG_DONTWAIT because fd is blocking: a waiting recv would stop the thread whose pumping
    // makes the client send.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, size_t(n));
    return !got.empty();
  });
  return got;
}

TEST_F(TlsPeerFaults, PlaintextServerOnTheTlsPort) {
  LoopbackListener listener;
  Outcome o;  // before the socket: its destructor's close still fires the handlers
  std::string got;
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  Watch(sock, tls, o);
  tls.SetImplicit(true);
  tls.SetCAFile(TlsFile("ca.pem"));
  sock.SetAddr("127.0.0.1");
  sock.SetPort(std::to_string(listener.port));
  sock.Connect();
  // Blocking is fine here, as the kernel completes the connection without any pumping.
  int fd = listener.AcceptOne();
  ASSERT_GE(fd, 0);
  // Sent before the client's hello is read, as a plain POP3 server greets first; the client gets
  // text where it expects a TLS record.
  const std::string greeting = "+OK POP3 server ready\r\n";
  ASSERT_EQ(::send(fd, greeting.data(), greeting.size(), 0), ssize_t(greeting.size()));
  ReadSome(fd);  // the ClientHello; a plain server answers it with an error line
  // The client may have dropped the connection over the greeting already. The result of this send
  // is therefore not checked, and MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE.
  const std::string err = "-ERR Unknown command\r\n";
  ::send(fd, err.data(), err.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(PumpUntil([&] { return o.Ended(); }));
  ::close(fd);
  ASSERT_EQ(o.Errors.size(), 1u);
  EXPECT_EQ(o.Errors[0].first, TlsErrHandshake);
  EXPECT_NE(o.Errors[0].second.find("TLS handshake failed: "), std::string::npos) << o.Errors[0].second;
  // Under implicit TLS the failed handshake is the failed connect, so OnSessionConnected carries
  // the TLS code even though TCP had connected.
  EXPECT_EQ(o.Connected, std::vector<uint16_t>{uint16_t(TlsErrHandshake)});
  EXPECT_EQ(o.Closed, std::vector<uint16_t>{uint16_t(TlsErrHandshake)});
}

TEST_F(TlsPeerFaults, ServerDropsTheConnectionMidHandshake) {
  LoopbackListener listener;
  Outcome o;  // before the socket: its destructor's close still fires the handlers
  std::string got;
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  Watch(sock, tls, o);
  tls.SetImplicit(true);
  tls.SetCAFile(TlsFile("ca.pem"));
  sock.SetAddr("127.0.0.1");
  sock.SetPort(std::to_string(listener.port));
  sock.Connect();
  int fd = listener.AcceptOne();
  ASSERT_GE(fd, 0);
  // Waiting for the hello makes sure the close falls inside the handshake. Reading it also matters
  // for the kind of close: Linux sends a reset when a socket is closed with unread bytes.
  const std::string hello = ReadSome(fd);
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], char(0x16));  // a handshake record
  ::close(fd);
  ASSERT_TRUE(PumpUntil([&] { return o.Ended(); }));
  ASSERT_EQ(o.Errors.size(), 1u);
  EXPECT_EQ(o.Errors[0].first, TlsErrClosedInHandshake);
  EXPECT_EQ(o.Errors[0].second, "connection closed during the TLS handshake");
  EXPECT_EQ(o.Connected, std::vector<uint16_t>{uint16_t(TlsErrClosedInHandshake)});
  EXPECT_EQ(o.Closed, std::vector<uint16_t>{uint16_t(TlsErrClosedInHandshake)});
}

// StartTls on an open connection reports through OnTlsDone, not a second
// OnSessionConnected.
TEST_F(TlsPeerFaults, StartTlsRefusedByAnUntrustedServer) {
  TlsEchoServer server("other-chain.pem", /*StartAtAccept=*/false);
  // With the echo on, the STLS command itself would come back ahead of the reply.
  server.Echo = false;
  server.OnData = [](TlsServed& s) {
    // Received accumulates, so a command that arrives in pieces matches once it is whole. The
    // Active test keeps decrypted data from being taken for the command.
    if (s.Received == "STLS\r\n" && !s.Tls->Active()) {
      s.Received.clear();
      // The reply goes out before StartTls so that it travels in the clear; the client waits for
      // it before starting its own side.
      s.Sock->SendStr("+OK\r\n");
      s.Tls->StartTls();
    }
  };
  Outcome o;  // before the socket: its destructor's close still fires the handlers
  std::string got;
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  Watch(sock, tls, o);
  tls.SetCAFile(TlsFile("ca.pem"));
  // Line mode delivers the reply as one whole line, which the exact comparison below relies on.
  sock.SetLineMode(true);
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    if (sock.ReceiveStr() == "+OK\r\n") tls.StartTls();
  };
  sock.SetAddr("127.0.0.1");
  sock.SetPort(server.Port());
  sock.Connect();
  // Without implicit TLS this event means the TCP connection is open, so the command can be sent.
  ASSERT_TRUE(PumpUntil([&] { return !o.Connected.empty(); }));
  sock.SendStr("STLS\r\n");
  ASSERT_TRUE(PumpUntil([&] { return o.Ended(); }));
  // Still the single 0 from the TCP connect; the TLS failure appears in TlsDone and Closed
  // instead.
  EXPECT_EQ(o.Connected, std::vector<uint16_t>{0});
  EXPECT_EQ(o.TlsDone, std::vector<uint16_t>{uint16_t(TlsErrUntrusted)});
  EXPECT_EQ(o.Closed, std::vector<uint16_t>{uint16_t(TlsErrUntrusted)});
}

// The loudly named switch: any certificate, any name.
TEST_F(TlsPeerFaults, InsecureSkipVerifyAcceptsAnUnknownCertificate) {
  TlsEchoServer server("other-chain.pem");
  Outcome o;  // before the socket: its destructor's close still fires the handlers
  std::string got;
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  Watch(sock, tls, o);
  tls.SetImplicit(true);
  // Two reasons to refuse at once: this name is not the server's, and no CA file is set for its
  // chain.
  tls.SetHostName("wrong.brelvik.test");
  tls.SetInsecureSkipVerify(true);
  sock.OnDataAvailable = [&](TObject*, uint16_t) { got += sock.ReceiveStr(); };
  sock.SetAddr("127.0.0.1");
  sock.SetPort(server.Port());
  sock.Connect();
  // Under implicit TLS this event comes after the handshake, so the 0 below means that the
  // certificate was accepted.
  ASSERT_TRUE(PumpUntil([&] { return !o.Connected.empty(); }));
  EXPECT_EQ(o.Connected, std::vector<uint16_t>{0});
  // The echoed byte shows that data passes both ways over the connection, beyond the handshake
  // having ended.
  sock.SendStr("x");
  EXPECT_TRUE(PumpUntil([&] { return got == "x"; }));
  EXPECT_TRUE(o.Errors.empty());
}

}  // namespace

namespace {

// A handler of a TLS socket describes whatever Error it is given with one
// routine: a refused connection as Winsock's text, a TLS failure as its own.
// WSocketErrorDesc itself keeps to the Winsock codes.
TEST(TlsErrorTexts, OneRoutineDescribesEveryErrorOfATlsSocket) {
  Outcome o;  // before the socket: its destructor's close still fires the handlers
  TWSocket sock(nullptr);
  TWSocketTls tls(sock);
  Watch(sock, tls, o);
  tls.SetImplicit(true);
  sock.SetAddr("127.0.0.1");
  sock.SetPort(std::to_string(UnusedLoopbackPort()));
  sock.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !o.Connected.empty(); }));
  EXPECT_EQ(o.Connected, std::vector<uint16_t>{uint16_t(WSAECONNREFUSED)});
  EXPECT_EQ(WSocketTlsErrorDesc(o.Connected[0]), "Connection refused");

  const struct {
    int32_t Code;
    const char* Text;
  } table[] = {
      {TlsErrHandshake, "TLS handshake failed"},
      {TlsErrClosedInHandshake, "connection closed during the TLS handshake"},
      {TlsErrUntrusted, "TLS certificate not trusted"},
      {TlsErrHostMismatch, "TLS certificate does not match the host name"},
      {TlsErrExpired, "TLS certificate expired or not yet valid"},
      {TlsErrVerify, "TLS certificate verification failed"},
      {TlsErrSetup, "TLS set-up failed"},
      {TlsErrStream, "TLS stream error"},
      {0, "No Error"},
      {10054, "Connection reset by peer"},
      {11001, "Host not found"},
      {20100, "Not a WinSock error"},
      {20109, "Not a WinSock error"},
      {20001, "Not a WinSock error"},  // SOCKS codes have no text of their own
      {12001, "Not a WinSock error"},
      {-1, "Not a WinSock error"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(WSocketTlsErrorDesc(c.Code), c.Text) << c.Code;
    if (c.Code >= TlsErrHandshake && c.Code <= TlsErrStream) {
      EXPECT_EQ(WSocketErrorDesc(c.Code), "Not a WinSock error") << c.Code;
    }
  }
}

}  // namespace
