// Receiving: the receive loop run for each notification (repeated calls while
// bytes remain, discarding when nobody reads, a bound for handlers that never
// read), the read operations and their counters and errors, data that arrives
// with a close, and Pause / Resume. Peers are POSIX sockets on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestPump.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

// Byte i is seed + i % 26, so a lost, repeated or moved piece shows up as a mismatch unless it is
// shifted by a multiple of 26. Text(28) runs from a to z and then a, b. A later seed such as 'k'
// runs past 'z' into non-letter bytes, which is fine because the tests compare bytes.
std::string Text(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 26);
  return s;
}

// Counts the read notifications the hidden window receives and records every
// DoRecv, so a test can tell which reads one notification made.
class Probe : public TCustomWSocket {
 public:
  explicit Probe(TComponent* AOwner = nullptr) : TCustomWSocket(AOwner) {}

  // The size and flags as passed to DoRecv and the value it returned, failed reads included.
  struct Recv {
    int32_t size, flags, result;
  };
  int readNotifications = 0;
  std::vector<Recv> recvs;
  // May stay null. When set, successful reads go into the same list as the close events, so a test
  // can check their order.
  std::vector<std::string>* log = nullptr;

  void WndProc(TMessage& m) override {
    // Counted before the base class runs the handlers, so a handler that looks at
    // readNotifications sees the number of the notification it is running under.
    if (m.Msg == WM_ASYNCSELECT && (WSAGETSELECTEVENT(m.LParam) & FD_READ)) ++readNotifications;
    TCustomWSocket::WndProc(m);
  }
  int32_t DoRecv(void* Buffer, int32_t BufferSize, int32_t Flags) override {
    // The real read comes first because its result is part of the record. A failed read or an end
    // of stream lands in recvs but not in the log.
    int32_t n = TCustomWSocket::DoRecv(Buffer, BufferSize, Flags);
    recvs.push_back({BufferSize, Flags, n});
    if (log && n > 0) log->push_back("recv " + std::to_string(n));
    return n;
  }
  // Leaves out -1 and 0, so what remains is the byte counts in the order they were read and their
  // sum is the number of bytes taken.
  std::vector<int32_t> PositiveRecvs() const {
    std::vector<int32_t> v;
    for (auto& r : recvs)
      if (r.result > 0) v.push_back(r.result);
    return v;
  }
};

// One send has to take the whole string. ASSERT_EQ returns from this helper and not from the test,
// so after a failure the test carries on and fails again at its own checks.
void SendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads and closes share one list, so a single comparison such as {"recv 5", "closed 0"}
    // checks both content and order.
    sock.log = &log;
    sock.OnSessionClosed = [this](TObject*, uint16_t e) {
      log.push_back("closed " + std::to_string(e));
      ++closed;
    };
  }
  void TearDown() override {
    // The value -1 stands for no peer: either Open was not reached or ClosePeer has already run.
    if (peer >= 0) ::close(peer);
  }
  void Open() {
    peer = test::ConnectToListener(sock, listener);
    ASSERT_GE(peer, 0);
    // Lets messages left over from connecting be dispatched first, so that what a test sees
    // afterwards comes from its own sends.
    test::PumpFor(20);
  }
  void ClosePeer() {
    ::close(peer);
    // Without the reset TearDown would close the same descriptor number again, and by then it
    // might belong to something else.
    peer = -1;
  }

  // Declared before the socket: its destructor closes it and may still fire
  // the handlers that write here.
  int closed = 0;
  std::vector<std::string> log;
  test::LoopbackListener listener;
  Probe sock;
  int peer = -1;
};

}  // namespace

// ---------------------------------------------------------------- the loop

