// SOCKS negotiation against a scripted proxy: every request byte for byte,
// replies in pieces and with application data behind them, every failure
// code and text, the authentication states, and the refusal of requests
// that cannot be built.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "socks_test_support.h"

using namespace brelvik;
using namespace brelvik::socks_test;

namespace {

// Plays client and proxy in lockstep: ConnectThrough starts a TSocksProbe towards a ScriptedProxy,
// Accept and Take consume what the client sent, and Reply answers it. EventLog turns the socket's
// events into strings, so a test can compare their order as well as their codes. The two fixture
// helpers bring a SOCKS 5 session to the connect reply or to the password verdict, and tests of
// later stages start there. Settings go in before ConnectThrough, and a reply follows the request
// it answers. Take removes what it returns, so an empty Received afterwards shows that nothing
// more was sent.
const std::string kSocks5Request10001 = Bytes({5, 1, 0, 3, 8}) + "10.0.0.1" + Bytes({0, 110});
const std::string kSocks5SuccessType1 = Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0x1F, 0x90});

// TearDown closes a socket that a test left open while the proxy and the log still exist, so
// events raised by that close find them alive.
class SocksNegotiation : public ::testing::Test {
 protected:
  ScriptedProxy proxy;
  TSocksProbe s{nullptr};
  EventLog log;

  void SetUp() override { log.Attach(s); }
  void TearDown() override {
    if (s.State() != wsClosed) s.Close();
  }

  // SOCKS 5 without authentication up to the point where the connect reply is due.
  void ToSocks5ConnectReply() {
    // An ASSERT that fails in this helper returns from the helper alone. The calling test goes on,
    // so the first failure reported is the one to look at.
    ConnectThrough(s, proxy, "5");
    ASSERT_TRUE(proxy.Accept());
    // Version 5, one method offered, method 0 for no authentication.
    ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
    proxy.Reply(Bytes({5, 0}));
    ASSERT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
  }
  // SOCKS 5 with user "user" / password "secret" up to the verdict.
  void ToVerdict() {
    // The choice of authentication has to be made before the connect, because it decides which
    // method the first message offers.
    s.SetSocksAuthentication(socksAuthenticateUsercode);
    s.SetSocksUsercode("user");
    s.SetSocksPassword("secret");
    ConnectThrough(s, proxy, "5");
    ASSERT_TRUE(proxy.Accept());
    // Method 2, user and password, is offered alone; method 0 is not listed beside it.
    ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 2}));
    proxy.Reply(Bytes({5, 2}));
    // Version 1, then each text behind its length byte: 1 + 1 + 4 + 1 + 6 = 13 bytes.
    ASSERT_EQ(proxy.Take(13), Bytes({1, 4}) + "user" + Bytes({6}) + "secret");
  }
};

// ---------------------------------------------------------------- requests

TEST_F(SocksNegotiation, Socks4RequestAndReplyWithDataBehindIt) {
  s.SetSocksUsercode("abc");
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  // Version 4, command 1, port 110 as 0 and 110, four address bytes, then the user code ended by a
  // 0: 8 + 3 + 1 = 12 bytes.
  EXPECT_EQ(proxy.Take(12), Bytes({4, 1, 0, 110, 10, 0, 0, 1, 97, 98, 99, 0}));
  // The destination's first bytes come in the same write as the reply; the
  // layer reads only the 8 reply bytes and leaves them to the application.
  proxy.Reply(Bytes({0, 90, 1, 2, 3, 4, 5, 6}) + "hello");
  ASSERT_TRUE(test::PumpUntil([&] { return log.data == "hello"; }));
  // Winsock may announce the bytes once more after the reply's read; that
  // later notification finds nothing and changes nothing.
  ASSERT_GE(log.events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.events.begin(), log.events.begin() + 3),
            (std::vector<std::string>{"socks-connected 0", "connected 0", "data 0"}));
  for (size_t i = 3; i < log.events.size(); ++i) EXPECT_EQ(log.events[i], "data 0");
  EXPECT_EQ(s.Phase(), socksData);
  EXPECT_EQ(s.State(), wsConnected);
}

