// No copy of the SOCKS password outlives its sending: not in the send links a
// socket keeps, nor in the memory it frees. Its own executable, because it
// replaces the array allocation functions (the send links' storage;
// FreedBlockWatchArrays.cpp) to look at every block as it is freed.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "FreedBlockWatch.h"
#include "socks_test_support.h"

using namespace brelvik;
using namespace brelvik::socks_test;

namespace {

// The password the tests use; nothing else in the process holds it in an
// array allocation.
const std::string kSecret = "pw-7Qx!secret-marker";

// Sees every send link the socket holds, queued or kept for reuse.
class TLinkProbe : public TSocksWSocket {
 public:
  using TSocksWSocket::TSocksWSocket;
  // True when any send link's storage (read or not) holds the bytes.
  bool LinksHold(const std::string& bytes) {
    for (auto& link : FSendQueue)
      if (LinkHolds(*link, bytes)) return true;
    for (auto& link : FSpareLinks)
      if (LinkHolds(*link, bytes)) return true;
    return false;
  }
  size_t LinkCount() const { return FSendQueue.size() + FSpareLinks.size(); }

 private:
  // The storage starts ReadPos bytes before the unread ones; an empty link
  // shows it after one byte is written at its start (and taken back), which
  // overwrites its first byte: look for bytes that do not start a link.
  static bool LinkHolds(TBuffer& link, const std::string& bytes) {
    const bool empty = link.WritePos() == link.ReadPos();
    if (empty && link.Write("", 1) != 1) return false;
    int32_t len = 0;
    auto* base = static_cast<const uint8_t*>(link.Peek(len)) - link.ReadPos();
    const bool found = memmem(base, size_t(link.Capacity()), bytes.data(), bytes.size()) != nullptr;
    if (empty) link.Remove(1);
    return found;
  }
};

const std::string kSocks5Request10001 = Bytes({5, 1, 0, 3, 8}) + "10.0.0.1" + Bytes({0, 110});

// SOCKS 5 with user/password up to the verdict; the proxy has the request.
void ToVerdict(TLinkProbe& s, ScriptedProxy& proxy) {
  s.SetSocksAuthentication(socksAuthenticateUsercode);
  s.SetSocksUsercode("user");
  s.SetSocksPassword(kSecret);
  s.SetAddr("10.0.0.1");
  s.SetPort("110");
  s.SetSocksServer("127.0.0.1");
  s.SetSocksPort(proxy.PortText());
  s.Connect();
  ASSERT_TRUE(proxy.Accept());
  ASSERT_EQ(proxy.Take(3), Bytes({5, 1, 2}));
  proxy.Reply(Bytes({5, 2}));
  ASSERT_EQ(proxy.Take(3 + 4 + kSecret.size()), Bytes({1, 4}) + "user" + Bytes({uint8_t(kSecret.size())}) + kSecret);
}

enum class Outcome { Accepted, Refused, ClosedBeforeTheVerdict };

struct OutcomeCase {
  const char* name;
  Outcome outcome;
};

class SocksCredentials : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SocksCredentials, NoCopyOfThePasswordOutlivesItsSending) {
  test::FreedBlockWatch watch(kSecret);
  ScriptedProxy proxy;
  auto s = std::make_unique<TLinkProbe>(nullptr);
  bool connected = false;
  bool closed = false;
  s->OnSessionConnected = [&](TObject*, uint16_t e) { connected = e == 0; };
  s->OnSessionClosed = [&](TObject*, uint16_t) { closed = true; };
  ToVerdict(*s, proxy);
  if (HasFatalFailure()) return;
  // Sent, so already gone from the links.
  EXPECT_GT(s->LinkCount(), 0u);
  EXPECT_FALSE(s->LinksHold(kSecret)) << "the sent request is still in a send link";

  switch (GetParam().outcome) {
    case Outcome::Accepted:
      proxy.Reply(Bytes({1, 0}));
      ASSERT_EQ(proxy.Take(kSocks5Request10001.size()), kSocks5Request10001);
      proxy.Reply(Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}));
      ASSERT_TRUE(test::PumpUntil([&] { return connected; }));
      s->SendStr("after\r\n");
      break;
    case Outcome::Refused:
      proxy.Reply(Bytes({1, 1}));
      ASSERT_TRUE(test::PumpUntil([&] { return closed; }));
      break;
    case Outcome::ClosedBeforeTheVerdict: s->Close(); break;
  }
  test::PumpFor(20);
  EXPECT_FALSE(s->LinksHold(kSecret));
  // A later connection reuses or drops the links; destruction frees them.
  if (s->State() == wsClosed) {
    s->SetAddr("127.0.0.1");
    s->SetPort(proxy.PortText());
    s->Connect();
  }
  s.reset();
  EXPECT_EQ(watch.Hits(), 0) << "freed memory still held the password";
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, SocksCredentials,
                         ::testing::Values(OutcomeCase{"Accepted", Outcome::Accepted},
                                           OutcomeCase{"Refused", Outcome::Refused},
                                           OutcomeCase{"ClosedBeforeTheVerdict", Outcome::ClosedBeforeTheVerdict}),
                         [](const ::testing::TestParamInfo<OutcomeCase>& i) { return std::string(i.param.name); });

// Secret bytes still queued when the connection closes (a peer that does not
// read) are overwritten before their links are freed.
TEST(SendSecret, QueuedSecretsAreWipedWhenTheConnectionCloses) {
  test::FreedBlockWatch watch(kSecret);
  test::LoopbackListener listener;
  auto s = std::make_unique<TLinkProbe>(nullptr);
  const int peer = test::ConnectToListener(*s, listener);
  ASSERT_GE(peer, 0);
  std::string payload;
  while (payload.size() < (8u << 20)) payload += kSecret;
  s->SendSecret(payload.data(), int32_t(payload.size()));
  test::PumpFor(20);
  ASSERT_TRUE(s->LinksHold(kSecret)) << "the peer reads nothing, so some are still queued";
  s->Close();
  EXPECT_FALSE(s->LinksHold(kSecret));
  s.reset();
  ::close(peer);
  EXPECT_EQ(watch.Hits(), 0);
}

// Plain sends are not wiped (streaming pays nothing for it); secret ones
// that follow them on the same link are, and both reach the peer in order.
TEST(SendSecret, OnlySecretsAreWiped) {
  test::LoopbackListener listener;
  TLinkProbe s(nullptr);
  const int peer = test::ConnectToListener(s, listener);
  ASSERT_GE(peer, 0);
  // Through the queue: a plain Send with nothing queued leaves from the
  // caller's buffer and never reaches a link.
  s.PutStringInSendBuffer("plain-bytes,");
  s.SendStr("");
  test::PumpFor(20);
  EXPECT_TRUE(s.LinksHold("lain-bytes,"));
  s.SendSecret("hidden-bytes", 12);
  test::PumpFor(20);
  EXPECT_FALSE(s.LinksHold("hidden-bytes"));
  std::string got;
  char buf[64];
  for (int i = 0; i < 100 && got.size() < 24; ++i) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, size_t(n));
    else test::PumpFor(5);
  }
  EXPECT_EQ(got, "plain-bytes,hidden-bytes");
  ::close(peer);
}

}  // namespace
