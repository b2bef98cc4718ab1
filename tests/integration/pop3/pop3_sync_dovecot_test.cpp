// TSyncPop3Cli against the real Dovecot: a session in blocking calls, the
// same work as one high-level request waited for in place, refusals, a
// server that closes under a blocking call, and clients in worker threads
// with their own message loops.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Pop3Peer.h"
#include "Pop3Prot.h"
#include "Pop3Recorder.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

class DovecotSyncPop3 : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POP3_PEER();
    seed = SeedMessages();
    cli.SetHost(Pop3Peer::Host());
    cli.SetPort(Pop3Peer::Port());
    cli.SetPassWord(Pop3Peer::Password());
    cli.SetLineLimit(0);
  }
  std::string OwnBox(const std::string& suffix = "") {
    std::string box = BoxName(suffix);
    FillBoxFromSeed(box);
    cli.SetUserName(box);
    return box;
  }

  std::vector<SeedMessage> seed;
  TSyncPop3Cli cli{nullptr};
  Pop3Recorder rec{cli};
};

TEST_F(DovecotSyncPop3, OpenStatUidlRetrEveryMessageDeleQuit) {
  std::string box = OwnBox();
  EXPECT_EQ(cli.Timeout(), 15);
  ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
  // The completion was delivered before the blocking call returned.
  ASSERT_EQ(rec.done.size(), 1u);
  EXPECT_EQ(rec.done[0].kind, pop3Open);
  EXPECT_EQ(rec.done[0].error, 0);
  EXPECT_EQ(cli.ProtocolState(), pop3Transaction);
  EXPECT_EQ(cli.State(), pop3Ready);

  ASSERT_TRUE(cli.StatSync()) << cli.ErrorMessage();
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
  cli.SetMsgNum(0);
  ASSERT_TRUE(cli.UidlSync()) << cli.ErrorMessage();
  ASSERT_EQ(rec.uidl.size(), seed.size());
  std::string secondUidl = rec.uidl[1].second;

  for (auto& m : seed) {
    cli.SetMsgNum(m.number);
    size_t before = rec.done.size();
    ASSERT_TRUE(cli.RetrSync()) << "message " << m.number << ": " << cli.ErrorMessage();
    EXPECT_EQ(rec.done.size(), before + 1);
    EXPECT_TRUE(SameBytes(m.bytes, rec.message)) << "message " << m.number << " (" << m.tag << ")";
  }

  cli.SetMsgNum(1);
  ASSERT_TRUE(cli.DeleSync()) << cli.ErrorMessage();
  EXPECT_FALSE(cli.RetrSync()) << "a deleted message cannot be retrieved";
  EXPECT_EQ(cli.LastResponse(), "-ERR Message is deleted.");
  ASSERT_TRUE(cli.QuitSync()) << cli.ErrorMessage();
  EXPECT_EQ(cli.LastResponse(), "+OK Logging out, messages deleted.");
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000));
  EXPECT_EQ(StoredMessageCount(BoxMaildir(box)), seed.size() - 1);

  // The same component logs in again and sees the deletion.
  ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
  ASSERT_TRUE(cli.StatSync());
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size() - 1));
  cli.SetMsgNum(1);
  ASSERT_TRUE(cli.UidlSync());
  EXPECT_EQ(cli.MsgUidl(), secondUidl);
  EXPECT_TRUE(rec.PasswordNeverShown(Pop3Peer::Password()));
}