TEST_F(SocksNegotiation, Socks4ReplyInTwoPieces) {
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  // Without a user code its closing 0 is still sent, which gives 9 bytes.
  EXPECT_EQ(proxy.Take(9), Bytes({4, 1, 0, 110, 10, 0, 0, 1, 0}));
  // The granting code 90 is already in this piece, yet the connection must not be reported before
  // the remaining five of the 8 bytes arrive.
  proxy.Reply(Bytes({0, 90, 0}));
  // Pumping here lets the client read the first piece by itself; otherwise both pieces could
  // arrive in one read.
  test::PumpFor(100);
  EXPECT_FALSE(log.Has("connected 0"));
  proxy.Reply(Bytes({0, 0, 0, 0, 0}));
  ASSERT_TRUE(log.WaitFor("connected 0"));
  // The data event follows the connected event even though the proxy sent nothing beyond the
  // reply.
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", "connected 0", "data 0"}));
}

TEST_F(SocksNegotiation, Socks4ARequests) {
  const std::string host = "abcdefgh.com";  // 12 bytes, never resolved by the client
  ConnectThrough(s, proxy, "4a", host);
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.Take(22), Bytes({4, 1, 0, 110, 0, 0, 0, 1, 0}) + host + Bytes({0}));
  // The socket has to be closed before its proxy settings can be changed for the second round.
  s.Close();

  ScriptedProxy proxy2;
  s.SetSocksUsercode("bob");
  // The level is written in the other case this time, and both spellings must lead to the same
  // request form.
  ConnectThrough(s, proxy2, "4A", host, "1080");
  ASSERT_TRUE(proxy2.Accept());
  // Port 1080 is 4 * 256 + 56, hence 0x04 and 0x38. The length is 8 + 3 + 1 + 12 + 1 = 25 bytes.
  EXPECT_EQ(proxy2.Take(25), Bytes({4, 1, 0x04, 0x38, 0, 0, 0, 1}) + "bob" + Bytes({0}) + host + Bytes({0}));
}

TEST_F(SocksNegotiation, Socks5RequestsAndTheOrderOfEvents) {
  // Starts at a value the handler will not produce, so the later check for 0 also proves that the
  // handler ran.
  size_t receivedAtSocksConnected = 99;
  // This takes the place of the handler set by the log, so it has to add the same text itself for
  // the event lists to match.
  s.OnSocksConnected = [&](TObject*, uint16_t e) {
    log.Add("socks-connected " + std::to_string(e));
    proxy.Collect();
    receivedAtSocksConnected = proxy.Received().size();
  };
  ToSocks5ConnectReply();
  // The application hears of the proxy connection before the method offer has reached the proxy.
  EXPECT_EQ(receivedAtSocksConnected, 0u);
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0"}));
  proxy.Reply(kSocks5SuccessType1);
  ASSERT_TRUE(log.WaitFor("data 0"));
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", "connected 0", "data 0"}));
  // Address and port come from the bytes 1, 2, 3, 4, 0x1F, 0x90 of the reply, not from the
  // destination that was asked for.
  EXPECT_EQ(s.ProxyBoundAddr(), "1.2.3.4");
  EXPECT_EQ(s.ProxyBoundPort(), "8080");
}

TEST_F(SocksNegotiation, UserPasswordAuthentication) {
  ToVerdict();
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", "auth start"}));
  // Status 0 accepts the credentials. The connect request is sent after this verdict, not together
  // with the credentials.
  proxy.Reply(Bytes({1, 0}));
  EXPECT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
  proxy.Reply(kSocks5SuccessType1);
  ASSERT_TRUE(log.WaitFor("data 0"));
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"socks-connected 0", "auth start", "auth success", "connected 0", "data 0"}));
}

TEST_F(SocksNegotiation, VerdictOneByteAtATime) {
  ToVerdict();
  proxy.Reply(Bytes({1}));
  test::PumpFor(100);
  EXPECT_FALSE(log.Has("auth success"));
  // With half a verdict the connect request must not have gone out either.
  EXPECT_EQ(proxy.Received(), "");
  proxy.Reply(Bytes({0}));
  ASSERT_TRUE(log.WaitFor("auth success"));
  EXPECT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
}

