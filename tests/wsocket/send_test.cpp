// Sending through the queue of send links: how bytes are cut into links, what
// Send returns and when OnDataSent fires, resumption on FD_WRITE against a
// slow reader, a peer that resets, the SendFlags property, and datagrams.
// Peers are POSIX sockets on loopback or another component socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestPump.h"
#include "WSocket.h"

using namespace brelvik;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 31 + seed) % 251);
  return v;
}

// A socket whose queue and sends can be inspected; RealSend can be made to
// behave as if Winsock had no room at all.
class Probe : public TCustomWSocket {
 public:
  explicit Probe(TComponent* AOwner = nullptr) : TCustomWSocket(AOwner) {}
  using TCustomWSocket::FClosedEventFired;
  using TCustomWSocket::FQueueDrained;
  int32_t& SendFlagBits() { return Endpoint().FSendFlagBits; }
  using TCustomWSocket::FSendQueue;
  using TCustomWSocket::TryToSend;

  bool refuse = false;
  std::vector<int32_t> offered;  // Len of every RealSend
  std::vector<int32_t> taken;    // its result

  int fdWrites = 0;  // FD_WRITE notifications that reached the dispatcher
  void WndProc(TMessage& MsgRec) override {
    if (MsgRec.Msg == WM_ASYNCSELECT && (WSAGETSELECTEVENT(MsgRec.LParam) & FD_WRITE)) ++fdWrites;
    TCustomWSocket::WndProc(MsgRec);
  }
  // Sends that Winsock refused or took only part of.
  int Refusals() const {
    int n = 0;
    for (size_t i = 0; i < taken.size(); ++i)
      if (taken[i] < offered[i]) ++n;
    return n;
  }

  int32_t RealSend(const void* Data, int32_t Len) override {
    offered.push_back(Len);
    int32_t n;
    if (refuse) {
      WSocket_WSASetLastError(WSAEWOULDBLOCK);
      n = SOCKET_ERROR;
    } else {
      n = TCustomWSocket::RealSend(Data, Len);
    }
    taken.push_back(n);
    return n;
  }

  // Unread bytes of each link, front first.
  std::vector<int32_t> LinkFills() {
    std::vector<int32_t> v;
    for (auto& l : FSendQueue) v.push_back(l->WritePos() - l->ReadPos());
    return v;
  }
  int64_t Unsent() {
    int64_t n = 0;
    for (auto& l : FSendQueue) n += l->WritePos() - l->ReadPos();
    return n;
  }
};

using Ints = std::vector<int32_t>;

std::string ErrorText(int code, const std::string& func) {
  return "Error " + std::to_string(code) + " in function " + func + "\r\n" + WSocketErrorDesc(code);
}

// Reads exactly n bytes from a blocking POSIX socket (with its receive
// time-out); fewer when the connection ends or the time-out passes.
std::vector<uint8_t> ReadExactly(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

void SetRecvTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool NothingToRead(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A component socket connected to a POSIX peer, with its events logged.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock.OnSessionConnected = [this](TObject*, uint16_t e) { log.push_back("connected " + std::to_string(e)); };
    sock.OnDataSent = [this](TObject*, uint16_t e) {
      log.push_back("sent " + std::to_string(e));
      ++dataSent;
      if (insideSend) sentInsideSend = true;
      if (onSent) onSent();
    };
    sock.OnSessionClosed = [this](TObject*, uint16_t e) {
      log.push_back("closed " + std::to_string(e));
      closedCodes.push_back(e);
    };
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }

  // Connects and waits for the connection's own OnDataSent, then clears the
  // log and the counters.
  void Open() {
    sock.SetAddr("127.0.0.1");
    sock.SetPort(std::to_string(listener.port));
    sock.Connect();
    peer = listener.AcceptOne();
    ASSERT_GE(peer, 0);
    SetRecvTimeout(peer, 5000);
    ASSERT_TRUE(test::PumpUntil([&] { return sock.State() == wsConnected && dataSent >= 1; }));
    log.clear();
    dataSent = 0;
    sock.offered.clear();
    sock.taken.clear();
  }

  int32_t SendMarked(const void* p, int32_t n) {
    insideSend = true;
    int32_t r = sock.Send(p, n);
    insideSend = false;
    return r;
  }

  // Declared before the socket: its destructor closes it and may still fire
  // the handlers that write here.
  std::vector<std::string> log;
  int dataSent = 0;
  bool insideSend = false;
  bool sentInsideSend = false;
  std::vector<uint16_t> closedCodes;
  std::function<void()> onSent;
  test::LoopbackListener listener;
  Probe sock;
  int peer = -1;
};

}  // namespace

