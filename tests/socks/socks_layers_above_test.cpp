// What the layers above SOCKS see: line mode switched on before Connect or in
// OnSessionConnected, at every level, must get the bytes after the proxy's
// final reply and nothing of the negotiation, including bytes that arrive in
// the same read as that reply; a handler that reads or closes inside
// OnSessionConnected gets the bytes in order and leaves none behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socks_test_support.h"

using namespace brelvik;
using namespace brelvik::socks_test;

namespace {

const std::string kSocks5Request10001 = Bytes({5, 1, 0, 3, 8}) + "10.0.0.1" + Bytes({0, 110});
const std::string kSocks5SuccessType1 = Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0x1F, 0x90});

enum class Level { k4, k4A, k5, k5Auth };

const char* LevelName(Level l) {
  switch (l) {
    case Level::k4: return "socks4";
    case Level::k4A: return "socks4A";
    case Level::k5: return "socks5";
    case Level::k5Auth: return "socks5_auth";
  }
  return "?";
}

// The whole component chain, as applications use it.
class TLayeredProbe : public TSocksWSocket {
 public:
  using TSocksWSocket::TSocksWSocket;
  int32_t PendingCount() const { return FSocksPendingCount; }
};

// Connects s through the proxy at the given level and plays the proxy's part
// up to its final reply, which goes out in one write with Behind after it.
// Returns false (with a failure recorded) if the component's requests are
// not the expected ones.
void NegotiateThrough(TLayeredProbe& s, ScriptedProxy& proxy, Level level, const std::string& Behind) {
  s.SetAddr("10.0.0.1");
  s.SetPort("110");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(proxy.PortText());
  s.SetSocksLevel(level == Level::k4 ? "4" : level == Level::k4A ? "4A" : "5");
  if (level == Level::k5Auth) {
    s.SetSocksAuthentication(socksAuthenticateUsercode);
    s.SetSocksUsercode("user");
    s.SetSocksPassword("secret");
  }
  s.Connect();
  ASSERT_TRUE(proxy.Accept());
  switch (level) {
    case Level::k4:
      ASSERT_EQ(proxy.Take(9), Bytes({4, 1, 0, 110, 10, 0, 0, 1, 0}));
      proxy.Reply(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + Behind);
      return;
    case Level::k4A:
      ASSERT_EQ(proxy.Take(18), Bytes({4, 1, 0, 110, 0, 0, 0, 1, 0}) + "10.0.0.1" + Bytes({0}));
      proxy.Reply(Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + Behind);
      return;
    case Level::k5:
      ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 0}));
      proxy.Reply(Bytes({5, 0}));
      break;
    case Level::k5Auth:
      ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 2}));
      proxy.Reply(Bytes({5, 2}));
      ASSERT_EQ(proxy.Take(13), Bytes({1, 4}) + "user" + Bytes({6}) + "secret");
      proxy.Reply(Bytes({1, 0}));
      break;
  }
  ASSERT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
  proxy.Reply(kSocks5SuccessType1 + Behind);
}

// ---------------------------------------------------------------- line mode

enum class LineModeFrom { BeforeConnect, SessionConnected };

struct LineCase {
  Level level;
  LineModeFrom from;
  bool sameRead;  // the first lines come in the same write as the final reply
};

std::string LineCaseName(const ::testing::TestParamInfo<LineCase>& info) {
  return std::string(LevelName(info.param.level)) +
         (info.param.from == LineModeFrom::BeforeConnect ? "_LineModeBeforeConnect" : "_LineModeOnConnected") +
         (info.param.sameRead ? "_LinesWithTheReply" : "_LinesAfterTheReply");
}

class SocksLineMode : public ::testing::TestWithParam<LineCase> {};

TEST_P(SocksLineMode, LinesAreExactlyWhatFollowsTheFinalReply) {
  const LineCase c = GetParam();
  ScriptedProxy proxy;
  TLayeredProbe s(nullptr);
  std::vector<std::string> events;
  s.OnSocksError = [&](TObject*, int32_t e, const std::string& m) {
    events.push_back("socks-error " + std::to_string(e) + " " + m);
  };
  s.OnSessionConnected = [&](TObject*, uint16_t e) {
    events.push_back("connected " + std::to_string(e));
    if (c.from == LineModeFrom::SessionConnected) s.SetLineMode(true);
  };
  s.OnDataAvailable = [&](TObject*, uint16_t) {
    const std::string got = s.ReceiveStr();
    if (!got.empty()) events.push_back("line " + got);
  };
  if (c.from == LineModeFrom::BeforeConnect) s.SetLineMode(true);

  const std::string first = "+OK greeting\r\nsecond";
  NegotiateThrough(s, proxy, c.level, c.sameRead ? first : "");
  if (HasFatalFailure()) return;
  if (!c.sameRead) {
    ASSERT_TRUE(test::PumpUntil([&] { return !events.empty(); })) << "no outcome of the negotiation";
    proxy.Reply(first);
  }
  ASSERT_TRUE(test::PumpUntil([&] { return events.size() >= 2; }, 3000)) << "stalled; events: " << events.size();
  proxy.Reply(" line\r\nthird\r\n");
  ASSERT_TRUE(test::PumpUntil([&] { return events.size() >= 4; }, 3000));
  EXPECT_EQ(events, (std::vector<std::string>{"connected 0", "line +OK greeting\r\n", "line second line\r\n",
                                              "line third\r\n"}));
  EXPECT_EQ(s.State(), wsConnected);
  s.Close();
}