TEST_F(SocksNegotiation, AuthenticationOfferedButNotRequired) {
  s.SetSocksAuthentication(socksAuthenticateUsercode);
  s.SetSocksUsercode("user");
  s.SetSocksPassword("secret");
  ConnectThrough(s, proxy, "5");
  ASSERT_TRUE(proxy.Accept());
  ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 2}));
  // The proxy picks method 0 although just method 2 was offered. The client accepts that, sends no
  // credentials and goes straight to the connect request.
  proxy.Reply(Bytes({5, 0}));
  EXPECT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", "auth not-required"}));
}

TEST_F(SocksNegotiation, Socks5ReplyOneByteAtATime) {
  ToSocks5ConnectReply();
  // Sends the first nine of the ten bytes; the last one is held back to show that the reply counts
  // as complete with it and not earlier.
  for (size_t i = 0; i + 1 < kSocks5SuccessType1.size(); ++i) {
    proxy.Reply(kSocks5SuccessType1.substr(i, 1));
    test::PumpFor(20);
  }
  EXPECT_FALSE(log.Has("connected 0"));
  proxy.Reply(kSocks5SuccessType1.substr(kSocks5SuccessType1.size() - 1));
  ASSERT_TRUE(log.WaitFor("data 0"));
  // The byte sent last is the low half of the port, so 8080 shows that the pieces were put
  // together in order.
  EXPECT_EQ(s.ProxyBoundPort(), "8080");
}

TEST_F(SocksNegotiation, Socks5BoundNameReply) {
  ToSocks5ConnectReply();
  // Address type 3 carries a length byte and a name: 5 + 13 + 2 = 20 bytes, with the port behind
  // the name.
  proxy.Reply(Bytes({5, 0, 0, 3, 13}) + "proxy.example" + Bytes({0x04, 0x38}));
  ASSERT_TRUE(log.WaitFor("data 0"));
  EXPECT_EQ(s.ProxyBoundAddr(), "proxy.example");
  EXPECT_EQ(s.ProxyBoundPort(), "1080");
  // No byte of the longer reply may reach the application as data.
  EXPECT_EQ(log.data, "");
}

// ---------------------------------------------------------------- data behind the final reply

TEST_F(SocksNegotiation, DataInTheSameReadAsTheSocks5Reply) {
  // The negative value marks the first call of the handler, which inspects the surplus bytes;
  // later calls just append to the log.
  int32_t rcvdInside = -1;
  std::string first, second;
  log.onData = [&](TSocksProbe& so) {
    if (rcvdInside < 0) {
      rcvdInside = so.RcvdCount();
      char b[2];
      // Asks for two of the three waiting bytes, so the next read has to continue in the middle of
      // them.
      int32_t n = so.Receive(b, 2);
      // A failed read returns a negative count; it is turned into an empty string instead of a
      // huge length.
      first.assign(b, size_t(n > 0 ? n : 0));
      char c;
      n = so.Receive(&c, 1);
      second.assign(&c, size_t(n > 0 ? n : 0));
    } else {
      log.data += so.ReceiveStr();
    }
  };
  ToSocks5ConnectReply();
  proxy.Reply(kSocks5SuccessType1 + "xyz");
  ASSERT_TRUE(log.WaitFor("data 0"));
  // Inside the handler the three bytes that came with the reply are already counted as received.
  EXPECT_EQ(rcvdInside, 3);
  EXPECT_EQ(first, "xy");
  EXPECT_EQ(second, "z");
  EXPECT_EQ(s.PendingCount(), 0);
  // What comes later is read from Winsock as usual.
  proxy.Reply("more");
  ASSERT_TRUE(test::PumpUntil([&] { return log.data == "more"; }));
}