TEST_F(ReceiveTest, HandlerReadingTenOfTwentyFiveIsCalledThreeTimesForOneNotification) {
  // Pairs the result of a read with the notification during which it was made. Equal numbers mean
  // the loop called the handler again without a new message.
  struct Call {
    int notification;
    int32_t n;
  };
  std::vector<Call> calls;
  std::string got;
  sock.OnDataAvailable = [&](TObject*, uint16_t e) {
    EXPECT_EQ(e, 0);
    char buf[10];
    int32_t n = sock.Receive(buf, 10);
    calls.push_back({sock.readNotifications, n});
    if (n > 0) got.append(buf, size_t(n));
  };
  Open();
  SendAll(peer, Text(25));
  // This waits for the bytes and not for a number of calls, so the extra pumping below can still
  // bring in a late notification with nothing to read.
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == 25; }));
  test::PumpFor(50);
  EXPECT_EQ(got, Text(25));
  ASSERT_GE(calls.size(), 3u);
  int first = calls[0].notification;
  std::vector<int32_t> firstReads;
  for (auto& c : calls)
    if (c.notification == first) firstReads.push_back(c.n);
  EXPECT_EQ(firstReads, (std::vector<int32_t>{10, 10, 5})) << "in a row, without going back to the loop";
  // Any later notification (Winsock announcing what was left after a full
  // read) finds nothing.
  for (auto& c : calls)
    if (c.notification != first) {
      EXPECT_EQ(c.n, -1);
    }
  // 10 + 10 + 5. A late read that returns -1 must not change the sum.
  EXPECT_EQ(sock.ReadCount(), 25);
}

TEST_F(ReceiveTest, WithoutHandlerWaitingBytesAreReadIn1024BytePiecesAndDropped) {
  Open();
  SendAll(peer, Text(3000));
  ASSERT_TRUE(test::PumpUntil([&] {
    auto v = sock.PositiveRecvs();
    // Adds up successful reads, because with no handler there is no other sign that the bytes have
    // been taken.
    return std::accumulate(v.begin(), v.end(), 0) >= 3000;
  }));
  test::PumpFor(50);
  // 3000 - 2 * 1024 = 952, so the last piece is a short one.
  EXPECT_EQ(sock.PositiveRecvs(), (std::vector<int32_t>{1024, 1024, 952}));
  // recvs also holds the failed read that ends the discarding, so this checks that it was made
  // with the same size and flags.
  for (auto& r : sock.recvs) {
    EXPECT_EQ(r.size, 1024);
    EXPECT_EQ(r.flags, 0);
  }
  EXPECT_EQ(sock.RcvdCount(), 0);
  EXPECT_EQ(sock.ReadCount(), 0) << "dropped bytes are not counted";
  EXPECT_EQ(sock.LastError(), 0) << "the would-block that ends the discarding is not kept";
}

// The peer sends and closes at once: the bytes are offered (or dropped) before
// the session is reported closed, however the notifications fall.
TEST_F(ReceiveTest, DataThatComesWithACloseIsOfferedBeforeOnSessionClosed) {
  // A piece of 100 installs a handler that reads that much per call. A piece of 0 installs none,
  // so the socket drops the bytes itself.
  for (int piece : {100, 0}) {
    SCOPED_TRACE(piece ? "handler reading 100 at a time" : "no handler");
    test::LoopbackListener l;
    std::vector<std::string> events;
    // Declared after the listener and the event list, so it is destroyed before them and its
    // handlers cannot write to a dead list.
    Probe s;
    s.log = &events;
    if (piece)
      s.OnDataAvailable = [&](TObject*, uint16_t e) {
        EXPECT_EQ(e, 0);
        char buf[100];
        s.Receive(buf, piece);
      };
    s.OnSessionClosed = [&](TObject*, uint16_t e) { events.push_back("closed " + std::to_string(e)); };
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(l.port));
    s.Connect();
    int p = l.AcceptOne();
    ASSERT_GE(p, 0);
    ASSERT_TRUE(test::PumpUntil([&] { return s.State() == wsConnected; }));
    SendAll(p, Text(500));
    ::close(p);
    // rfind with position 0 is a starts-with test. Waiting for the close to be the last entry
    // leaves the reads in front of it.
    ASSERT_TRUE(test::PumpUntil([&] { return !events.empty() && events.back().rfind("closed", 0) == 0; }));
    test::PumpFor(50);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "closed 0");
    int before = 0;
    // The substring from position 5 turns "recv 100" into "100". The last entry, the close, is
    // left out; a second close entry further up would give "d 0" and make stoi throw.
    for (size_t i = 0; i + 1 < events.size(); ++i) before += std::stoi(events[i].substr(5));
    EXPECT_EQ(before, 500) << "every byte read before the close was reported";
    EXPECT_EQ(s.State(), wsClosed);
    if (piece) {
      // Five reads of 100 make up the 500 bytes. Without a handler the split is left open and the
      // sum above is what counts.
      EXPECT_EQ(s.PositiveRecvs(), std::vector<int32_t>(5, 100));
    }
  }
}

