// TLS carried by the socket components: implicit TLS and TLS started on an
// open connection, with the layers above (raw Send/Receive, line mode,
// ReadLine, OnDataSent, OnSessionClosed) working on the decrypted stream as
// on a plain one; and a TLS object that is never started changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPump.h"
#include "TlsTestSupport.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

class TlsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (TlsCertDir(&why).empty()) GTEST_SKIP() << why;
  }
};

struct Client {
  // Before the socket: its destructor's close still fires the handlers.
  std::vector<uint16_t> Connected, ClosedWith, TlsDone;
  std::vector<std::pair<int32_t, std::string>> Errors;
  bool EstablishedAtConnect = false;
  int DataSent = 0;
  std::string Raw;
  std::vector<std::string> Lines;
  TWSocket Sock{nullptr};
  TWSocketTls Tls{Sock};

  Client() {
    Tls.SetCAFile(TlsFile("ca.pem"));
    Sock.OnSessionConnected = [this](TObject*, uint16_t E) {
      Connected.push_back(E);
      EstablishedAtConnect = Tls.Established();
    };
    Sock.OnSessionClosed = [this](TObject*, uint16_t E) { ClosedWith.push_back(E); };
    Sock.OnDataSent = [this](TObject*, uint16_t) { ++DataSent; };
    Tls.OnTlsDone = [this](TObject*, uint16_t E) { TlsDone.push_back(E); };
    Tls.OnTlsError = [this](TObject*, int32_t C, const std::string& M) { Errors.emplace_back(C, M); };
    Sock.OnDataAvailable = [this](TObject*, uint16_t) {
      if (Sock.LineMode()) Lines.push_back(Sock.ReceiveStr());
      else Raw += Sock.ReceiveStr();
    };
  }
  void ConnectTo(const std::string& Port) {
    Sock.SetAddr("127.0.0.1");
    Sock.SetPort(Port);
    Sock.Connect();
  }
};

TEST_F(TlsSocket, ImplicitTlsCarriesBulkDataByteExactBothWays) {
  TlsEchoServer server;
  Client c;
  c.Tls.SetImplicit(true);
  c.Tls.SetHostName("pop3.brelvik.test");
  c.ConnectTo(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return !c.Connected.empty(); }));
  ASSERT_EQ(c.Connected, std::vector<uint16_t>{0});
  // OnSessionConnected waits for the handshake.
  EXPECT_TRUE(c.EstablishedAtConnect);
  EXPECT_TRUE(c.Tls.Version() == "TLSv1.3" || c.Tls.Version() == "TLSv1.2") << c.Tls.Version();

  const std::string data = Pattern(3 * 1024 * 1024 + 17);
  // Pieces of uneven sizes, some bigger than a record.
  size_t off = 0;
  for (size_t piece : {size_t(1), size_t(100), size_t(16384), size_t(16385), size_t(70000), size_t(1) << 20}) {
    c.Sock.Send(data.data() + off, int32_t(piece));
    off += piece;
  }
  c.Sock.Send(data.data() + off, int32_t(data.size() - off));
  ASSERT_TRUE(PumpUntil([&] { return c.Raw.size() >= data.size(); }, 20000)) << c.Raw.size();
  EXPECT_TRUE(c.Raw == data);
  ASSERT_EQ(server.Served.size(), 1u);
  EXPECT_TRUE(server.Served[0]->Received == data);
  EXPECT_GE(c.DataSent, 1);

  // The peer's close arrives as on a plain connection.
  server.Served[0]->Sock->Close();
  ASSERT_TRUE(PumpUntil([&] { return !c.ClosedWith.empty(); }));
  EXPECT_EQ(c.ClosedWith, std::vector<uint16_t>{0});
  EXPECT_TRUE(c.Errors.empty());
}

TEST_F(TlsSocket, LineModeAndReadLineSeeTheDecryptedLines) {
  TlsEchoServer server;
  server.Echo = false;
  server.OnData = [](TlsServed& s) {
    if (s.Received.find("go\r\n") == std::string::npos) return;
    s.Received.clear();
    // Lines split across records, one longer than a record, an empty one.
    s.Sock->SendStr("first\r\nsec");
    s.Sock->SendStr("ond\r\n");
    s.Sock->SendStr(std::string(40000, 'x') + "\r\n\r\nlast\r\n");
  };
  Client c;
  c.Tls.SetImplicit(true);
  c.Sock.SetLineMode(true);
  c.ConnectTo(server.Port());  // 127.0.0.1: checked against the certificate's address
  ASSERT_TRUE(PumpUntil([&] { return !c.Connected.empty(); }));
  ASSERT_EQ(c.Connected, std::vector<uint16_t>{0});
  c.Sock.SendStr("go\r\n");
  ASSERT_TRUE(PumpUntil([&] { return c.Lines.size() >= 5; }));
  EXPECT_EQ(c.Lines[0], "first\r\n");
  EXPECT_EQ(c.Lines[1], "second\r\n");
  EXPECT_EQ(c.Lines[2], std::string(40000, 'x') + "\r\n");
  EXPECT_EQ(c.Lines[3], "\r\n");
  EXPECT_EQ(c.Lines[4], "last\r\n");

  // The synchronous read over the same stream.
  c.Sock.OnDataAvailable = nullptr;
  c.Sock.SendStr("go\r\n");
  std::string line;
  c.Sock.ReadLine(5, line);
  EXPECT_EQ(line, "first\r\n");
  c.Sock.ReadLine(5, line);
  EXPECT_EQ(line, "second\r\n");
  c.Sock.ReadLine(5, line);
  EXPECT_EQ(line.size(), 40002u);
}