// A handler that reads a little at a time is offered the bytes that came with
// the reply again, without waiting for more network data.
TEST_F(SocksNegotiation, PendingBytesAreOfferedUntilRead) {
  log.onData = [&](TSocksProbe& so) {
    char c;
    // Takes one byte per call, so "abc" needs at least three calls although the proxy wrote once.
    if (so.Receive(&c, 1) == 1) log.data.push_back(c);
  };
  ToSocks5ConnectReply();
  proxy.Reply(kSocks5SuccessType1 + "abc");
  ASSERT_TRUE(test::PumpUntil([&] { return log.data == "abc"; }, 2000));
  EXPECT_EQ(s.PendingCount(), 0);
}

// A handler that does not read them is not called again and again.
TEST_F(SocksNegotiation, PendingBytesLeftUnreadEndTheDelivery) {
  int calls = 0;
  log.onData = [&](TSocksProbe&) { ++calls; };
  ToSocks5ConnectReply();
  proxy.Reply(kSocks5SuccessType1 + "abc");
  ASSERT_TRUE(log.WaitFor("data 0"));
  // Leaves time for a repeated call to show up before the calls are counted.
  test::PumpFor(50);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.RcvdCount(), 3);
  // They are still first in line for the next read.
  char b[8];
  EXPECT_EQ(s.Receive(b, 8), 3);
  EXPECT_EQ(std::string(b, 3), "abc");
}

// A peek shows the pending bytes and leaves them for the next read.
TEST_F(SocksNegotiation, PeekLeavesPendingBytes) {
  std::string peeked, read;
  log.onData = [&](TSocksProbe& so) {
    char b[8];
    // The same buffer serves the peek and the read, so the peeked text is copied out first. Since
    // the read text is appended, a byte lost or delivered twice would make it differ from "xyz".
    int32_t n = so.PeekData(b, 8);
    if (n > 0) peeked.assign(b, size_t(n));
    n = so.Receive(b, 8);
    if (n > 0) read.append(b, size_t(n));
  };
  ToSocks5ConnectReply();
  proxy.Reply(kSocks5SuccessType1 + "xyz");
  ASSERT_TRUE(test::PumpUntil([&] { return read == "xyz"; }, 2000));
  EXPECT_EQ(peeked, "xyz");
}

// ---------------------------------------------------------------- failures

enum Stage { kMethodReply, kSocks5ConnectReply, kSocks4ConnectReply, kVerdictReply };

// One row of the failure table: the stage says how far the negotiation is taken before the reply
// is sent, and code and text are what the error event must carry.
struct FailureCase {
  const char* name;
  Stage stage;
  std::string reply;
  int32_t code;
  std::string text;
  bool authFailure;  // socksAuthFailure precedes the error
};