// ---------------------------------------------------------------- the queue

TEST_F(SendTest, SendOf4000BytesTakenWholeLeavesFromTheCallersBufferAndReturns4000) {
  Open();
  auto data = Pattern(4000);
  EXPECT_EQ(SendMarked(data.data(), 4000), 4000);
  EXPECT_EQ(sock.offered, (Ints{4000})) << "nothing was queued: one send from the caller's buffer";
  EXPECT_EQ(sock.taken, (Ints{4000}));
  EXPECT_TRUE(sock.FSendQueue.empty()) << "no byte was copied into a link";
  EXPECT_EQ(sock.Unsent(), 0);
  EXPECT_TRUE(sock.FQueueDrained);
  EXPECT_EQ(ReadExactly(peer, 4000), data);
}

TEST_F(SendTest, Queued4000BytesLeaveAsLinksOf1514_1514_972) {
  Open();
  auto data = Pattern(4000);
  sock.PutDataInSendBuffer(data.data(), 4000);
  EXPECT_EQ(SendMarked(nullptr, 0), 0);
  EXPECT_EQ(sock.offered, (Ints{1514, 1514, 972})) << "one send per link, each link whole";
  EXPECT_EQ(sock.taken, (Ints{1514, 1514, 972}));
  // Drained links are freed; the last one stays, empty, for reuse.
  ASSERT_EQ(sock.FSendQueue.size(), 1u);
  EXPECT_EQ(sock.FSendQueue.front()->Capacity(), 1514);
  EXPECT_EQ(sock.Unsent(), 0);
  EXPECT_TRUE(sock.FQueueDrained);
  EXPECT_EQ(ReadExactly(peer, 4000), data);
}

TEST_F(SendTest, SendCopiesEverythingIntoLinksWhenWinsockTakesNothing) {
  Open();
  sock.refuse = true;
  auto data = Pattern(4000);
  EXPECT_EQ(SendMarked(data.data(), 4000), 4000) << "accepted, not sent";
  EXPECT_EQ(sock.LinkFills(), (Ints{4000})) << "a large Send is queued in one large link";
  EXPECT_EQ(sock.offered, (Ints{4000})) << "sending stops at the first refusal";
  EXPECT_FALSE(sock.FQueueDrained);
  std::fill(data.begin(), data.end(), 0);  // the caller's buffer is free at once
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 0);
  // Once Winsock takes data again, the bytes leave in their order.
  sock.refuse = false;
  EXPECT_TRUE(test::PumpUntil([&] {
    sock.TryToSend();
    return sock.FQueueDrained;
  }));
  EXPECT_EQ(ReadExactly(peer, 4000), Pattern(4000));
}

// Behind queued bytes a large Send still goes into one large link, so that
// it leaves in one send; a small one tops up a link of SendLinkSize.
TEST_F(SendTest, ALargeSendBehindQueuedBytesGoesIntoOneLargeLink) {
  Open();
  sock.refuse = true;
  auto a = Pattern(100, 1), b = Pattern(4000, 2), c = Pattern(50, 3);
  EXPECT_EQ(SendMarked(a.data(), 100), 100);
  EXPECT_EQ(SendMarked(b.data(), 4000), 4000);
  EXPECT_EQ(SendMarked(c.data(), 50), 50);
  EXPECT_EQ(sock.LinkFills(), (Ints{100, 4000, 50}));
  sock.offered.clear();
  sock.refuse = false;
  sock.TryToSend();
  EXPECT_EQ(sock.offered, (Ints{100, 4000, 50})) << "one send per link, each link whole";
  EXPECT_TRUE(sock.FQueueDrained);
  ASSERT_EQ(sock.FSendQueue.size(), 1u) << "the last link, of SendLinkSize, stays for reuse";
  EXPECT_EQ(sock.FSendQueue.front()->Capacity(), 1514);
  auto all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(ReadExactly(peer, all.size()), all);
}