// A handler that never reads must not keep the loop from returning, and the
// bytes it leaves are not lost: a later read makes Winsock announce them again.
TEST_F(ReceiveTest, HandlerThatNeverReadsDoesNotHoldTheLoopAndLosesNothing) {
  bool reading = false;
  std::string got;
  std::vector<int> callNotifications;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    // Grows on every call, whether or not the handler reads, so its size is the call count that
    // the limits below are set against.
    callNotifications.push_back(sock.readNotifications);
    if (reading) got += sock.ReceiveStr();
  };
  Open();
  SendAll(peer, Text(100));
  ASSERT_TRUE(test::PumpUntil([&] { return !callNotifications.empty(); }));
  test::PumpFor(200);
  EXPECT_LE(callNotifications.size(), 2u) << "the loop stops once a pass takes nothing";
  EXPECT_EQ(sock.readNotifications, 1) << "and nothing is re-posted to spin on";
  EXPECT_EQ(sock.RcvdCount(), 100) << "the bytes are still waiting";

  reading = true;
  char first[10];
  // This read is made from outside the handler. It takes 10 of the 100 bytes and is what causes
  // the other 90 to be announced.
  ASSERT_EQ(sock.Receive(first, 10), 10);
  // Must come before the next pump, because the handler appends the remaining 90 bytes to got and
  // an assign after that would wipe them out.
  got.assign(first, 10);
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == 100; })) << "announced again after a read";
  EXPECT_EQ(got, Text(100));

  // Unread bytes at the close: the loop ends there too.
  reading = false;
  // The earlier calls are subtracted below, so the limit of 4 covers only what the last 50 bytes
  // and the close bring.
  size_t callsBefore = callNotifications.size();
  SendAll(peer, Text(50));
  // Both the data and the close are under way before the test pumps again, and the handler will
  // not read. The close has to be reported all the same.
  ClosePeer();
  ASSERT_TRUE(test::PumpUntil([&] { return closed == 1; }));
  EXPECT_LE(callNotifications.size() - callsBefore, 4u);
  EXPECT_EQ(sock.State(), wsClosed);
}

TEST_F(ReceiveTest, HandlerPumpingBeforeEachReadNestsBoundedAndLosesNothing) {
  // Each read re-enables the read notification, which the handler's own
  // pump then dispatches inside the handler: the loops must not nest once
  // per read (256 KiB in 16-byte reads overflowed the stack).
  const std::string data = Text(256 * 1024);
  std::string got;
  int depth = 0, maxDepth = 0;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    // Counts handler calls that are active at the same time. It goes above 1 when ProcessMessages
    // dispatches a read notification inside a running handler.
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    Application.ProcessMessages();
    char buf[16];
    const int32_t n = sock.Receive(buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    --depth;
  };
  Open();
  // The send needs its own thread: 256 KiB may not fit in the socket buffers, and send would then
  // wait for reads that happen only while this thread pumps.
  std::thread sender([&] { SendAll(peer, data); });
  const bool all = test::PumpUntil([&] { return got.size() == data.size(); }, 30000);
  // Joined before the ASSERT, which returns from the test on failure. Destroying a thread that is
  // still joinable ends the whole program.
  sender.join();
  ASSERT_TRUE(all) << got.size();
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 256 KiB.
  EXPECT_TRUE(got == data);
  // The data takes at least 16384 reads of 16 bytes, so nesting once per read would go far beyond
  // this limit.
  EXPECT_LE(maxDepth, 16);
}