std::vector<FailureCase> FailureCases() {
  std::vector<FailureCase> v = {
      {"socks4 91", kSocks4ConnectReply, Bytes({0, 91, 0, 0, 0, 0, 0, 0}), 20016, "request rejected or failed", false},
      {"socks4 92", kSocks4ConnectReply, Bytes({0, 92, 0, 0, 0, 0, 0, 0}), 20008, "connection refused", false},
      {"socks4 93", kSocks4ConnectReply, Bytes({0, 93, 0, 0, 0, 0, 0, 0}), 20015, "authentification failed", false},
      {"socks4 77", kSocks4ConnectReply, Bytes({0, 77, 0, 0, 0, 0, 0, 0}), 20012, "unassigned error #77", false},
      {"socks4 version", kSocks4ConnectReply, Bytes({4, 90, 0, 0, 0, 0, 0, 0}), 20002, "socks version error", false},
      {"method 255", kMethodReply, Bytes({5, 255}), 20003, "authentification method not acceptable", false},
      {"method 1", kMethodReply, Bytes({5, 1}), 20003, "authentification method not acceptable", false},
      {"method version", kMethodReply, Bytes({4, 0}), 20002, "socks version error", false},
      {"socks5 9", kSocks5ConnectReply, Bytes({5, 9}), 20012, "unassigned error #9", false},
      {"socks5 255", kSocks5ConnectReply, Bytes({5, 255}), 20012, "unassigned error #255", false},
      {"socks5 version", kSocks5ConnectReply, Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 20002, "socks version error",
       false},
      // Types 1, 3 and 4 are read; an unassigned one cannot be measured.
      {"socks5 address type 2", kSocks5ConnectReply, Bytes({5, 0, 0, 2}) + std::string(16, '\1') + Bytes({0, 80}),
       20011, "address type not supported", false},
      // A bound name that could never be collected ends at once.
      {"socks5 bound name 121", kSocks5ConnectReply, Bytes({5, 0, 0, 3, 121}) + std::string(121, 'n') + Bytes({0, 80}),
       20011, "address type not supported", false},
      {"verdict 1 1", kVerdictReply, Bytes({1, 1}), 20015, "socks authentication failed", true},
      {"verdict 1 2", kVerdictReply, Bytes({1, 2}), 20015, "socks authentication failed", true},
      {"verdict extra byte", kVerdictReply, Bytes({1, 0, 9}), 20001, "too much data availaible", true},
      {"verdict version", kVerdictReply, Bytes({5, 0}), 20002, "socks version error", true},
  };
  const char* const socks5Texts[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                                     "network unreachable",          "host unreachable",
                                     "connection refused",           "time to live expired",
                                     "command not supported",        "address type not supported"};
  // Refusals are reported as soon as their first two bytes are in.
  for (int code = 1; code <= 8; ++code)
    v.push_back({"socks5 refusal", kSocks5ConnectReply, Bytes({5, code}), 20003 + code, socks5Texts[code - 1], false});
  return v;
}

TEST(SocksFailures, EveryCodeAndText) {
  for (const FailureCase& c : FailureCases()) {
    // The eight generated refusals share one name, so the error code is added to tell them apart
    // in the output.
    SCOPED_TRACE(std::string(c.name) + " -> " + std::to_string(c.code));
    ScriptedProxy proxy;
    TSocksProbe s(nullptr);
    EventLog log;
    log.Attach(s);
    std::vector<std::string> expected = {"socks-connected 0"};
    // Brings the session to the point where the reply under test is due. Earlier messages must be
    // taken here, because the check at the end expects nothing left over.
    switch (c.stage) {
      case kSocks4ConnectReply:
        ConnectThrough(s, proxy, "4");
        ASSERT_TRUE(proxy.Accept());
        ASSERT_EQ(proxy.Take(9).size(), 9u);
        break;
      case kMethodReply:
        ConnectThrough(s, proxy, "5");
        ASSERT_TRUE(proxy.Accept());
        ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
        break;
      case kSocks5ConnectReply:
        ConnectThrough(s, proxy, "5");
        ASSERT_TRUE(proxy.Accept());
        ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
        proxy.Reply(Bytes({5, 0}));
        ASSERT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
        break;
      case kVerdictReply:
        s.SetSocksAuthentication(socksAuthenticateUsercode);
        s.SetSocksUsercode("u");
        s.SetSocksPassword("p");
        ConnectThrough(s, proxy, "5");
        ASSERT_TRUE(proxy.Accept());
        ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 2}));
        proxy.Reply(Bytes({5, 2}));
        // One-letter credentials: version 1, length 1, 'u', length 1, 'p'.
        ASSERT_EQ(proxy.Take(5), Bytes({1, 1, 'u', 1, 'p'}));
        expected.push_back("auth start");
        break;
    }
    proxy.Reply(c.reply);
    // Waits for the event that comes last, so the whole list is there to compare.
    ASSERT_TRUE(log.WaitFor("closed " + std::to_string(c.code)));
    if (c.authFailure) expected.push_back("auth failure");
    const std::string code = std::to_string(c.code);
    expected.push_back("socks-error " + code + " " + c.text);
    // The failure also reaches the application through the connected event, which carries the
    // error code in place of 0.
    expected.push_back("connected " + code);
    expected.push_back("state closed");
    expected.push_back("closed " + code);
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(s.SocksServer(), "");
    // The close puts the level back to 5, also in the rows that ran with level 4.
    EXPECT_EQ(s.SocksLevel(), "5");
    // The component shut its side down; nothing further was sent.
    ASSERT_TRUE(proxy.WaitPeerClosed());
    EXPECT_EQ(proxy.Received(), "");
  }
}