std::vector<LineCase> LineCases() {
  std::vector<LineCase> v;
  for (Level l : {Level::k4, Level::k4A, Level::k5, Level::k5Auth})
    for (LineModeFrom f : {LineModeFrom::BeforeConnect, LineModeFrom::SessionConnected})
      for (bool same : {true, false}) v.push_back({l, f, same});
  return v;
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, SocksLineMode, ::testing::ValuesIn(LineCases()), LineCaseName);

// A line limit smaller than what came with the reply: the held bytes are
// still handed out in full, in pieces, without waiting for more network data.
TEST(SocksLineModeLimit, BytesWithTheReplyBeyondTheLineLimit) {
  ScriptedProxy proxy;
  TLayeredProbe s(nullptr);
  std::string got;
  int tooLong = 0;
  s.SetLineMode(true);
  s.SetLineLimit(8);
  s.OnLineTooLong = [&](TObject*) { ++tooLong; };
  s.OnDataAvailable = [&](TObject*, uint16_t) { got += s.ReceiveStr(); };
  const std::string behind = "0123456789abcdefghij\r\n";
  NegotiateThrough(s, proxy, Level::k5, behind);
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() >= behind.size(); }, 3000)) << "got " << got.size();
  EXPECT_EQ(got, behind);
  EXPECT_GT(tooLong, 0);
  EXPECT_EQ(s.PendingCount(), 0);
}

// ---------------------------------------------------------------- raw handlers in OnSessionConnected

// More came with the reply than the layer collects in one read: a handler
// that reads inside OnSessionConnected gets the collected bytes before those
// still in Winsock.
TEST(SocksHandOver, ReadingInsideOnSessionConnectedKeepsTheOrder) {
  ScriptedProxy proxy;
  TLayeredProbe s(nullptr);
  std::string got;
  s.OnSessionConnected = [&](TObject*, uint16_t) { got += s.ReceiveStr(); };
  s.OnDataAvailable = [&](TObject*, uint16_t) { got += s.ReceiveStr(); };
  std::string behind;
  for (int i = 0; i < 300; ++i) behind.push_back(char('a' + i % 26));
  NegotiateThrough(s, proxy, Level::k5, behind);
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() >= behind.size(); }, 3000)) << "got " << got.size();
  EXPECT_EQ(got, behind);
}

// A handler that closes inside OnSessionConnected: the bytes that came with
// the reply go with the connection; nothing is offered on the closed socket
// and nothing is left for the next connection.
TEST(SocksHandOver, CloseInsideOnSessionConnectedLeavesNothingBehind) {
  ScriptedProxy proxy;
  TLayeredProbe s(nullptr);
  int dataEvents = 0;
  bool connected = false;
  s.OnSessionConnected = [&](TObject*, uint16_t) {
    connected = true;
    s.Close();
  };
  s.OnDataAvailable = [&](TObject*, uint16_t) { ++dataEvents; };
  NegotiateThrough(s, proxy, Level::k5, "stale");
  ASSERT_TRUE(test::PumpUntil([&] { return connected; }, 3000));
  test::PumpFor(30);
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(dataEvents, 0);
  EXPECT_EQ(s.PendingCount(), 0);

  // The next connection, direct this time, starts with its own bytes.
  test::LoopbackListener direct;
  std::string next;
  s.OnSessionConnected = nullptr;
  s.OnDataAvailable = [&](TObject*, uint16_t) { next += s.ReceiveStr(); };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(direct.port));
  s.Connect();
  int peer = direct.AcceptOne();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsConnected; }));
  ASSERT_EQ(::send(peer, "fresh", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(test::PumpUntil([&] { return next.size() >= 5; }, 3000));
  EXPECT_EQ(next, "fresh");
  ::close(peer);
}

}  // namespace