// The blocking session above as one high-level request: connect, login,
// STAT, RETR, UIDL and QUIT, waited for in place; one completion.
TEST_F(DovecotSyncPop3, OneHighLevelRequestWaitedFor) {
  OwnBox();
  const SeedMessage& m = SeedByTag(seed, "nul");
  cli.SetMsgNum(m.number);
  cli.HighLevelAsync(pop3Custom,
                     {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctStat, pop3FctUidl, pop3FctRetr, pop3FctQuit});
  ASSERT_TRUE(cli.WaitUntilReady()) << cli.ErrorMessage();
  PumpFor(20);
  ASSERT_EQ(rec.done.size(), 1u) << "one completion for the whole sequence";
  EXPECT_EQ(rec.done[0].kind, pop3Custom);
  EXPECT_EQ(rec.done[0].error, 0);
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
  EXPECT_TRUE(SameBytes(m.bytes, rec.message));
  // UIDL ran after RETR with the same MsgNum: a single reply.
  EXPECT_EQ(cli.MsgNum(), m.number);
  EXPECT_FALSE(cli.MsgUidl().empty());
  EXPECT_EQ(cli.LastResponse(), "+OK Logging out.");
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
}

// LIST with MsgNum 0 runs before RETR and leaves the last listed number, so
// RETR retrieves the last message.
TEST_F(DovecotSyncPop3, HighLevelListThenRetrTakesTheLastMessage) {
  OwnBox();
  cli.SetMsgNum(0);
  cli.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctList, pop3FctRetr, pop3FctQuit});
  ASSERT_TRUE(cli.WaitUntilReady()) << cli.ErrorMessage();
  EXPECT_EQ(rec.list.size(), seed.size());
  EXPECT_TRUE(SameBytes(seed.back().bytes, rec.message));
}

// DELE runs before RETR in a sequence: Dovecot then refuses RETR, the
// failure skips to the requested QUIT, and QUIT commits the deletion.
TEST_F(DovecotSyncPop3, HighLevelDeleAndRetrOfOneMessage) {
  std::string box = OwnBox();
  cli.SetMsgNum(2);
  cli.HighLevelAsync(pop3Custom,
                     {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctRetr, pop3FctDele, pop3FctStat, pop3FctQuit});
  EXPECT_FALSE(cli.WaitUntilReady());
  PumpFor(20);
  ASSERT_EQ(rec.done.size(), 1u);
  EXPECT_EQ(rec.done[0].error, 500);
  EXPECT_EQ(cli.ErrorMessage(), "-ERR Message is deleted.");
  EXPECT_EQ(cli.LastResponse(), "+OK Logging out, messages deleted.") << "QUIT ran after the failure";
  EXPECT_EQ(rec.messageBegins, 0);
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000));
  EXPECT_EQ(StoredMessageCount(BoxMaildir(box)), seed.size() - 1);
}

TEST_F(DovecotSyncPop3, WrongPassword) {
  cli.SetUserName(Pop3Peer::User());
  cli.SetPassWord("wrong-" + Pop3Peer::Password());
  EXPECT_FALSE(cli.OpenSync());
  EXPECT_EQ(rec.done.back().kind, pop3Open);
  EXPECT_EQ(rec.done.back().error, 500);
  EXPECT_EQ(cli.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  EXPECT_EQ(cli.ProtocolState(), pop3WaitingPass);
  EXPECT_EQ(cli.State(), pop3Ready);
  EXPECT_TRUE(rec.PasswordNeverShown("wrong-" + Pop3Peer::Password()));

  // With QUIT among the steps, the failure still logs out.
  TSyncPop3Cli q(nullptr);
  Pop3Recorder qrec(q);
  q.SetHost(Pop3Peer::Host());
  q.SetPort(Pop3Peer::Port());
  q.SetUserName(Pop3Peer::User());
  q.SetPassWord("wrong-" + Pop3Peer::Password());
  q.HighLevelAsync(pop3Custom, {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctStat, pop3FctQuit});
  EXPECT_FALSE(q.WaitUntilReady());
  EXPECT_EQ(q.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  EXPECT_EQ(q.LastResponse(), "+OK Logging out");  // not logged in: no "messages deleted"
  EXPECT_EQ(q.MsgCount(), 0) << "STAT was skipped";
}

// A refusal by the client itself sends nothing: the session stays in step.
TEST_F(DovecotSyncPop3, UserSyncWhileLoggedInIsRefusedLocally) {
  cli.SetUserName(Pop3Peer::User());
  ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
  EXPECT_FALSE(cli.UserSync());
  EXPECT_EQ(cli.ErrorMessage(), "-ERR USER command invalid now");
  ASSERT_TRUE(cli.NoopSync());
  EXPECT_EQ(cli.LastResponse(), "+OK");
}

// Dovecot ends a connection after too many bad commands before login: the
// blocking calls see the close, report it, and a new connection works.
TEST_F(DovecotSyncPop3, ServerClosesUnderBlockingCalls) {
  cli.SetUserName(Pop3Peer::User());
  ASSERT_TRUE(cli.ConnectSync()) << cli.ErrorMessage();
  ASSERT_TRUE(cli.UserSync()) << cli.ErrorMessage();
  for (int i = 0; i < 10 && cli.ProtocolState() != pop3Disconnected; ++i) EXPECT_FALSE(cli.RPopSync());
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000)) << "Dovecot did not close: " << cli.LastResponse();
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
  EXPECT_EQ(cli.State(), pop3Ready);
  EXPECT_FALSE(cli.StatSync());
  EXPECT_FALSE(cli.NoopSync());
  ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
  ASSERT_TRUE(cli.StatSync());
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
}