TEST_F(SocksNegotiation, FailureWithoutSessionClosedHandler) {
  // Cleared after the log was attached, so the other events are still recorded.
  s.OnSessionClosed = nullptr;
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  proxy.Take(9);
  proxy.Reply(Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
  // With no closed event to wait for, the state change marks the end; the pumping after it would
  // reveal a late extra event.
  ASSERT_TRUE(log.WaitFor("state closed"));
  test::PumpFor(50);
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", "socks-error 20016 request rejected or failed",
                                                  "connected 20016", "state closed"}));
}

TEST_F(SocksNegotiation, ReadNotificationWithAnError) {
  ConnectThrough(s, proxy, "5");
  ASSERT_TRUE(proxy.Accept());
  ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
  // Posts a read notification by hand with error 10053, connection aborted, in its error half. The
  // proxy neither replies nor closes, so the code in the events can come from this message alone.
  PostMessageA(s.Handle(), WM_ASYNCSELECT, WPARAM(s.HSocket()), WSAMAKESELECTREPLY(FD_READ, 10053));
  ASSERT_TRUE(log.WaitFor("closed 10053"));
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", "socks-error 10053 data receive error",
                                                  "connected 10053", "state closed", "closed 10053"}));
}

TEST_F(SocksNegotiation, MethodReplyWhileLevel4IsALogicError) {
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  proxy.Take(9);
  // Set after the SOCKS 4 request was taken, so that the next reply is handled as a method reply
  // although level 4 has no such step.
  s.ForcePhase(socksNegociateMethods);
  proxy.Reply(Bytes({5, 0}));
  ASSERT_TRUE(log.WaitFor("closed 20001"));
  EXPECT_TRUE(log.Has("socks-error 20001 TWSocket logic error"));
}

TEST_F(SocksNegotiation, UnknownPhaseIsAnInternalError) {
  ConnectThrough(s, proxy, "4");
  ASSERT_TRUE(proxy.Accept());
  proxy.Take(9);
  // A value the layer has no step for; the reply that arrives in this phase must end the session
  // rather than be ignored.
  s.ForcePhase(TSocksState(9));
  proxy.Reply(Bytes({0, 90}));
  ASSERT_TRUE(log.WaitFor("closed 20013"));
  EXPECT_TRUE(log.Has("socks-error 20013 internal error"));
  EXPECT_TRUE(log.Has("connected 20013"));
}

TEST_F(SocksNegotiation, ProxyClosesWhileTheVerdictIsAwaited) {
  ToVerdict();
  proxy.CloseConn();
  ASSERT_TRUE(log.WaitFor("closed 0"));
  // When the proxy closes, the closed event comes before the change of state, so the state needs a
  // wait of its own.
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsClosed; }));
  // The open authentication is reported as failed, but there is neither an error event nor a
  // connected event. The last two entries stand in the reverse order of a failure found by the
  // client itself.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"socks-connected 0", "auth start", "auth failure", "closed 0", "state closed"}));
}

// A proxy that refuses by closing: the application sees the close, and no
// OnSessionConnected.
TEST_F(SocksNegotiation, ProxyClosesWithoutAReply) {
  ToSocks5ConnectReply();
  proxy.CloseConn();
  ASSERT_TRUE(log.WaitFor("closed 0"));
  EXPECT_FALSE(log.Has("connected 0"));
  // A close by the proxy clears the proxy settings too, just like a close by the client.
  EXPECT_EQ(s.SocksServer(), "");
}

// ---------------------------------------------------------------- client-side resolution (SOCKS 4)

class HostsFile {
 public:
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's file.
  explicit HostsFile(const std::string& content) {
    FPath = ::testing::TempDir() + "socks_hosts_" + std::to_string(::getpid());
    // The stream is a temporary, so the content is written and the file closed by the end of this
    // statement, before the path is handed on.
    std::ofstream(FPath) << content;
    winsock_settings::SetHostsFile(FPath);
  }
  // The setting belongs to no single socket and would outlive the test. It is changed first, so
  // that it does not name a file already deleted.
  ~HostsFile() {
    winsock_settings::SetHostsFile("");
    std::remove(FPath.c_str());
  }