TEST_F(ReceiveTest, DataWithACloseReachesAHandlerPumpingAtTheNestingBound) {
  const std::string data = Text(64 * 1024);
  std::string got;
  std::vector<std::string> order;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    Application.ProcessMessages();
    char buf[16];
    const int32_t n = sock.Receive(buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
  };
  // Stores how many bytes had arrived when the close was reported. "closed 65536" therefore proves
  // that no data came after it or went missing.
  sock.OnSessionClosed = [&](TObject*, uint16_t) { order.push_back("closed " + std::to_string(got.size())); };
  Open();
  std::thread sender([&] {
    SendAll(peer, data);
    // This changes peer on the sender thread. The join below makes the new value visible before
    // TearDown looks at it.
    ClosePeer();
  });
  const bool closedSeen = test::PumpUntil([&] { return !order.empty(); }, 30000);
  sender.join();
  ASSERT_TRUE(closedSeen);
  EXPECT_TRUE(got == data) << got.size();
  EXPECT_EQ(order, (std::vector<std::string>{"closed " + std::to_string(data.size())}));
}

TEST_F(ReceiveTest, ExceptionFromTheHandlerEndsTheNotificationAndLeavesTheBytes) {
  int calls = 0, bgExceptions = 0;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    ++calls;
    throw std::runtime_error("handler failed");
  };
  sock.OnBgException = [&](TObject*, Exception&, bool&) { ++bgExceptions; };
  Open();
  SendAll(peer, Text(25));
  ASSERT_TRUE(test::PumpUntil([&] { return calls >= 1; }));
  // Gives a repeated call time to show up. Since the handler read nothing, all 25 bytes are still
  // waiting and would be there to call it for.
  test::PumpFor(100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bgExceptions, 0) << "swallowed by the receive loop";
  EXPECT_EQ(sock.State(), wsConnected) << "the connection is kept";
  EXPECT_EQ(sock.RcvdCount(), 25);
}

TEST_F(ReceiveTest, HandlerMayCloseTheSocketWhileBytesRemain) {
  int calls = 0;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    ++calls;
    char buf[5];
    sock.Receive(buf, 5);
    // The receive loop is still on the stack here with 20 of the 25 bytes unread, and it must stop
    // when it gets control back from a closed socket.
    sock.Close();
  };
  Open();
  SendAll(peer, Text(25));
  ASSERT_TRUE(test::PumpUntil([&] { return closed == 1; }));
  test::PumpFor(50);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sock.State(), wsClosed);
  // Exactly one read and one close with code 0. A second "recv" would mean that the loop went on
  // after Close.
  EXPECT_EQ(log, (std::vector<std::string>{"recv 5", "closed 0"}));
}

// ---------------------------------------------------------------- reads

TEST_F(ReceiveTest, ReceiveStrReadsEverythingWaitingAndNothingWhenNothingWaits) {
  std::vector<std::string> strings;
  sock.OnDataAvailable = [&](TObject*, uint16_t) { strings.push_back(sock.ReceiveStr()); };
  Open();
  EXPECT_EQ(sock.ReceiveStr(), "");
  EXPECT_TRUE(sock.recvs.empty()) << "no read when nothing is waiting";

  SendAll(peer, Text(700));
  ASSERT_TRUE(test::PumpUntil([&] { return !strings.empty(); }));
  test::PumpFor(50);
  EXPECT_EQ(strings[0], Text(700)) << "all 700 bytes in one string";
  // Further calls are allowed, but the first one has emptied the socket, so they must come back
  // empty.
  for (size_t i = 1; i < strings.size(); ++i) EXPECT_EQ(strings[i], "");
  EXPECT_EQ(sock.ReadCount(), 0) << "ReceiveStr does not count";
  EXPECT_EQ(sock.LastError(), 0);
}