// Small pieces queued behind a backlog of 64 KiB share large links: the
// queue drains in a few large sends, not one per piece.
TEST_F(SendTest, BehindA64KiBBacklogSmallPiecesShareLargeLinks) {
  Open();
  sock.refuse = true;
  std::vector<uint8_t> all;
  for (int i = 0; i < 200; ++i) {
    auto p = Pattern(1000 + size_t(i % 3) * 257, uint8_t(i));
    ASSERT_EQ(SendMarked(p.data(), int32_t(p.size())), int32_t(p.size()));
    all.insert(all.end(), p.begin(), p.end());
  }
  const Ints fills = sock.LinkFills();
  ASSERT_GT(fills.size(), 40u);
  ASSERT_LT(fills.size(), 50u) << "one link per 1514 bytes would make " << all.size() / 1514;
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(fills[i], 1514) << "a short queue keeps links of SendLinkSize";
  EXPECT_EQ(fills[fills.size() - 2], 65536);
  EXPECT_EQ(sock.Unsent(), int64_t(all.size()));
  sock.offered.clear();
  sock.refuse = false;
  sock.TryToSend();
  EXPECT_EQ(sock.offered.size(), fills.size()) << "one send per link";
  EXPECT_TRUE(sock.FQueueDrained);
  EXPECT_TRUE(ReadExactly(peer, all.size()) == all);
  // The large links are freed once drained; the next pieces start over.
  EXPECT_TRUE(sock.FSendQueue.empty());
}

// Bytes already in the last link are topped up before a new link is made.
TEST(SendQueue, PutDataInSendBufferFillsTheLastLinkThenAddsLinks) {
  struct Case {
    const char* name;
    int32_t linkSize;  // 0: the default
    Ints puts;
    Ints fills;
  } cases[] = {
      {"4000 on an empty queue", 0, {4000}, {1514, 1514, 972}},
      {"earlier bytes in the last link", 0, {100, 4000}, {1514, 1514, 1072}},
      {"last link full", 0, {1514, 4000}, {1514, 1514, 1514, 972}},
      {"exactly one link", 0, {1514}, {1514}},
      {"one byte over", 0, {1515}, {1514, 1}},
      {"small pieces share a link", 0, {10, 20, 30}, {60}},
      {"nothing", 0, {0, -5}, {}},
      {"link size 1000", 1000, {2500}, {1000, 1000, 500}},
      {"link size 0 or less is 1514", -7, {2000}, {1514, 486}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe s;
    if (c.linkSize != 0) s.SetSendLinkSize(c.linkSize);
    std::vector<uint8_t> all;
    uint8_t seed = 1;
    for (int32_t n : c.puts) {
      auto part = Pattern(n > 0 ? size_t(n) : 0, seed++);
      s.PutDataInSendBuffer(part.data(), n);
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(s.LinkFills(), c.fills);
    EXPECT_TRUE(s.FQueueDrained) << "queueing alone does not touch the flag";
    EXPECT_EQ(s.State(), wsClosed);
    // The links hold the bytes in order.
    std::vector<uint8_t> queued;
    for (auto& l : s.FSendQueue) {
      int32_t len = 0;
      auto* p = static_cast<uint8_t*>(l->Peek(len));
      queued.insert(queued.end(), p, p + len);
    }
    EXPECT_EQ(queued, all);
  }
}

TEST_F(SendTest, QueuedBytesWaitForTheNextSendWhichAlsoAnnouncesThem) {
  Open();
  sock.PutStringInSendBuffer("abc");
  EXPECT_TRUE(sock.FQueueDrained);
  test::PumpFor(50);
  EXPECT_TRUE(NothingToRead(peer)) << "queued, not sent";
  EXPECT_EQ(sock.SendStr("def"), 3);
  auto got = ReadExactly(peer, 6);
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcdef");
  EXPECT_TRUE(test::PumpUntil([&] { return dataSent == 1; }));
}

// Send with nothing to send: nothing is queued, and the drained flag is never
// left false with nothing that could set it back (a Flush would wait for ever,
// so the flag it waits on is checked instead).
TEST_F(SendTest, SendOfNothingReturnsZeroAndLeavesTheQueueDrained) {
  Open();
  ASSERT_TRUE(sock.FSendQueue.empty()) << "nothing was ever queued on this connection";
  EXPECT_EQ(SendMarked(nullptr, 0), 0);
  EXPECT_EQ(SendMarked("x", -3), 0);
  EXPECT_TRUE(sock.FQueueDrained);
  EXPECT_TRUE(sock.FSendQueue.empty());
  EXPECT_TRUE(test::PumpUntil([&] { return dataSent == 2; }));
  EXPECT_FALSE(sentInsideSend);

  // With bytes put in the queue beforehand, an empty Send sends them.
  sock.PutStringInSendBuffer("queued");
  dataSent = 0;
  EXPECT_EQ(SendMarked(nullptr, 0), 0);
  auto got = ReadExactly(peer, 6);
  EXPECT_EQ(std::string(got.begin(), got.end()), "queued");
  EXPECT_TRUE(sock.FQueueDrained);
  EXPECT_TRUE(test::PumpUntil([&] { return dataSent == 1; }));
}

// ---------------------------------------------------------------- state

TEST(SendState, SendWhileConnectingReports10057AndClosesTheSocket) {
  for (bool withOnError : {false, true}) {
    SCOPED_TRACE(withOnError ? "OnError assigned" : "exception");
    test::LoopbackListener listener;
    int closedEvents = 0, errors = 0;
    std::vector<std::pair<TSocketState, TSocketState>> changes;
    Probe s;
    s.OnSessionClosed = [&](TObject*, uint16_t) { ++closedEvents; };
    s.OnChangeState = [&](TObject*, TSocketState o, TSocketState n) { changes.emplace_back(o, n); };
    if (withOnError) s.OnError = [&](TObject*) { ++errors; };
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(listener.port));
    s.Connect();
    ASSERT_EQ(s.State(), wsConnecting);
    changes.clear();
    int32_t r = 0;
    std::string msg;
    try {
      r = s.Send("hello", 5);
    } catch (const ESocketException& e) {
      msg = e.Message();
    }
    if (withOnError) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errors, 1);
      EXPECT_EQ(msg, "");
    } else {
      EXPECT_EQ(msg, ErrorText(10057, "Send"));
    }
    EXPECT_EQ(s.LastError(), 10057);
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{{wsConnecting, wsClosed}}));
    EXPECT_TRUE(s.FSendQueue.empty()) << "nothing queued";
    test::PumpFor(100);
    EXPECT_EQ(closedEvents, 0);
  }
}