 private:
  std::string FPath;
};

TEST_F(SocksNegotiation, Socks4ResolvesTheDestinationOnTheClient) {
  HostsFile hosts("10.1.2.3 dest.test\n");
  ConnectThrough(s, proxy, "4", "dest.test");
  ASSERT_TRUE(proxy.Accept());
  // The four address bytes come from the hosts entry, and the name itself is not sent: the message
  // has the same 9 bytes as for a numeric address.
  EXPECT_EQ(proxy.Take(9), Bytes({4, 1, 0, 110, 10, 1, 2, 3, 0}));
}

TEST_F(SocksNegotiation, Socks4DestinationThatCannotBeResolved) {
  HostsFile hosts("10.1.2.3 dest.test\n");
  ConnectThrough(s, proxy, "4", "nowhere.test");
  // The proxy connection is made before the destination name is resolved, so it succeeds even for
  // a name that cannot be found.
  ASSERT_TRUE(proxy.Accept());
  ASSERT_TRUE(log.WaitFor("closed 20017"));
  // Unlike a refusal by the proxy, this failure brings no connected event between the error and
  // the close.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{
                "socks-connected 0",
                "socks-error 20017 ESocketException WSocketResolveHost: Cannot convert host address 'nowhere.test'",
                "state closed", "closed 20017"}));
  ASSERT_TRUE(proxy.WaitPeerClosed());
  EXPECT_EQ(proxy.Received(), "");
}

// ---------------------------------------------------------------- requests that cannot be built

struct LengthCase {
  const char* name;
  const char* level;
  // Whether user and password are offered. The credentials are set on the socket in either case.
  bool auth;
  std::string user;
  std::string password;
  std::string host;
  const char* refusal;  // nullptr: accepted
  // For SOCKS 4 and 4A this is the whole request, for SOCKS 5 just the three bytes of the method
  // offer.
  size_t firstMessage;  // size of the first message when accepted
};

TEST(SocksRequestLimits, RefusedBeforeAnythingIsSent) {
  // 14 + 4 = 18 characters.
  const std::string host18 = std::string(14, 'h') + ".com";
  // The rows sit on both sides of a 128-byte message. SOCKS 4: 8 + 119 + 1 = 128. SOCKS 4A: 8 +
  // 100 + 1 + 18 + 1 = 128. SOCKS 5 connect: 5 + 121 + 2 = 128. Credentials: 3 + 60 + 65 = 128.
  // One more character is refused. The user code with a 0 byte needs its explicit length of 3, and
  // it is refused because a 0 ends that field in a SOCKS 4 request.
  const LengthCase cases[] = {
      {"socks4 user 119", "4", false, std::string(119, 'u'), "", "10.0.0.1", nullptr, 128},
      {"socks4 user 120", "4", false, std::string(120, 'u'), "", "10.0.0.1", "request too long", 0},
      {"socks4 user with 0 byte", "4", false, std::string("a\0b", 3), "", "10.0.0.1", "invalid character in request",
       0},
      {"socks4a user+host 118", "4A", false, std::string(100, 'u'), "", host18, nullptr, 128},
      {"socks4a user+host 119", "4A", false, std::string(101, 'u'), "", host18, "request too long", 0},
      {"socks5 host 121", "5", false, "", "", std::string(117, 'h') + ".com", nullptr, 3},
      {"socks5 host 122", "5", false, "", "", std::string(118, 'h') + ".com", "request too long", 0},
      {"socks5 user+password 125", "5", true, std::string(60, 'u'), std::string(65, 'p'), "10.0.0.1", nullptr, 3},
      {"socks5 user+password 126", "5", true, std::string(60, 'u'), std::string(66, 'p'), "10.0.0.1",
       "request too long", 0},
      // Credentials that are not offered are not checked.
      {"socks5 long credentials unused", "5", false, std::string(200, 'u'), std::string(200, 'p'), "10.0.0.1", nullptr,
       3},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy;
    TSocksProbe s(nullptr);
    EventLog log;
    log.Attach(s);
    s.SetSocksUsercode(c.user);
    s.SetSocksPassword(c.password);
    if (c.auth) s.SetSocksAuthentication(socksAuthenticateUsercode);
    ConnectThrough(s, proxy, c.level, c.host);
    // Refused rows get this far too: the check runs once the proxy is connected, but before the
    // first byte is sent.
    ASSERT_TRUE(proxy.Accept());
    if (c.refusal == nullptr) {
      EXPECT_EQ(proxy.Take(c.firstMessage).size(), c.firstMessage);
      // Gives surplus bytes time to arrive before Collect picks them up.
      test::PumpFor(20);
      proxy.Collect();
      EXPECT_EQ(proxy.Received(), "");
      EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0"}));
      s.Close();
      continue;
    }
    // For SOCKS 5 this covers messages that would be built later: a host or password that is too
    // long stops the session before the method offer.
    ASSERT_TRUE(log.WaitFor("closed 20014"));
    EXPECT_EQ(log.events, (std::vector<std::string>{"socks-connected 0", std::string("socks-error 20014 ") + c.refusal,
                                                    "connected 20014", "state closed", "closed 20014"}));
    ASSERT_TRUE(proxy.WaitPeerClosed());
    EXPECT_EQ(proxy.Received(), "");
  }
}

