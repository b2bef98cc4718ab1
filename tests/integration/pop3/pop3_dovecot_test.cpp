// TPop3Cli against a real Dovecot (scripts/peers/dovecot.sh) in the private
// namespace: logins, listings, retrieval of awkward messages byte for byte
// against the stored files, deletion and its commit, and the commands the
// server does not know. Every test that changes a mailbox has one of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "Pop3Peer.h"
#include "Pop3Prot.h"
#include "Pop3Recorder.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

class DovecotPop3 : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POP3_PEER();
    seed = SeedMessages();
    ASSERT_GE(seed.size(), 6u);
  }
  // A fresh copy of the seed under an account of this test's own.
  std::string OwnBox() {
    std::string box = BoxName();
    FillBoxFromSeed(box);
    return box;
  }

  std::vector<SeedMessage> seed;
  TPop3Cli cli{nullptr};
  Pop3Recorder rec{cli};
};

TEST_F(DovecotPop3, UserPassStatQuit) {
  cli.SetHost(Pop3Peer::Host());
  cli.SetPort(Pop3Peer::Port());
  cli.SetUserName("  " + Pop3Peer::User() + " ");  // sent trimmed
  cli.SetPassWord(Pop3Peer::Password());
  ASSERT_EQ(rec.Run([&] { cli.Connect(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3Connect);
  EXPECT_EQ(cli.ProtocolState(), pop3WaitingUser);
  EXPECT_EQ(cli.LastResponse().rfind("+OK Dovecot", 0), 0u) << cli.LastResponse();

  ASSERT_EQ(rec.Run([&] { cli.User(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.ProtocolState(), pop3WaitingPass);
  ASSERT_EQ(rec.Run([&] { cli.Pass(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3Pass);
  EXPECT_EQ(cli.ProtocolState(), pop3Transaction);
  EXPECT_EQ(cli.LastResponse(), "+OK Logged in.");

  ASSERT_EQ(rec.Run([&] { cli.Stat(); }), 0) << cli.LastResponse();
  int32_t total = 0;
  for (auto& m : seed) total += m.WireSize();
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
  EXPECT_EQ(cli.MsgSize(), total);

  ASSERT_EQ(rec.Run([&] { cli.Quit(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3Quit);
  EXPECT_EQ(cli.LastResponse(), "+OK Logging out.");
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
  // The server closes after QUIT; the client sees it, and completes nothing twice.
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000)) << "no close after QUIT";
  PumpFor(50);
  EXPECT_EQ(rec.done.size(), 4u + 1u);
  EXPECT_TRUE(rec.PasswordNeverShown(Pop3Peer::Password()));
  // The echo shows what went out, with the password masked.
  bool sawPass = false;
  for (auto& d : rec.display)
    if (d.rfind("> PASS", 0) == 0) sawPass = true;
  EXPECT_TRUE(sawPass);
}

TEST_F(DovecotPop3, ApopLogin) {
  cli.SetHost(Pop3Peer::Host());
  cli.SetPort(Pop3Peer::Port());
  cli.SetUserName(Pop3Peer::User());
  cli.SetPassWord(Pop3Peer::Password());
  ASSERT_EQ(rec.Run([&] { cli.Connect(); }), 0) << cli.LastResponse();
  // Dovecot's stamp carries '+', '/' and '='; the digest must cover it whole.
  ASSERT_NE(cli.LastResponse().find('<'), std::string::npos) << cli.LastResponse();
  ASSERT_EQ(rec.Run([&] { cli.APop(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3APop);
  EXPECT_EQ(cli.ProtocolState(), pop3Transaction);
  ASSERT_EQ(rec.Run([&] { cli.Stat(); }), 0);
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
  EXPECT_TRUE(rec.PasswordNeverShown(Pop3Peer::Password()));
}

TEST_F(DovecotPop3, WrongPasswordIsRefusedAndTheSessionGoesOn) {
  ASSERT_FALSE(rec.Login(Pop3Peer::User(), "wrong-" + Pop3Peer::Password()));
  EXPECT_EQ(rec.done.back().kind, pop3Pass);
  EXPECT_EQ(rec.done.back().error, 500);
  EXPECT_EQ(cli.LastResponse(), "-ERR [AUTH] Authentication failed.");
  EXPECT_EQ(cli.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  EXPECT_EQ(cli.ProtocolState(), pop3WaitingPass);
  EXPECT_EQ(cli.State(), pop3Ready);
  EXPECT_TRUE(rec.PasswordNeverShown("wrong-" + Pop3Peer::Password()));

  // A refusal leaves the protocol state at pop3WaitingPass, where the client
  // itself refuses USER; Dovecot keeps the connection open meanwhile, and
  // QUIT still ends the session cleanly.
  EXPECT_THROW(cli.User(), Pop3Exception);
  EXPECT_EQ(cli.ErrorMessage(), "-ERR USER command invalid now");
  EXPECT_EQ(rec.closes, 0);
  ASSERT_EQ(rec.Run([&] { cli.Quit(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
}

TEST_F(DovecotPop3, UnknownUserAndWrongApopAreRefused) {
  ASSERT_FALSE(rec.Login("nosuchuser", Pop3Peer::Password()));
  EXPECT_EQ(rec.done.back().error, 500);
  EXPECT_EQ(cli.LastResponse(), "-ERR [AUTH] Authentication failed.");

  TPop3Cli apop(nullptr);
  Pop3Recorder arec(apop);
  apop.SetHost(Pop3Peer::Host());
  apop.SetPort(Pop3Peer::Port());
  apop.SetUserName(Pop3Peer::User());
  apop.SetPassWord(Pop3Peer::Password() + "x");
  ASSERT_EQ(arec.Run([&] { apop.Connect(); }), 0);
  EXPECT_EQ(arec.Run([&] { apop.APop(); }), 500);
  EXPECT_EQ(apop.ProtocolState(), pop3WaitingUser);
  EXPECT_EQ(apop.ErrorMessage().rfind("-ERR", 0), 0u) << apop.ErrorMessage();
}

TEST_F(DovecotPop3, ListAndUidlFullAndSingle) {
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));

  cli.SetMsgNum(0);
  ASSERT_EQ(rec.Run([&] { cli.List(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3List);
  ASSERT_EQ(rec.list.size(), seed.size());
  for (size_t i = 0; i < seed.size(); ++i) {
    EXPECT_EQ(rec.list[i].first, seed[i].number);
    EXPECT_EQ(rec.list[i].second, seed[i].WireSize()) << "message " << seed[i].number << " (" << seed[i].tag << ")";
  }
  EXPECT_EQ(cli.MsgNum(), int32_t(seed.size())) << "a full listing leaves the last listed number";
  EXPECT_EQ(cli.LastResponse(), "");

  cli.SetMsgNum(3);
  ASSERT_EQ(rec.Run([&] { cli.List(); }), 0) << cli.LastResponse();
  EXPECT_TRUE(rec.list.empty());
  EXPECT_EQ(cli.MsgNum(), 3);
  EXPECT_EQ(cli.MsgSize(), seed[2].WireSize());

  cli.SetMsgNum(0);
  ASSERT_EQ(rec.Run([&] { cli.Uidl(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3Uidl);
  ASSERT_EQ(rec.uidl.size(), seed.size());
  std::set<std::string> unique;
  for (size_t i = 0; i < rec.uidl.size(); ++i) {
    EXPECT_EQ(rec.uidl[i].first, int32_t(i + 1));
    EXPECT_FALSE(rec.uidl[i].second.empty());
    unique.insert(rec.uidl[i].second);
  }
  EXPECT_EQ(unique.size(), seed.size());

  auto full = rec.uidl;
  cli.SetMsgNum(4);
  ASSERT_EQ(rec.Run([&] { cli.Uidl(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.MsgNum(), 4);
  EXPECT_EQ(cli.MsgUidl(), full[3].second);

  // A number the server does not have.
  cli.SetMsgNum(99);
  EXPECT_EQ(rec.Run([&] { cli.List(); }), 500);
  EXPECT_EQ(cli.LastResponse(), "-ERR There's no message 99.");
  EXPECT_EQ(cli.ProtocolState(), pop3Transaction);
}

// Every stored message comes back byte for byte: dot lines unstuffed, a 0
// byte and 8-bit bytes passed on, lines of 4093 bytes to 100 KiB and of
// 2 MiB whole (with the line limit raised past them).
TEST_F(DovecotPop3, RetrEveryMessageByteExact) {
  cli.SetLineLimit(4 * 1024 * 1024);
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
  for (auto& m : seed) {
    SCOPED_TRACE("message " + std::to_string(m.number) + " (" + m.tag + ")");
    int begins = rec.messageBegins, ends = rec.messageEnds;
    std::string got = rec.Retrieve(m.number);
    EXPECT_EQ(rec.done.back().kind, pop3Retr);
    EXPECT_TRUE(SameBytes(m.bytes, got));
    EXPECT_EQ(rec.messageBegins, begins + 1);
    EXPECT_EQ(rec.messageEnds, ends + 1);
    EXPECT_EQ(cli.LastResponse(), "") << "the terminating dot is cleared";
  }
  // The connection is still in step after the big ones.
  ASSERT_EQ(rec.Run([&] { cli.Noop(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.LastResponse(), "+OK");
  EXPECT_EQ(rec.closes, 0);
}

TEST_F(DovecotPop3, DefaultLineLimitRefusesTheTwoMegabyteLineClearly) {
  const SeedMessage& big = SeedByTag(seed, "twomb");
  ASSERT_EQ(cli.LineLimit(), 1024 * 1024);
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
  int error = 0;
  std::string got = rec.Retrieve(big.number, &error);
  EXPECT_NE(error, 0) << "a line past the limit must fail the request";
  EXPECT_FALSE(cli.ErrorMessage().empty());
  // Nothing cut: whatever was delivered is whole lines of the stored text.
  EXPECT_EQ(big.bytes.compare(0, got.size(), got), 0) << "delivered text is not a prefix of the message";
  EXPECT_LT(got.size(), 1024u * 1024u);
  // The framing is lost, so the connection is dropped...
  ASSERT_TRUE(PumpUntil([&] { return rec.closes >= 1; }, 10000)) << "connection not closed";
  EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
  EXPECT_EQ(cli.State(), pop3Ready);
  // ...and a new session on the same component works.
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
  EXPECT_TRUE(SameBytes(SeedByTag(seed, "dots").bytes, rec.Retrieve(SeedByTag(seed, "dots").number)));
}

TEST_F(DovecotPop3, TopGivesTheHeadersAndTheFirstBodyLines) {
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
  const SeedMessage& dots = SeedByTag(seed, "dots");
  size_t bodyAt = dots.bytes.find("\n\n") + 2;
  auto firstLines = [&](int n) {
    size_t at = bodyAt;
    for (int i = 0; i < n; ++i) at = dots.bytes.find('\n', at) + 1;
    return dots.bytes.substr(0, at);
  };
  for (int lines : {0, 1, 3, 1000}) {
    SCOPED_TRACE("TOP with " + std::to_string(lines) + " lines");
    cli.SetMsgNum(dots.number);
    cli.SetMsgLines(lines);
    rec.message.clear();
    ASSERT_EQ(rec.Run([&] { cli.Top(); }), 0) << cli.LastResponse();
    EXPECT_EQ(rec.done.back().kind, pop3Top);
    EXPECT_TRUE(SameBytes(lines == 1000 ? dots.bytes : firstLines(lines), rec.message));
  }
}

TEST_F(DovecotPop3, DeleThenQuitRemovesTheMessage) {
  std::string box = OwnBox();
  ASSERT_TRUE(rec.Login(box, Pop3Peer::Password()));
  ASSERT_EQ(rec.Run([&] { cli.Uidl(); }), 0);
  std::string secondUidl = rec.uidl.at(1).second;

  cli.SetMsgNum(1);
  ASSERT_EQ(rec.Run([&] { cli.Dele(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3Dele);
  EXPECT_EQ(cli.LastResponse(), "+OK Marked to be deleted.");
  int error = 0;
  rec.Retrieve(1, &error);
  EXPECT_EQ(error, 500);
  EXPECT_EQ(cli.LastResponse(), "-ERR Message is deleted.");
  EXPECT_EQ(rec.messageBegins, 0);
  ASSERT_EQ(rec.Run([&] { cli.Quit(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.LastResponse(), "+OK Logging out, messages deleted.");
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000));
  EXPECT_EQ(StoredMessageCount(BoxMaildir(box)), seed.size() - 1);

  // A new session sees one message less; the old second one comes first.
  ASSERT_TRUE(rec.Login(box, Pop3Peer::Password()));
  ASSERT_EQ(rec.Run([&] { cli.Stat(); }), 0);
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size() - 1));
  cli.SetMsgNum(1);
  ASSERT_EQ(rec.Run([&] { cli.Uidl(); }), 0);
  EXPECT_EQ(cli.MsgUidl(), secondUidl);
  EXPECT_TRUE(SameBytes(seed[1].bytes, rec.Retrieve(1)));
}

TEST_F(DovecotPop3, RsetUndeletesAndAnAbortedSessionDeletesNothing) {
  std::string box = OwnBox();
  ASSERT_TRUE(rec.Login(box, Pop3Peer::Password()));
  for (int n : {1, 2}) {
    cli.SetMsgNum(n);
    ASSERT_EQ(rec.Run([&] { cli.Dele(); }), 0) << cli.LastResponse();
  }
  ASSERT_EQ(rec.Run([&] { cli.RSet(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3RSet);
  EXPECT_TRUE(SameBytes(seed[0].bytes, rec.Retrieve(1)));
  ASSERT_EQ(rec.Run([&] { cli.Stat(); }), 0);
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));

  // DELE, then the connection dropped instead of QUIT: nothing is removed.
  cli.SetMsgNum(3);
  ASSERT_EQ(rec.Run([&] { cli.Dele(); }), 0);
  cli.Abort();
  EXPECT_EQ(cli.State(), pop3Ready);
  EXPECT_EQ(rec.closes, 1);
  ASSERT_TRUE(rec.Login(box, Pop3Peer::Password()));
  ASSERT_EQ(rec.Run([&] { cli.Stat(); }), 0);
  EXPECT_EQ(cli.MsgCount(), int32_t(seed.size()));
  ASSERT_EQ(rec.Run([&] { cli.Quit(); }), 0);
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 2; }, 10000));
  EXPECT_EQ(StoredMessageCount(BoxMaildir(box)), seed.size());
}

TEST_F(DovecotPop3, NoopAndTheCommandsDovecotDoesNotKnow) {
  cli.SetHost(Pop3Peer::Host());
  cli.SetPort(Pop3Peer::Port());
  cli.SetUserName(Pop3Peer::User());
  cli.SetPassWord(Pop3Peer::Password());
  ASSERT_EQ(rec.Run([&] { cli.Connect(); }), 0);
  ASSERT_EQ(rec.Run([&] { cli.User(); }), 0);
  // RPOP goes where PASS would; Dovecot does not have it.
  EXPECT_EQ(rec.Run([&] { cli.RPop(); }), 500);
  EXPECT_EQ(rec.done.back().kind, pop3RPop);
  EXPECT_EQ(cli.LastResponse().rfind("-ERR Unknown command", 0), 0u) << cli.LastResponse();
  EXPECT_EQ(cli.ProtocolState(), pop3WaitingPass);
  EXPECT_TRUE(rec.PasswordNeverShown(Pop3Peer::Password()));
  ASSERT_EQ(rec.Run([&] { cli.Pass(); }), 0) << cli.LastResponse();

  ASSERT_EQ(rec.Run([&] { cli.Noop(); }), 0) << cli.LastResponse();
  EXPECT_EQ(rec.done.back().kind, pop3Noop);
  EXPECT_EQ(cli.LastResponse(), "+OK");

  cli.SetMsgNum(7);
  EXPECT_EQ(rec.Run([&] { cli.Last(); }), 500);
  EXPECT_EQ(rec.done.back().kind, pop3Last);
  EXPECT_EQ(cli.LastResponse(), "-ERR Unknown command: LAST");
  EXPECT_EQ(cli.MsgNum(), 7) << "a refused LAST sets nothing";
  EXPECT_EQ(cli.ProtocolState(), pop3Transaction);
  // ErrorMessage keeps the first failure (RPOP's).
  EXPECT_EQ(cli.ErrorMessage().rfind("-ERR Unknown command", 0), 0u);

  ASSERT_EQ(rec.Run([&] { cli.Noop(); }), 0) << "still in step after the refusals";
}

// Abort in the middle of a retrieval, from the line event itself and from
// outside while the 2 MiB line is arriving: the next session on the same
// component starts clean (nothing of the old stream is taken for its lines).
TEST_F(DovecotPop3, AbortMidMessageThenANewSession) {
  cli.SetLineLimit(0);
  const SeedMessage& big = SeedByTag(seed, "twomb");
  for (bool fromHandler : {true, false}) {
    SCOPED_TRACE(fromHandler ? "Abort from OnMessageLine" : "Abort while the long line arrives");
    ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
    int closesBefore = rec.closes;
    bool headersDone = false;
    cli.OnMessageLine = [&](TObject*) {
      if (cli.LastResponse().empty()) {
        headersDone = true;
        if (fromHandler) cli.Abort();
      }
    };
    std::vector<std::string> after;
    cli.SetMsgNum(big.number);
    cli.Retr();
    ASSERT_TRUE(PumpUntil([&] { return headersDone; }, 10000));
    if (!fromHandler) {
      PumpFor(2);
      cli.Abort();
    }
    EXPECT_EQ(cli.State(), pop3Ready);
    EXPECT_EQ(rec.closes, closesBefore + 1);
    EXPECT_EQ(cli.ProtocolState(), pop3Disconnected);
    PumpFor(20);
    cli.OnMessageLine = [&](TObject*) { rec.message += cli.LastResponse() + "\n"; };
    cli.OnResponse = [&](TObject*, const std::string& l) { after.push_back(l.substr(0, 40)); };
    ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].rfind("+OK Dovecot", 0), 0u) << "greeting of the new session: " << after[0];
    EXPECT_TRUE(SameBytes(SeedByTag(seed, "dots").bytes, rec.Retrieve(SeedByTag(seed, "dots").number)));
    cli.OnResponse = nullptr;
    cli.Abort();
  }
}

// The limit counts the bytes of a line without its CR LF: with 4096 the
// 4093- to 4096-byte lines pass whole and the 10 KiB line fails the request.
TEST_F(DovecotPop3, LineLimitBoundaryOnRealLines) {
  const SeedMessage& longs = SeedByTag(seed, "long");
  cli.SetLineLimit(4096);
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
  int error = 0;
  std::string got = rec.Retrieve(longs.number, &error);
  EXPECT_NE(error, 0);
  size_t tenK = longs.bytes.find(std::string(10 * 1024, 'e'));
  ASSERT_NE(tenK, std::string::npos);
  EXPECT_TRUE(SameBytes(longs.bytes.substr(0, tenK), got)) << "every line up to the 10 KiB one, whole";
  ASSERT_TRUE(PumpUntil([&] { return rec.closes == 1; }, 10000));
}

// A line handler that pumps the thread's messages (as a progress display
// might) re-enters the client's data notification: lines must still come
// once each, in order.
TEST_F(DovecotPop3, LineHandlerThatPumpsMessages) {
  cli.SetLineLimit(0);
  ASSERT_TRUE(rec.Login(Pop3Peer::User(), Pop3Peer::Password()));
  int depth = 0, deepest = 0;
  cli.OnMessageLine = [&](TObject*) {
    rec.message += cli.LastResponse() + "\n";
    ++depth;
    deepest = std::max(deepest, depth);
    Application.ProcessMessages();
    --depth;
  };
  for (auto& m : seed)
    EXPECT_TRUE(SameBytes(m.bytes, rec.Retrieve(m.number))) << "message " << m.number << " (" << m.tag << ")";
  ASSERT_EQ(rec.Run([&] { cli.Noop(); }), 0) << cli.LastResponse();
  EXPECT_EQ(cli.LastResponse(), "+OK");
  RecordProperty("deepest_nesting", deepest);
}

// The road an application takes: every request started from the
// OnRequestDone of the one before, the whole session in one pump.
TEST_F(DovecotPop3, SessionDrivenFromOnRequestDone) {
  cli.SetLineLimit(0);
  cli.SetHost(Pop3Peer::Host());
  cli.SetPort(Pop3Peer::Port());
  cli.SetUserName(Pop3Peer::User());
  cli.SetPassWord(Pop3Peer::Password());
  std::vector<std::string> got;
  std::string current;
  bool finished = false;
  std::string failure;
  cli.OnMessageBegin = [&](TObject*) { current.clear(); };
  cli.OnMessageLine = [&](TObject*) { current += cli.LastResponse() + "\n"; };
  cli.OnMessageEnd = [&](TObject*) { got.push_back(current); };
  cli.OnRequestDone = [&](TObject*, TPop3Request kind, uint16_t error) {
    if (error) {
      failure = "request " + std::to_string(kind) + " failed with " + std::to_string(error) + ": " + cli.LastResponse();
      finished = true;
      return;
    }
    switch (kind) {
      case pop3Connect: cli.User(); break;
      case pop3User: cli.Pass(); break;
      case pop3Pass: cli.Stat(); break;
      case pop3Stat:
      case pop3Retr:
        if (int32_t(got.size()) < cli.MsgCount()) {
          cli.SetMsgNum(int32_t(got.size()) + 1);
          cli.Retr();
        } else {
          cli.Quit();
        }
        break;
      case pop3Quit: finished = true; break;
      default: failure = "unexpected completion " + std::to_string(kind); finished = true;
    }
  };
  cli.Connect();
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 60000)) << "session did not finish";
  ASSERT_EQ(failure, "");
  ASSERT_EQ(got.size(), seed.size());
  for (size_t i = 0; i < seed.size(); ++i) EXPECT_TRUE(SameBytes(seed[i].bytes, got[i])) << "message " << i + 1;
}

// Two clients of one thread, interleaved on one message loop, each on a
// mailbox of its own.
TEST_F(DovecotPop3, TwoClientsOnOneThread) {
  std::string boxA = BoxName("-a"), boxB = BoxName("-b");
  FillBoxFromSeed(boxA);
  FillBoxFromSeed(boxB);
  TPop3Cli other(nullptr);
  Pop3Recorder orec(other);
  ASSERT_TRUE(rec.Login(boxA, Pop3Peer::Password()));
  ASSERT_TRUE(orec.Login(boxB, Pop3Peer::Password()));
  std::string a, b;
  bool aDone = false, bDone = false;
  cli.OnRequestDone = [&](TObject*, TPop3Request, uint16_t) { aDone = true; };
  other.OnRequestDone = [&](TObject*, TPop3Request, uint16_t) { bDone = true; };
  cli.OnMessageLine = [&](TObject*) { a += cli.LastResponse() + "\n"; };
  other.OnMessageLine = [&](TObject*) { b += other.LastResponse() + "\n"; };
  const SeedMessage& longs = SeedByTag(seed, "long");
  cli.SetMsgNum(longs.number);
  other.SetMsgNum(longs.number);
  cli.Retr();
  other.Retr();
  ASSERT_TRUE(PumpUntil([&] { return aDone && bDone; }, 30000));
  EXPECT_TRUE(SameBytes(longs.bytes, a));
  EXPECT_TRUE(SameBytes(longs.bytes, b));
}

}  // namespace