// ---------------------------------------------------------------- OnDataSent

TEST_F(SendTest, NewConnectionFiresOnDataSentRightAfterOnSessionConnected) {
  sock.SetAddr("127.0.0.1");
  sock.SetPort(std::to_string(listener.port));
  sock.Connect();
  peer = listener.AcceptOne();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(test::PumpUntil([&] { return log.size() >= 2; }));
  test::PumpFor(50);
  EXPECT_EQ(log, (std::vector<std::string>{"connected 0", "sent 0"})) << "nothing was sent, yet the queue is drained";
}

TEST_F(SendTest, OnDataSentFiresOnceAfterASendTakenWholeAndNeverInsideSend) {
  Open();
  auto data = Pattern(3000);
  EXPECT_EQ(SendMarked(data.data(), 3000), 3000);
  EXPECT_TRUE(sock.FQueueDrained);
  EXPECT_EQ(dataSent, 0) << "not from inside Send";
  EXPECT_TRUE(test::PumpUntil([&] { return dataSent >= 1; }));
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 1);
  EXPECT_FALSE(sentInsideSend);
  EXPECT_EQ(log, (std::vector<std::string>{"sent 0"}));
  EXPECT_EQ(ReadExactly(peer, 3000), data);
}

TEST_F(SendTest, SendFromOnDataSentFiresItAgainLaterNotRecursively) {
  Open();
  int depth = 0, maxDepth = 0, sends = 1;
  std::string expected = "piece0;";
  onSent = [&] {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    if (sends < 5) {
      std::string piece = "piece" + std::to_string(sends++) + ";";
      expected += piece;
      sock.SendStr(piece);
    }
    --depth;
  };
  sock.SendStr("piece0;");
  EXPECT_TRUE(test::PumpUntil([&] { return dataSent == 5; }));
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 5);
  EXPECT_EQ(maxDepth, 1);
  auto got = ReadExactly(peer, expected.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
}

TEST_F(SendTest, SendWhilePausedSendsAtOnceButOnDataSentWaitsForResume) {
  Open();
  sock.Pause();
  EXPECT_EQ(sock.SendStr("while paused"), 12);
  auto got = ReadExactly(peer, 12);
  EXPECT_EQ(std::string(got.begin(), got.end()), "while paused");
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 0) << "the posted notification is dropped while paused";
  sock.Resume();
  EXPECT_TRUE(test::PumpUntil([&] { return dataSent == 1; }));
}