TEST_F(ReceiveTest, PeekDataShowsTheBytesReceiveThenTakesAndReadCountCountsOnlyReceive) {
  bool done = false;
  std::string peeked, received, rest;
  // They start at -1 so that a step that was not reached cannot pass for a count of 0.
  int32_t countAfterPeek = -1, countAfterReceive = -1, countAfterStr = -1;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    if (done) return;
    // Set before the ASSERTs. They return from the lambda alone, and the pump below must still end
    // when one of them fails.
    done = true;
    char buf[40];
    ASSERT_EQ(sock.PeekData(buf, 40), 40);
    peeked.assign(buf, 40);
    countAfterPeek = sock.ReadCount();
    ASSERT_EQ(sock.Receive(buf, 40), 40);
    received.assign(buf, 40);
    countAfterReceive = sock.ReadCount();
    rest = sock.ReceiveStr();
    countAfterStr = sock.ReadCount();
  };
  Open();
  SendAll(peer, Text(100));
  ASSERT_TRUE(test::PumpUntil([&] { return done; }));
  EXPECT_EQ(peeked, Text(40));
  EXPECT_EQ(received, peeked) << "the peeked bytes are still there";
  EXPECT_EQ(rest, Text(100).substr(40));
  EXPECT_EQ(countAfterPeek, 0);
  EXPECT_EQ(countAfterReceive, 40);
  // ReceiveStr took the other 60 bytes, and the count stays at the 40 that Receive took.
  EXPECT_EQ(countAfterStr, 40);
  sock.Close();
  EXPECT_EQ(sock.ReadCount(), 0) << "reset by the close";
}

TEST_F(ReceiveTest, ReadsWithNothingWaitingFailWithWouldBlock) {
  Open();
  char buf[16];
  EXPECT_EQ(sock.Receive(buf, 16), -1);
  EXPECT_EQ(sock.LastError(), 10035);
  EXPECT_EQ(sock.ReadCount(), 0);
  sock.Close();
  EXPECT_EQ(sock.PeekData(buf, 16), -1);
  EXPECT_EQ(sock.LastError(), 10038) << "no socket any more";
}

TEST(ReceiveCount, RcvdCountFailureIsReportedAndReceiveStrGivesNothing) {
  for (bool withOnError : {false, true}) {
    SCOPED_TRACE(withOnError ? "OnError assigned" : "exception");
    TCustomWSocket s(nullptr);  // never opened: no socket handle
    int errors = 0;
    // The two runs cover both ways of reporting: with OnError assigned the call returns -1,
    // without it an ESocketException is thrown.
    if (withOnError) s.OnError = [&](TObject*) { ++errors; };
    std::string msg;
    int32_t count = 0;
    try {
      count = s.RcvdCount();
    } catch (const ESocketException& e) {
      msg = e.Message();
    }
    EXPECT_EQ(s.LastError(), 10038);
    if (withOnError) {
      EXPECT_EQ(count, -1);
      EXPECT_EQ(errors, 1);
      EXPECT_EQ(s.ReceiveStr(), "");
      // ReceiveStr runs into the same failure, so OnError is called once more and the result is an
      // empty string.
      EXPECT_EQ(errors, 2);
    } else {
      EXPECT_EQ(msg, "Error 10038 in function ioctlSocket\r\n" + WSocketErrorDesc(10038));
    }
  }
}

// ---------------------------------------------------------------- pause