TEST(SocksRequestLimits, LargestRequestsGoOutWhole) {
  {
    ScriptedProxy proxy;
    TSocksProbe s(nullptr);
    const std::string host = std::string(117, 'h') + ".com";
    ConnectThrough(s, proxy, "5", host);
    ASSERT_TRUE(proxy.Accept());
    ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
    proxy.Reply(Bytes({5, 0}));
    // The length byte 121 counts the name alone; the full message has 5 + 121 + 2 = 128 bytes and
    // must arrive unshortened.
    EXPECT_EQ(proxy.Take(128), Bytes({5, 1, 0, 3, 121}) + host + Bytes({0, 110}));
    s.Close();
  }
  {
    ScriptedProxy proxy;
    TSocksProbe s(nullptr);
    const std::string user(60, 'u'), password(65, 'p');
    s.SetSocksUsercode(user);
    s.SetSocksPassword(password);
    s.SetSocksAuthentication(socksAuthenticateUsercode);
    ConnectThrough(s, proxy, "5");
    ASSERT_TRUE(proxy.Accept());
    ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 2}));
    proxy.Reply(Bytes({5, 2}));
    // 1 + 1 + 60 + 1 + 65 = 128 bytes, the largest credentials message accepted.
    EXPECT_EQ(proxy.Take(128), Bytes({1, 60}) + user + Bytes({65}) + password);
    s.Close();
  }
}

// A proxy that asks for user/password although it was not offered: the
// credentials are checked when that request would be built.
TEST_F(SocksNegotiation, UnaskedAuthenticationWithCredentialsTooLong) {
  s.SetSocksUsercode(std::string(100, 'u'));
  s.SetSocksPassword(std::string(100, 'p'));
  ConnectThrough(s, proxy, "5");
  ASSERT_TRUE(proxy.Accept());
  // Method 0 is offered, so the two texts of 100 characters pass unchecked at this point.
  ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
  // Now the credentials are needed, and 3 + 100 + 100 = 203 bytes exceed the 128 allowed.
  proxy.Reply(Bytes({5, 2}));
  ASSERT_TRUE(log.WaitFor("closed 20014"));
  EXPECT_TRUE(log.Has("socks-error 20014 request too long"));
  // The check comes before the start of authentication is announced, so the application sees the
  // error without it.
  EXPECT_FALSE(log.Has("auth start"));
  ASSERT_TRUE(proxy.WaitPeerClosed());
  EXPECT_EQ(proxy.Received(), "");
}

}  // namespace