// A reader with a small receive buffer that takes small pieces with pauses:
// Winsock takes only parts of links, and FD_WRITE resumes where it stopped.
TEST_F(SendTest, PartialSendsResumeOnFdWriteAndEveryByteArrivesInOrder) {
  int small = 4096;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Open();
  WSocket_setsockopt(sock.HSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), int(sizeof small));

  const size_t total = 4 * 1024 * 1024;
  auto data = Pattern(total, 9);
  std::vector<uint8_t> received;
  received.reserve(total);
  std::atomic<bool> readerDone{false};
  SetRecvTimeout(peer, 20000);
  std::thread reader([&] {
    std::vector<uint8_t> buf(1000);
    int pieces = 0;
    while (received.size() < total) {
      ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + n);
      if (++pieces % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    readerDone = true;
  });

  int64_t handedOverAtEvent = -1;
  onSent = [&] {
    handedOverAtEvent = 0;
    for (int32_t n : sock.taken)
      if (n > 0) handedOverAtEvent += n;
  };
  EXPECT_EQ(SendMarked(data.data(), int32_t(total)), int32_t(total));
  EXPECT_FALSE(sock.FQueueDrained) << "the reader cannot have taken 4 MiB at once";
  EXPECT_GT(sock.Unsent(), 0);
  bool ok = test::PumpUntil([&] { return dataSent >= 1 && readerDone; }, 60000);
  reader.join();
  ASSERT_TRUE(ok);
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 1) << "once, when the queue has drained";
  EXPECT_FALSE(sentInsideSend);
  EXPECT_EQ(handedOverAtEvent, int64_t(total));
  ASSERT_EQ(received.size(), total);
  EXPECT_TRUE(received == data) << "bytes lost, repeated or reordered";
  // Winsock did refuse or cut sends along the way, and each resumption
  // started with the rest of the link it had cut. (The first send left from
  // the caller's buffer; what it did not take went into links.)
  ASSERT_FALSE(sock.offered.empty());
  EXPECT_EQ(sock.offered[0], int32_t(total));
  bool cut = false;
  for (size_t i = 0; i < sock.taken.size(); ++i) {
    int32_t n = sock.taken[i];
    if (n < sock.offered[i]) {
      cut = true;
      if (n > 0 && i > 0 && i + 1 < sock.offered.size()) {
        EXPECT_EQ(sock.offered[i + 1], sock.offered[i] - n);
      }
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(sock.FQueueDrained);
  // The rest of the large Send went into large links, which are freed once
  // drained; a link of SendLinkSize would have stayed.
  EXPECT_TRUE(sock.FSendQueue.empty());
}

// ---------------------------------------------------------------- a full socket

namespace {

// Makes the component's send buffer small, so that the socket fills soon.
void Shrink(Probe& sock) {
  int small = 4096;
  WSocket_setsockopt(sock.HSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), int(sizeof small));
}

// Reads from a blocking POSIX socket in another thread, slowly, until it
// has `total` bytes or the connection ends.
struct SlowReader {
  std::vector<uint8_t> received;
  std::atomic<bool> done{false};
  std::thread thread;
  SlowReader(int fd, size_t total, int pauseEvery) {
    received.reserve(total);
    thread = std::thread([this, fd, total, pauseEvery] {
      std::vector<uint8_t> buf(1000);
      int pieces = 0;
      while (received.size() < total) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.insert(received.end(), buf.begin(), buf.begin() + n);
        if (pauseEvery > 0 && ++pieces % pauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      done = true;
    });
  }
  ~SlowReader() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// Once Winsock has refused bytes, Send only queues until FD_WRITE reports
// room: a stream that outruns its reader makes no failing call per Send.
TEST_F(SendTest, AfterARefusalSendQueuesWithoutAskingWinsockUntilFdWrite) {
  Open();
  Shrink(sock);
  const auto piece = Pattern(1514, 3);
  std::vector<uint8_t> all;
  // Fill the socket: the pieces leave directly until Winsock refuses or
  // cuts one.
  for (int i = 0; i < 10000 && sock.Refusals() == 0; ++i) {
    ASSERT_EQ(SendMarked(piece.data(), 1514), 1514);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(sock.Refusals(), 1) << "the socket never filled";
  const size_t callsWhenFull = sock.offered.size();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(SendMarked(piece.data(), 1514), 1514);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(sock.offered.size(), callsWhenFull) << "Winsock was asked again before its FD_WRITE";
  EXPECT_FALSE(sock.FQueueDrained);
  EXPECT_EQ(dataSent, 0);

  // The reader drains; each FD_WRITE sends until the next refusal.
  SlowReader reader(peer, all.size(), 16);
  ASSERT_TRUE(test::PumpUntil([&] { return dataSent >= 1 && reader.done; }, 30000));
  reader.thread.join();
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 1) << "once, when the queue has drained";
  EXPECT_FALSE(sentInsideSend);
  EXPECT_TRUE(reader.received == all) << "bytes lost, repeated or reordered";
  EXPECT_LE(sock.Refusals(), sock.fdWrites + 1) << "at most one refused send per FD_WRITE";
  EXPECT_LE(sock.offered.size(), all.size() / 1514 + size_t(sock.fdWrites)) << "at most one send per piece";
}

// Bytes sent after the socket filled arrive behind the queued ones, also when
// the sends come from OnDataSent and from the message loop in between.
TEST_F(SendTest, DataSentAfterAFullSocketArrivesInOrderAndOnDataSentFiresOncePerDrain) {
  Open();
  Shrink(sock);
  std::vector<uint8_t> all;
  uint8_t seed = 1;
  auto sendPiece = [&](size_t n) {
    auto p = Pattern(n, seed++);
    EXPECT_EQ(sock.Send(p.data(), int32_t(n)), int32_t(n));
    all.insert(all.end(), p.begin(), p.end());
  };
  // A burst that fills the socket, then more from OnDataSent each time the
  // queue drains, five times.
  for (int i = 0; i < 300; ++i) sendPiece(700 + size_t(i % 5) * 300);
  int bursts = 0;
  onSent = [&] {
    if (++bursts > 5) return;
    for (int i = 0; i < 100; ++i) sendPiece(1514);
  };
  SlowReader reader(peer, 300 * 1300 + 5 * 100 * 1514, 8);
  ASSERT_TRUE(test::PumpUntil([&] { return dataSent >= 6 && reader.done; }, 60000));
  reader.thread.join();
  test::PumpFor(100);
  EXPECT_EQ(dataSent, 6) << "one OnDataSent for each drained burst";
  EXPECT_TRUE(reader.received == all) << "bytes lost, repeated or reordered";
  EXPECT_GT(sock.Refusals(), 0);
  EXPECT_LE(sock.Refusals(), sock.fdWrites + 1);
}

// FD_WRITE that comes while paused is not handled; Resume asks for the
// notifications again, and the queue goes on. Flush meanwhile keeps sending
// by itself.
TEST_F(SendTest, AFullSocketPausedMeanwhileStillDrainsAfterResumeAndInFlush) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "Flush while paused" : "Resume");
    if (flush) {
      TearDown();
      sock.Close();
      peer = -1;
      dataSent = 0;
    }
    Open();
    Shrink(sock);
    const size_t total = 256 * 1024;
    auto data = Pattern(total, 7);
    for (size_t off = 0; off < total; off += 1024) sock.Send(data.data() + off, 1024);
    ASSERT_GT(sock.Refusals(), 0);
    sock.Pause();
    SlowReader reader(peer, total, 0);
    if (flush) {
      sock.Flush();
      EXPECT_TRUE(sock.FQueueDrained);
      sock.Resume();
    } else {
      test::PumpFor(200);
      sock.Resume();
    }
    ASSERT_TRUE(test::PumpUntil([&] { return dataSent >= 1 && reader.done; }, 30000));
    reader.thread.join();
    EXPECT_TRUE(reader.received == data);
    test::PumpFor(50);
    EXPECT_EQ(dataSent, 1);
  }
}