TEST_F(ReceiveTest, PausedSocketAnnouncesNothingUntilResume) {
  std::string got;
  int calls = 0;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    ++calls;
    got += sock.ReceiveStr();
  };
  Open();
  sock.Pause();
  SendAll(peer, Text(50));
  test::PumpFor(200);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sock.RcvdCount(), 50) << "the bytes wait in Winsock";
  // Nothing is sent after this, so Resume itself has to bring about the announcement of the 50
  // bytes already waiting.
  sock.Resume();
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == 50; }));
  EXPECT_EQ(got, Text(50));
}

TEST_F(ReceiveTest, HandlerThatPausesGetsNoFurtherCallUntilResume) {
  std::string got;
  int calls = 0;
  sock.OnDataAvailable = [&](TObject*, uint16_t) {
    ++calls;
    char buf[10];
    int32_t n = sock.Receive(buf, 10);
    if (n > 0) got.append(buf, size_t(n));
    // Pauses once, after 10 of the 25 bytes. Calls after Resume skip this and read the remaining
    // 10 and 5.
    if (calls == 1) sock.Pause();
  };
  Open();
  SendAll(peer, Text(25));
  ASSERT_TRUE(test::PumpUntil([&] { return calls >= 1; }));
  test::PumpFor(100);
  EXPECT_EQ(calls, 1) << "no more events for a paused socket, even in the same notification";
  EXPECT_EQ(sock.RcvdCount(), 15);
  sock.Resume();
  ASSERT_TRUE(test::PumpUntil([&] { return got.size() == 25; }));
  EXPECT_EQ(got, Text(25));
}

// ---------------------------------------------------------------- datagrams

TEST(ReceiveUdp, ReceiveFromGivesEachDatagramWithItsSender) {
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in txAddr{};
  txAddr.sin_family = AF_INET;
  txAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in txAddr is still 0, so the system picks one. getsockname then fills it in for the
  // comparison with the senders.
  ASSERT_EQ(::bind(tx, reinterpret_cast<sockaddr*>(&txAddr), sizeof txAddr), 0);
  socklen_t l = sizeof txAddr;
  ::getsockname(tx, reinterpret_cast<sockaddr*>(&txAddr), &l);
  uint16_t port = test::UnusedLoopbackPort();

  TCustomWSocket s(nullptr);
  std::vector<std::string> datagrams;
  std::vector<uint16_t> senders;
  s.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[1024];
    sockaddr_in from{};
    // Goes in as the room available for the address and comes back as the length used, so it is
    // set again for each call.
    int32_t fromLen = int32_t(sizeof from);
    int32_t n = s.ReceiveFrom(buf, sizeof buf, from, fromLen);
    if (n >= 0) {
      datagrams.emplace_back(buf, size_t(n));
      senders.push_back(ntohs(from.sin_port));
      EXPECT_EQ(fromLen, 16);
      EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
  };
  s.SetProto("udp");
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Listen();
  // A datagram socket goes straight to wsConnected on Listen, unlike a stream socket, which
  // becomes wsListening.
  ASSERT_EQ(s.State(), wsConnected);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sizes of their own and equal sizes: every datagram is delivered.
  std::vector<std::string> sent = {Text(300), Text(200, 'k'), Text(100, 'p'), Text(100, 'q'), Text(100, 'r')};
  for (auto& d : sent)
    ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(d.size()));
  // Uses >= so that one datagram too many does not keep the wait going. The comparison of the full
  // lists below catches it.
  ASSERT_TRUE(test::PumpUntil([&] { return datagrams.size() >= sent.size(); }));
  test::PumpFor(50);
  EXPECT_EQ(datagrams, sent);
  for (uint16_t p : senders) EXPECT_EQ(p, ntohs(txAddr.sin_port));
  EXPECT_EQ(s.ReadCount(), 800);

  char buf[16];
  sockaddr_in from{};
  int32_t fromLen = int32_t(sizeof from);
  // The datagrams have all been taken, so this read finds an empty queue and must fail without
  // waiting.
  EXPECT_EQ(s.ReceiveFrom(buf, sizeof buf, from, fromLen), -1);
  EXPECT_EQ(s.LastError(), 10035);
  ::close(tx);
}