// STLS: a plain exchange, then TLS on both ends of the open connection,
// then the same line mode on the encrypted stream.
TEST_F(TlsSocket, StartTlsOnAnOpenConnection) {
  TlsEchoServer server("server-chain.pem", /*StartAtAccept=*/false);
  server.Echo = false;
  server.OnData = [](TlsServed& s) {
    if (!s.Tls->Established() && s.Received == "STLS\r\n") {
      s.Received.clear();
      s.Sock->SendStr("+OK Begin TLS\r\n");
      s.Tls->StartTls();
    } else if (s.Tls->Established() && s.Received.find("\r\n") != std::string::npos) {
      s.Sock->SendStr("secret:" + s.Received);
      s.Received.clear();
    }
  };
  Client c;
  c.Tls.SetHostName("localhost");
  c.Sock.SetLineMode(true);
  c.Sock.OnDataAvailable = [&](TObject*, uint16_t) {
    std::string l = c.Sock.ReceiveStr();
    c.Lines.push_back(l);
    if (l == "+OK Begin TLS\r\n") c.Tls.StartTls();
  };
  c.ConnectTo(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return !c.Connected.empty(); }));
  ASSERT_EQ(c.Connected, std::vector<uint16_t>{0});
  EXPECT_FALSE(c.Tls.Established());
  c.Sock.SendStr("STLS\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !c.TlsDone.empty(); }));
  EXPECT_EQ(c.TlsDone, std::vector<uint16_t>{0});
  EXPECT_TRUE(c.Tls.Established());
  c.Sock.SendStr("hello\r\n");
  ASSERT_TRUE(PumpUntil([&] { return c.Lines.size() >= 2; }));
  EXPECT_EQ(c.Lines[1], "secret:hello\r\n");
  ASSERT_EQ(server.Served.size(), 1u);
  EXPECT_EQ(server.Served[0]->TlsResult, 0);
  EXPECT_EQ(c.Connected.size(), 1u);  // StartTls reports through OnTlsDone only
}

// Attached but never started: the socket is the plain one.
TEST_F(TlsSocket, TlsNotStartedLeavesThePlainConnection) {
  TlsEchoServer server("server-chain.pem", /*StartAtAccept=*/false);
  Client c;
  c.ConnectTo(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return !c.Connected.empty(); }));
  const std::string data = Pattern(200000);
  c.Sock.Send(data.data(), int32_t(data.size()));
  ASSERT_TRUE(PumpUntil([&] { return c.Raw.size() >= data.size(); }));
  EXPECT_TRUE(c.Raw == data);
  EXPECT_FALSE(c.Tls.Established());
  server.Served[0]->Sock->Close();
  ASSERT_TRUE(PumpUntil([&] { return !c.ClosedWith.empty(); }));
  EXPECT_EQ(c.ClosedWith, std::vector<uint16_t>{0});
}

// A second connection of the same component starts TLS afresh; a component
// destroyed before its TLS object leaves that object harmless.
TEST_F(TlsSocket, EachConnectionHasItsOwnSessionAndTheSocketMayGoFirst) {
  TlsEchoServer server;
  Client c;
  c.Tls.SetImplicit(true);
  for (int round = 0; round < 2; ++round) {
    c.Connected.clear();
    c.Raw.clear();
    c.ConnectTo(server.Port());
    ASSERT_TRUE(PumpUntil([&] { return !c.Connected.empty(); }));
    ASSERT_EQ(c.Connected, std::vector<uint16_t>{0});
    c.Sock.SendStr("ping");
    ASSERT_TRUE(PumpUntil([&] { return c.Raw == "ping"; }));
    c.Sock.Close();
  }
  auto sock = std::make_unique<TWSocket>(nullptr);
  auto tls = std::make_unique<TWSocketTls>(*sock);
  sock.reset();
  EXPECT_FALSE(tls->Active());
  tls.reset();
}

}  // namespace