// ---------------------------------------------------------------- a reset peer

TEST_F(SendTest, SendToAResetPeerClosesAndReportsTheCode) {
  Open();
  Reset(peer);
  peer = -1;
  std::vector<uint8_t> data = Pattern(1000);
  // The reset is seen by the first send after it reaches us; bounded retry in
  // case it is still on its way.
  for (int i = 0; i < 200 && sock.State() == wsConnected; ++i) {
    sock.Send(data.data(), 1000);
    if (sock.State() == wsConnected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sock.State(), wsClosed);
  EXPECT_EQ(closedCodes, (std::vector<uint16_t>{10054}));
  EXPECT_GT(sock.Unsent(), 0) << "queued bytes stay queued";
  EXPECT_TRUE(sock.FQueueDrained) << "reset by the close";
  EXPECT_FALSE(sock.FClosedEventFired) << "cleared by the close, for the next connection";
  test::PumpFor(100);
  EXPECT_EQ(closedCodes.size(), 1u) << "the close notification of the old handle is ignored";
  EXPECT_EQ(dataSent, 0) << "nothing announced for a connection that is gone";
}

TEST_F(SendTest, PeerResetWhileDataIsQueuedEndsTheSessionOnceWithTheCode) {
  int small = 4096;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Open();
  WSocket_setsockopt(sock.HSocket(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), int(sizeof small));
  auto data = Pattern(2 * 1024 * 1024);
  sock.Send(data.data(), int32_t(data.size()));
  ASSERT_FALSE(sock.FQueueDrained);
  test::PumpFor(50);
  Reset(peer);
  peer = -1;
  EXPECT_TRUE(test::PumpUntil([&] { return !closedCodes.empty(); }));
  test::PumpFor(100);
  EXPECT_EQ(closedCodes, (std::vector<uint16_t>{10054}));
  EXPECT_EQ(sock.State(), wsClosed);
  EXPECT_EQ(dataSent, 0);
}

// ---------------------------------------------------------------- SendFlags

TEST(SendFlags, MapsToTheFlagsWordAndRefusesOtherValues) {
  for (bool withOnError : {false, true}) {
    SCOPED_TRACE(withOnError ? "OnError assigned" : "exception");
    Probe s;
    int errors = 0;
    if (withOnError) s.OnError = [&](TObject*) { ++errors; };
    auto messageOf = [&](const std::function<void()>& f) -> std::string {
      try {
        f();
      } catch (const ESocketException& e) {
        return e.Message();
      }
      return "";
    };
    EXPECT_EQ(s.SendFlags(), wsSendNormal);
    s.SetSendFlags(wsSendUrgent);
    EXPECT_EQ(s.SendFlagBits(), 1);
    EXPECT_EQ(s.SendFlags(), wsSendUrgent);
    s.SetSendFlags(wsSendNormal);
    EXPECT_EQ(s.SendFlagBits(), 0);
    EXPECT_EQ(s.GetSendFlags(), wsSendNormal);

    s.SetSendFlags(wsSendUrgent);
    std::string msg = messageOf([&] { s.SetSendFlags(TSocketSendFlags(2)); });
    EXPECT_EQ(msg, withOnError ? "" : "Invalid SendFlags");
    EXPECT_EQ(s.SendFlagBits(), 1) << "unchanged";

    s.SendFlagBits() = 5;
    TSocketSendFlags got = wsSendUrgent;
    msg = messageOf([&] { got = s.SendFlags(); });
    EXPECT_EQ(msg, withOnError ? "" : "Invalid internal SendFlags");
    if (withOnError) {
      EXPECT_EQ(got, wsSendNormal);
    }
    EXPECT_EQ(errors, withOnError ? 2 : 0);
    EXPECT_EQ(s.LastError(), 0) << "not a Winsock failure";
  }
}

TEST_F(SendTest, UrgentFlagReachesTheWireAndSurvivesAClose) {
  sock.SetSendFlags(wsSendUrgent);
  Open();
  EXPECT_EQ(sock.SendStr("!"), 1);
  pollfd p{peer, POLLPRI, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(::recv(peer, &c, 1, MSG_OOB), 1);
  EXPECT_EQ(c, '!');
  sock.Close();
  EXPECT_EQ(sock.SendFlags(), wsSendUrgent);
}

// ---------------------------------------------------------------- datagrams

namespace {

// A POSIX datagram socket bound to 127.0.0.1 with a kernel-chosen port.
struct UdpPeer {
  int fd = -1;
  uint16_t port = 0;
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    SetRecvTimeout(fd, 5000);
  }
  ~UdpPeer() { ::close(fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  sockaddr_in Addr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // One datagram, or empty after the time-out.
  std::vector<uint8_t> Take(int timeoutMs = 5000) {
    SetRecvTimeout(fd, timeoutMs);
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
};

}  // namespace

TEST(SendUdp, SendOf3000BytesLeavesAsDatagramsOf1514And1486) {
  UdpPeer rx;
  Probe s;
  int connected = 0;
  s.OnSessionConnected = [&](TObject*, uint16_t e) {
    EXPECT_EQ(e, 0);
    ++connected;
  };
  s.SetProto("udp");
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(rx.port));
  s.Connect();
  EXPECT_EQ(s.State(), wsConnected);
  EXPECT_EQ(connected, 1) << "before Connect returns";
  auto data = Pattern(3000);
  EXPECT_EQ(s.Send(data.data(), 3000), 3000);
  auto d1 = rx.Take();
  auto d2 = rx.Take();
  EXPECT_EQ(d1.size(), 1514u);
  EXPECT_EQ(d2.size(), 1486u);
  d1.insert(d1.end(), d2.begin(), d2.end());
  EXPECT_EQ(d1, data);
  EXPECT_EQ(rx.Take(100).size(), 0u) << "no third datagram";
}

TEST(SendUdp, SendToBypassesTheQueueAndReportsOnlyItsResult) {
  UdpPeer rx, other;
  Probe s;
  s.SetProto("udp");
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(rx.port));
  s.Connect();
  ASSERT_EQ(s.State(), wsConnected);
  char none[4];
  ASSERT_EQ(s.Receive(none, 4), -1);
  ASSERT_EQ(s.LastError(), 10035);

  s.PutStringInSendBuffer("queued");
  auto data = Pattern(2000);
  EXPECT_EQ(s.SendTo(other.Addr(), 16, data.data(), 2000), 2000);
  EXPECT_TRUE(s.offered.empty()) << "not through the queue";
  EXPECT_EQ(other.Take(), data);
  EXPECT_EQ(s.LinkFills(), (Ints{6})) << "queued bytes untouched";
  EXPECT_EQ(rx.Take(100).size(), 0u);

  s.Close();
  EXPECT_EQ(s.SendTo(other.Addr(), 16, data.data(), 10), -1);
  EXPECT_EQ(s.LastError(), 10035) << "a failed SendTo leaves LastError alone";
}

TEST(SendUdp, ListeningDatagramSocketSendsToItsOwnAddress) {
  uint16_t port;
  {
    UdpPeer probe;  // a free port, released again
    port = probe.port;
  }
  Probe s;
  int connected = 0;
  std::vector<std::pair<std::string, uint16_t>> got;
  s.OnSessionConnected = [&](TObject*, uint16_t) { ++connected; };
  s.OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[2048];
    sockaddr_in from{};
    int32_t fromLen = int32_t(sizeof from);
    int32_t n = s.ReceiveFrom(buf, sizeof buf, from, fromLen);
    if (n > 0) got.emplace_back(std::string(buf, size_t(n)), ntohs(from.sin_port));
  };
  s.SetProto("udp");
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(port));
  s.Listen();
  EXPECT_EQ(s.State(), wsConnected);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(s.SendStr("to myself"), 9);
  EXPECT_TRUE(test::PumpUntil([&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "to myself");
  EXPECT_EQ(got[0].second, port) << "sent from its own address";
  EXPECT_EQ(s.ReadCount(), 9);
  // Other peers are reached with SendTo.
  UdpPeer rx;
  EXPECT_EQ(s.SendTo(rx.Addr(), 16, "elsewhere", 9), 9);
  auto d = rx.Take();
  EXPECT_EQ(std::string(d.begin(), d.end()), "elsewhere");
}

// ---------------------------------------------------------------- component pair

// A listening component accepts; a second one adopts the handle with Dup and
// sends to a component client, which reads in the pieces it likes.
TEST(SendPair, AcceptedAndDuplicatedSocketSendsToAComponentClient) {
  TCustomWSocket server(nullptr);
  Probe served;
  Probe client;
  server.OnSessionAvailable = [&](TObject*, uint16_t e) {
    EXPECT_EQ(e, 0);
    served.Dup(server.Accept());
  };
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.Listen();
  ASSERT_EQ(server.State(), wsListening);
  sockaddr_in local{};
  int32_t len = int32_t(sizeof local);
  ASSERT_EQ(server.GetSockName(local, len), 0);

  std::vector<uint8_t> received;
  client.OnDataAvailable = [&](TObject*, uint16_t) {
    uint8_t buf[777];
    int32_t n = client.Receive(buf, sizeof buf);
    if (n > 0) received.insert(received.end(), buf, buf + n);
  };
  int sent = 0;
  served.OnDataSent = [&](TObject*, uint16_t) { ++sent; };
  client.SetAddr("127.0.0.1");
  client.SetPort(std::to_string(ntohs(local.sin_port)));
  client.Connect();
  ASSERT_TRUE(test::PumpUntil([&] { return served.State() == wsConnected && client.State() == wsConnected; }));
  ASSERT_TRUE(test::PumpUntil([&] { return sent == 1; })) << "the adopted connection's own FD_WRITE";

  auto data = Pattern(200000, 3);
  EXPECT_EQ(served.Send(data.data(), int32_t(data.size())), int32_t(data.size()));
  EXPECT_TRUE(test::PumpUntil([&] { return received.size() >= data.size() && sent == 2; }));
  EXPECT_EQ(received, data);
  EXPECT_EQ(client.ReadCount(), int32_t(data.size()));
  test::PumpFor(50);
  EXPECT_EQ(sent, 2);
}

TEST_F(SendTest, FlushEndsOnASendFailureThatOnErrorKeepsFromRaising) {
  Open();
  int errors = 0;
  sock.OnError = [&](TObject*) { ++errors; };
  sock.Shutdown(1);  // every send now fails with 10058, which is not a lost connection
  std::vector<uint8_t> data = Pattern(100);
  sock.Send(data.data(), 100);
  ASSERT_GE(errors, 1);
  EXPECT_EQ(sock.LastError(), WSAESHUTDOWN);
  EXPECT_FALSE(sock.FQueueDrained);
  sock.Flush();  // must come back rather than retry for ever
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(sock.State(), wsConnected);
}