// A peer that accepts but never greets (Dante's port waits for a SOCKS
// request): the blocking connect times out, aborts, and the component is
// ready for a real server at once.
TEST_F(DovecotSyncPop3, ConnectSyncTimesOutOnAPeerThatNeverGreets) {
  cli.SetUserName(Pop3Peer::User());
  cli.SetPort(Env("BRELVIK_DANTE_PORT"));
  cli.SetTimeout(1);
  EXPECT_FALSE(cli.ConnectSync());
  EXPECT_EQ(cli.ErrorMessage(), "426 Timeout");
  EXPECT_EQ(cli.State(), pop3Ready);
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
  cli.SetPort(Pop3Peer::Port());
  ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
  ASSERT_TRUE(cli.StatSync());
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
}

// Blocking clients in two worker threads at once, each created in its
// thread and waiting with MultiThreaded (its own message dispatch).
TEST_F(DovecotSyncPop3, MultiThreadedClientsInWorkerThreads) {
  std::string boxes[2] = {BoxName("-0"), BoxName("-1")};
  for (auto& b : boxes) FillBoxFromSeed(b);
  std::string failures[2];
  std::atomic<int> retrieved[2] = {0, 0};
  auto work = [&](int k) {
    TSyncPop3Cli c(nullptr);
    c.SetMultiThreaded(true);
    c.SetLineLimit(0);
    c.SetHost(Pop3Peer::Host());
    c.SetPort(Pop3Peer::Port());
    c.SetUserName(boxes[k]);
    c.SetPassWord(Pop3Peer::Password());
    std::string text;
    c.OnMessageLine = [&](TObject*) { text += c.LastResponse() + "\n"; };
    if (!c.OpenSync()) {
      failures[k] = "OpenSync: " + c.ErrorMessage();
      return;
    }
    for (auto& m : seed) {
      c.SetMsgNum(m.number);
      text.clear();
      if (!c.RetrSync()) {
        failures[k] = "RetrSync " + std::to_string(m.number) + ": " + c.ErrorMessage();
        return;
      }
      if (text != m.bytes) {
        failures[k] = "message " + std::to_string(m.number) + " differs";
        return;
      }
      ++retrieved[k];
    }
    if (!c.QuitSync()) failures[k] = "QuitSync: " + c.ErrorMessage();
  };
  std::thread t0(work, 0), t1(work, 1);
  t0.join();
  t1.join();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(failures[k], "") << "thread " << k;
    EXPECT_EQ(retrieved[k], int(seed.size())) << "thread " << k;
  }
}

}  // namespace
