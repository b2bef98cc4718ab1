// Windows Sockets stand-in on real loopback sockets: the re-enabling rule of
// every event, stale handles, argument checks, start-up state, look-ups.
#include "Winsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FdExhaustion.h"
#include "TestPump.h"
#include "TestingSeams.h"

using namespace brelvik;
namespace ws = brelvik::wsock32;

namespace {

// Both numbers lie at or above WM_USER, so NoteProc records them, and they differ so that Events
// can leave look-up replies out of a socket's history.
constexpr UINT kSelectMsg = WM_USER + 1;
constexpr UINT kLookupMsg = WM_USER + 2;

// One recorded message with its lParam already split. For a look-up reply, wp is the request
// handle instead of a socket, and event holds the reply's length word instead of an FD_ bit.
struct Note {
  UINT msg;
  WPARAM wp;
  uint16_t event;
  uint16_t error;
};
// Each thread records what its own windows receive, so no lock is needed. The list outlives a
// single test, which is why SetUp empties it and why the thread in the last test starts with its
// own clear.
thread_local std::vector<Note> tNotes;

// Runs only when a message is dispatched, so a test sees no notes until it pumps. The low 16 bits
// of lParam become the event and the high 16 bits the error: (10061 << 16) | FD_CONNECT is noted
// as FD_CONNECT with error 10061. Messages below WM_USER, such as those of creation and
// destruction, are not noted.
LRESULT NoteProc(HWND, UINT m, WPARAM w, LPARAM l) {
  if (m >= WM_USER) tNotes.push_back({m, w, WSAGETSELECTEVENT(l), WSAGETSELECTERROR(l)});
  return 0;
}

// Registers the class on the first call and finds it again afterwards, since registering a name
// twice fails. The window belongs to the calling thread, so the thread that calls this must also
// be the one that pumps.
HWND NoteWindow() {
  WNDCLASSA wc{};
  if (!GetClassInfoA(ModuleInstance(), "TestNoteClass", &wc)) {
    wc.lpfnWndProc = NoteProc;
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = "TestNoteClass";
    RegisterClassA(&wc);
  }
  return CreateWindowExA(0, "TestNoteClass", "", 0, 0, 0, 0, 0, 0, 0, ModuleInstance(), nullptr);
}

// Port and address go in network byte order. Port 0 asks bind to choose a free port, which
// getsockname then tells.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Gives each test a started Winsock, a window of its own and an empty note list. Tests that need
// the state before start-up, or a thread with no queue yet, use plain TEST instead. Sockets are
// closed by the tests themselves, normally before TearDown.
class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(WSAStartup(0x0101, &d), 0);
    wnd = NoteWindow();
    // Cleared after the window is made, so notes left by an earlier test on this thread cannot
    // count in this one.
    tNotes.clear();
  }
  void TearDown() override {
    DestroyWindow(wnd);
    WSACleanup();
  }
  // Events of this socket seen so far, in order.
  std::vector<uint16_t> Events(SOCKET s, long which = 0xFF) const {
    // The second parameter is a mask: a note passes when its event shares a bit with it. The
    // default 0xFF lets through every event from FD_READ (0x01) to FD_CLOSE (0x20).
    std::vector<uint16_t> r;
    for (const auto& n : tNotes)
      if (n.msg == kSelectMsg && n.wp == s && (n.event & which)) r.push_back(n.event);
    return r;
  }
  // Counts from the last clear of tNotes, not from the last call, so tests compare against running
  // totals such as 1, 2, 3.
  int Count(SOCKET s, long event) const { return int(Events(s, event).size()); }
  // Searches from the newest note backwards. The pointer leads into tNotes, so the next recorded
  // message may invalidate it: use it before pumping again. It is null when there is no match, so
  // callers first wait until Count shows the event.
  const Note* Last(SOCKET s, long event) const {
    for (auto it = tNotes.rbegin(); it != tNotes.rend(); ++it)
      if (it->wp == s && it->event == event) return &*it;
    return nullptr;
  }
  // A selected stream socket connected to a POSIX peer; returns the peer fd.
  int ConnectedPair(SOCKET& s, test::LoopbackListener& l) {
    // The caller owns both ends afterwards: the socket goes to closesocket, the returned
    // descriptor to the host's close.
    s = ws::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    // Selecting comes before connecting: it makes the socket non-blocking, which is why
    // WSAEWOULDBLOCK is an accepted result of connect below, and it puts FD_CONNECT in the mask
    // before the connection can complete.
    EXPECT_EQ(WSAAsyncSelect(s, wnd, kSelectMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    sockaddr_in a = Loopback(l.port);
    int rc = ws::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    int peer = l.AcceptOne();
    EXPECT_GE(peer, 0);
    // Only FD_CONNECT is waited for. The first FD_WRITE may still be on its way when this returns,
    // so tests that count writes pump for it themselves.
    EXPECT_TRUE(test::PumpUntil([&] { return Count(s, FD_CONNECT) == 1; }));
    return peer;
  }
  // A selected stream socket listening on a loopback port, which goes to a.
  SOCKET SelectedListener(sockaddr_in& a, long mask) {
    SOCKET ls = ws::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 picks a free port; getsockname then overwrites the address with the real
    // one, which clients connect to.
    a = Loopback(0);
    int len = sizeof a;
    // The chain runs bind, getsockname, listen and select in that order and stops at the first
    // failure, which closes the socket and gives INVALID_SOCKET.
    if (ws::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ws::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ws::listen(ls, 5) != 0 ||
        WSAAsyncSelect(ls, wnd, kSelectMsg, mask) != 0) {
      closesocket(ls);
      return INVALID_SOCKET;
    }
    return ls;
  }
  HWND wnd = 0;
};

}  // namespace

// Needs a process in which no start-up is in force, hence no fixture. The first check is an
// assertion because the rest means nothing if an earlier test left Winsock started.
TEST(WinsockStartup, CallsOutsideStartupFailWith10093) {
  ASSERT_EQ(ws::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  WSADATA d;
  ASSERT_EQ(WSAStartup(0x0101, &d), 0);
  EXPECT_EQ(d.wVersion, 0x0101);
  EXPECT_GT(std::strlen(d.szDescription), 0u);
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(WSACleanup(), 0);
  // The last clean-up closed the socket, and calls fail again.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // The low byte is the major version, so 0x0001 asks for 1.0 and 0x0101 for 1.1. The refused
  // request counts as no start-up, so no WSACleanup follows it.
  EXPECT_EQ(WSAStartup(0x0001, &d), WSAVERNOTSUPPORTED);
}

// Each row has one thing wrong with it, mostly on the same open socket, so the code can be put
// down to that one argument.
TEST_F(Winsock, BadArgumentsFailWithWinsockCodes) {
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(1);
  char buf[8];
  // Shorter than the 16 bytes of a sockaddr_in, for the getsockname row.
  int len = 4;
  uint32_t arg = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"unknown handle", [&] { return ws::send(0x7FFFFFF0u, buf, 1, 0); }, WSAENOTSOCK},
      {"closesocket unknown", [&] { return closesocket(12345678u); }, WSAENOTSOCK},
      {"connect null address", [&] { return ws::connect(s, nullptr, 16); }, WSAEFAULT},
      {"bind short length", [&] { return ws::bind(s, reinterpret_cast<sockaddr*>(&a), 8); }, WSAEFAULT},
      {"send negative length", [&] { return ws::send(s, buf, -1, 0); }, WSAEINVAL},
      {"recv null buffer", [&] { return ws::recv(s, nullptr, 4, 0); }, WSAEFAULT},
      {"getsockname short", [&] { return ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len); }, WSAEFAULT},
      {"ioctlsocket null", [&] { return ioctlsocket(s, long(FIONREAD), nullptr); }, WSAEFAULT},
      {"ioctlsocket bad command", [&] { return ioctlsocket(s, 0x1234, &arg); }, WSAEINVAL},
      {"setsockopt short linger", [&] { return ws::setsockopt(s, SOL_SOCKET, SO_LINGER, buf, 2); }, WSAEFAULT},
      {"select to no window", [&] { return WSAAsyncSelect(s, 0, kSelectMsg, FD_READ); }, WSAEINVAL},
      {"shutdown bad how", [&] { return ws::shutdown(s, 7); }, WSAEINVAL},
      {"getpeername unconnected",
       [&] {
         // A full-sized length, so that the missing connection is the reason for the failure and
         // not the size, as in the getsockname row.
         int l = 16;
         return ws::getpeername(s, reinterpret_cast<sockaddr*>(&a), &l);
       },
       WSAENOTCONN},
  };
  for (auto& c : cases) {
    // Clears the code of the previous row, which could otherwise pass for this one's when two
    // neighbouring rows expect the same value.
    WSASetLastError(0);
    EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
    EXPECT_EQ(WSAGetLastError(), c.code) << c.what;
  }
  EXPECT_EQ(closesocket(s), 0);
}

TEST_F(Winsock, HandlesAreNeverReusedAndStaleReadinessIsIgnored) {
  test::LoopbackListener l;
  SOCKET a;
  int peer = ConnectedPair(a, l);
  EXPECT_EQ(closesocket(a), 0);
  // Data for the closed socket: nothing may be posted for any handle.
  ::send(peer, "x", 1, 0);
  // Made right after the close, when the host may give out the same descriptor number again. The
  // handle must differ all the same, or late events of the old socket would be taken for the new
  // one's.
  SOCKET b = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(a, b);
  test::PumpFor(50);
  EXPECT_EQ(Count(a, FD_READ), 0);
  // This socket was never selected, so any note for it would have to come from the closed one.
  EXPECT_EQ(Count(b, 0xFF), 0);
  ::close(peer);
  closesocket(b);
}

// Many sockets at once, closed in turns: each is found by its handle until
// it is closed, also by a thread that never used it, and never after.
TEST_F(Winsock, ManySocketsAreFoundByHandleUntilClosedAlsoFromAnotherThread) {
  // Taken as a baseline, so the test counts only its own sockets.
  const int before = testing_seams::OpenSocketCount();
  std::vector<SOCKET> socks;
  for (int i = 0; i < 400; ++i) {
    // Every fifth socket is a datagram one, so a look-up that lands on the wrong socket can show
    // up as a wrong type and not only as a failure.
    socks.push_back(ws::socket(AF_INET, i % 5 == 0 ? SOCK_DGRAM : SOCK_STREAM, 0));
    ASSERT_NE(socks.back(), INVALID_SOCKET);
  }
  EXPECT_EQ(testing_seams::OpenSocketCount(), before + 400);
  // Closes indexes 0, 3, ... 399, which is 134 sockets, and leaves 266 open among the gaps.
  for (int i = 0; i < 400; i += 3) EXPECT_EQ(closesocket(socks[size_t(i)]), 0);
  // Collects the wrong indexes instead of checking on the spot, so one comparison per thread lists
  // them all.
  auto check = [&](std::vector<std::string>& wrong) {
    for (int i = 0; i < 400; ++i) {
      int type = 0, len = sizeof type;
      const int rc = ws::getsockopt(socks[size_t(i)], SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len);
      const bool open = i % 3 != 0;
      // An open socket is wrong if the call fails or the type differs; a closed one is wrong if
      // the call succeeds or fails with another code. Index 5 is open and must be a datagram
      // socket; index 6 is closed and must give WSAENOTSOCK.
      if (open ? rc != 0 || type != (i % 5 == 0 ? SOCK_DGRAM : SOCK_STREAM)
               : rc != SOCKET_ERROR || WSAGetLastError() != WSAENOTSOCK)
        wrong.push_back(std::to_string(i));
    }
  };
  std::vector<std::string> here, there;
  check(here);
  std::thread other([&] { check(there); });
  other.join();
  EXPECT_EQ(here, std::vector<std::string>{}) << "wrong answers on the making thread";
  EXPECT_EQ(there, std::vector<std::string>{}) << "wrong answers on another thread";
  for (int i = 0; i < 400; ++i) {
    if (i % 3 == 0) continue;
    EXPECT_EQ(closesocket(socks[size_t(i)]), 0);
  }
  EXPECT_EQ(testing_seams::OpenSocketCount(), before);
}

TEST_F(Winsock, ConnectPostsConnectThenWriteAndRefusalCarries10061) {
  test::LoopbackListener l;
  SOCKET s;
  int peer = ConnectedPair(s, l);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_WRITE) == 1; }));
  auto ev = Events(s);
  // Guards the two indexed reads that follow.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], FD_CONNECT);
  EXPECT_EQ(ev[1], FD_WRITE);
  EXPECT_EQ(Last(s, FD_CONNECT)->error, 0);
  ::close(peer);
  closesocket(s);

  SOCKET r = ws::socket(AF_INET, SOCK_STREAM, 0);
  WSAAsyncSelect(r, wnd, kSelectMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
  sockaddr_in a = Loopback(test::UnusedLoopbackPort());
  int rc = ws::connect(r, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The call may succeed or report that it is under way, but the refusal itself must arrive by
  // message, not as the result of connect.
  if (rc == SOCKET_ERROR) {
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  ASSERT_TRUE(test::PumpUntil([&] { return Count(r, FD_CONNECT) == 1; }));
  EXPECT_EQ(Last(r, FD_CONNECT)->error, WSAECONNREFUSED);
  // Time for stray events to arrive: a failed connection must be followed by neither FD_WRITE nor
  // FD_CLOSE.
  test::PumpFor(30);
  EXPECT_EQ(Count(r, FD_WRITE), 0);
  EXPECT_EQ(Count(r, FD_CLOSE), 0);
  closesocket(r);
}

TEST_F(Winsock, ReadIsPostedOnceUntilRecvAndAgainWhileDataRemains) {
  test::LoopbackListener l;
  SOCKET s;
  int peer = ConnectedPair(s, l);
  ASSERT_EQ(::send(peer, "0123456789", 10, 0), 10);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 1; }));
  ::send(peer, "abc", 3, 0);
  test::PumpFor(30);
  EXPECT_EQ(Count(s, FD_READ), 1) << "no second FD_READ before recv";
  char buf[32];
  ASSERT_EQ(ws::recv(s, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  uint32_t waiting = 0;
  ASSERT_EQ(ioctlsocket(s, long(FIONREAD), &waiting), 0);
  // 10 and 3 bytes were sent and 4 were read, so 9 are left, including those that came without a
  // notification of their own.
  EXPECT_EQ(waiting, 9u);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 2; })) << "data remains: posted again";
  EXPECT_EQ(ws::recv(s, buf, 4, MSG_PEEK), 4);
  // The peek takes nothing away, so the next full read still begins at the same "4567" and returns
  // all 9 bytes.
  EXPECT_EQ(std::string(buf, 4), "4567");
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 3; })) << "a peek re-enables too";
  EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf, 9), "456789abc");
  test::PumpFor(30);
  EXPECT_EQ(Count(s, FD_READ), 3) << "drained: nothing more";
  // An empty but open connection gives WSAEWOULDBLOCK. A result of 0 would mean the end of the
  // stream.
  EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ::send(peer, "wxyz", 4, 0);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 4; })) << "new data after a drain";
  // A read that takes exactly what is there leaves nothing to announce.
  EXPECT_EQ(ws::recv(s, buf, 4, 0), 4);
  test::PumpFor(30);
  EXPECT_EQ(Count(s, FD_READ), 4);
  EXPECT_EQ(ws::recv(s, buf, 4, 0), SOCKET_ERROR);
  ::close(peer);
  closesocket(s);
}

// Reads that fill the caller's buffer learn from the kernel what they left;
// FIONREAD gives that count, and the true one again once new data has come.
TEST_F(Winsock, FionreadAfterReadsThatFillTheBufferCountsWhatIsLeft) {
  test::LoopbackListener l;
  SOCKET s;
  int peer = ConnectedPair(s, l);
  std::vector<char> data(10000, 'd');
  ASSERT_EQ(::send(peer, data.data(), data.size(), 0), 10000);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 1; }));
  std::vector<char> buf(4000);
  auto waiting = [&] {
    // Starts with a number none of the checks expects, so a call that succeeds without writing the
    // count is noticed.
    uint32_t n = 12345;
    EXPECT_EQ(ioctlsocket(s, long(FIONREAD), &n), 0);
    return n;
  };
  ASSERT_EQ(ws::recv(s, buf.data(), 4000, 0), 4000);
  EXPECT_EQ(waiting(), 6000u);
  ASSERT_EQ(ws::recv(s, buf.data(), 4000, 0), 4000);
  EXPECT_EQ(waiting(), 2000u);
  ASSERT_EQ(::send(peer, data.data(), 500, 0), 500);
  // Pumping lets the library see that new data came. Only then is the count expected to go from
  // 2000 to 2500.
  test::PumpFor(30);
  EXPECT_EQ(waiting(), 2500u) << "new data counts once its edge is seen";
  ASSERT_EQ(ws::recv(s, buf.data(), 2000, 0), 2000);
  EXPECT_EQ(waiting(), 500u);
  // The peer closes after one byte more than the next read takes: the
  // kernel's note cannot tell that byte from the close, the count must.
  ASSERT_EQ(::send(peer, data.data(), 1501, 0), 1501);
  ::close(peer);
  test::PumpFor(30);
  // 500 left over plus 1501 new bytes. The next read takes 2000 and leaves exactly the one byte
  // that must be told from the close.
  EXPECT_EQ(waiting(), 2001u);
  ASSERT_EQ(ws::recv(s, buf.data(), 2000, 0), 2000);
  EXPECT_EQ(waiting(), 1u);
  ASSERT_EQ(ws::recv(s, buf.data(), 2000, 0), 1);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(ws::recv(s, buf.data(), 2000, 0), 0) << "end of the stream";
  closesocket(s);
}

// A zero-length read or a peek that finds bytes the last read did not know
// of makes FIONREAD count them before their edge is seen: a caller that
// waits for the end of the stream tells data from the end by that count.
TEST_F(Winsock, ProbeThatFindsNewBytesMakesFionreadCountThem) {
  // Both rounds share one note list. That works because handles are not reused, so the second
  // socket's count starts at 0 without a clear.
  for (bool Peek : {false, true}) {
    SCOPED_TRACE(Peek ? "peek" : "zero-length read");
    test::LoopbackListener l;
    SOCKET s;
    int peer = ConnectedPair(s, l);
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 1; }));
    char buf[16];
    ASSERT_EQ(ws::recv(s, buf, sizeof buf, 0), 3);  // drained: the count is 0
    ASSERT_EQ(::send(peer, "three\n", 6, 0), 6);
    // No pump: the edge of these bytes is not seen yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Peek) EXPECT_EQ(ws::recv(s, buf, sizeof buf, MSG_PEEK), 6);
    else EXPECT_EQ(ws::recv(s, buf, 0, 0), 0);
    uint32_t n = 0;
    EXPECT_EQ(ioctlsocket(s, long(FIONREAD), &n), 0);
    // The count was 0 after the draining read; the probe alone must bring it to 6, since no
    // message was pumped in between.
    EXPECT_EQ(n, 6u);
    ::close(peer);
    closesocket(s);
  }
}

TEST_F(Winsock, WriteIsPostedAgainOnlyAfterAWouldBlock) {
  test::LoopbackListener l;
  SOCKET s;
  int peer = ConnectedPair(s, l);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_WRITE) == 1; }));
  std::vector<char> chunk(65536, 'w');
  // Sending goes on until the buffers on both sides are full. The limit of 256 MiB ends the loop
  // should that never happen, and the assertion after it then fails because rc is still positive.
  long sent = 0;
  int rc;
  while ((rc = ws::send(s, chunk.data(), int(chunk.size()), 0)) > 0 && sent < (256L << 20)) sent += rc;
  ASSERT_EQ(rc, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  test::PumpFor(20);
  EXPECT_EQ(Count(s, FD_WRITE), 1) << "no room yet";
  // The peer drains everything; room comes back and FD_WRITE with it.
  std::thread reader([&] {
    // The peer is read with blocking host calls on a thread of its own, because this thread has to
    // pump to receive FD_WRITE. The loop ends once all sent bytes have arrived, or at an error or
    // the end of the stream.
    std::vector<char> b(65536);
    long got = 0;
    while (got < sent) {
      ssize_t n = ::recv(peer, b.data(), b.size(), 0);
      if (n <= 0) break;
      got += n;
    }
  });
  EXPECT_TRUE(test::PumpUntil([&] { return Count(s, FD_WRITE) == 2; }));
  // Joined before the peer is closed, since the reader uses that descriptor and the local count of
  // sent bytes.
  reader.join();
  test::PumpFor(20);
  EXPECT_EQ(Count(s, FD_WRITE), 2);
  ::close(peer);
  closesocket(s);
}

TEST_F(Winsock, AcceptIsPostedOncePerAcceptAndTheNewSocketInheritsTheSelection) {
  sockaddr_in a{};
  SOCKET ls = SelectedListener(a, FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_NE(ls, INVALID_SOCKET);
  // Plain host sockets act as clients. Their blocking connects complete before any accept, because
  // the listener's queue has room for both.
  int c1 = ::socket(AF_INET, SOCK_STREAM, 0), c2 = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(ls, FD_ACCEPT) == 1; }));
  test::PumpFor(20);
  EXPECT_EQ(Count(ls, FD_ACCEPT), 1) << "two waiting, one notification";
  sockaddr_in peer{};
  int plen = sizeof peer;
  SOCKET n1 = ws::accept(ls, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_NE(n1, INVALID_SOCKET);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(test::PumpUntil([&] { return Count(ls, FD_ACCEPT) == 2; })) << "another one waits";
  // The accepted socket is selected like the listener: writable at once.
  EXPECT_TRUE(test::PumpUntil([&] { return Count(n1, FD_WRITE) == 1; }));
  // The address is optional: null for both pointers is accepted when the caller does not want to
  // know the peer.
  SOCKET n2 = ws::accept(ls, nullptr, nullptr);
  ASSERT_NE(n2, INVALID_SOCKET);
  test::PumpFor(20);
  EXPECT_EQ(Count(ls, FD_ACCEPT), 2) << "none left";
  EXPECT_EQ(ws::accept(ls, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ::close(c1);
  ::close(c2);
  closesocket(n1);
  closesocket(n2);
  closesocket(ls);
}

// The stand-in takes the next waiting connection from the host's queue to
// learn that there is one; to the application it is still waiting: announced
// again when the listener is selected again, handed out by the next accept.
TEST_F(Winsock, AConnectionTakenAheadIsStillAnnouncedWhenTheListenerIsSelectedAgain) {
  sockaddr_in a{};
  SOCKET ls = SelectedListener(a, FD_ACCEPT | FD_READ);
  ASSERT_NE(ls, INVALID_SOCKET);
  int c1 = ::socket(AF_INET, SOCK_STREAM, 0), c2 = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(ls, FD_ACCEPT) == 1; }));
  // Takes the first connection and thereby re-enables FD_ACCEPT, so the second is announced and
  // the count reaches 2 before the selection is changed.
  SOCKET n1 = ws::accept(ls, nullptr, nullptr);
  ASSERT_NE(n1, INVALID_SOCKET);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(ls, FD_ACCEPT) == 2; }));
  // Mask 0 ends the selection. Selecting anew must announce the waiting connection a third time
  // although nothing new arrived.
  ASSERT_EQ(WSAAsyncSelect(ls, wnd, 0, 0), 0);
  ASSERT_EQ(WSAAsyncSelect(ls, wnd, kSelectMsg, FD_ACCEPT | FD_READ), 0);
  EXPECT_TRUE(test::PumpUntil([&] { return Count(ls, FD_ACCEPT) == 3; })) << "still waiting";
  test::PumpFor(20);
  EXPECT_EQ(Count(ls, FD_ACCEPT), 3);
  sockaddr_in peer{};
  int plen = sizeof peer;
  SOCKET n2 = ws::accept(ls, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_NE(n2, INVALID_SOCKET);
  sockaddr_in local{};
  // The client's own port, as the host reports it, must match the peer port accept gave; that
  // shows which of the two connections was handed out.
  socklen_t llen = sizeof local;
  ::getsockname(c2, reinterpret_cast<sockaddr*>(&local), &llen);
  EXPECT_EQ(peer.sin_port, local.sin_port) << "the second connection, with its peer's address";
  ASSERT_EQ(::send(c2, "x", 1, 0), 1);
  EXPECT_TRUE(test::PumpUntil([&] { return Count(n2, FD_READ) == 1; })) << "selected like the listener";
  // The connection taken ahead is handed out once only; after it the listener has nothing more to
  // give.
  EXPECT_EQ(ws::accept(ls, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ::close(c1);
  ::close(c2);
  closesocket(n1);
  closesocket(n2);
  closesocket(ls);
}

// After the peer's end every read gives 0, and a socket whose receiving side
// was shut down here still reads what the peer sends afterwards (the host
// accepts it).
TEST_F(Winsock, ReadsAfterThePeersEndGiveZeroAndALocalShutdownStillReads) {
  {
    test::LoopbackListener l;
    SOCKET s;
    int peer = ConnectedPair(s, l);
    ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
    EXPECT_EQ(Count(s, FD_READ), 0) << "nothing came before the end";
    char buf[8];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 0) << i;
    // Starts at 1 so that the expected 0 must have been written by the call.
    uint32_t waiting = 1;
    EXPECT_EQ(ioctlsocket(s, long(FIONREAD), &waiting), 0);
    EXPECT_EQ(waiting, 0u);
    // The peer still reads: the connection is half closed.
    ASSERT_EQ(ws::send(s, "back", 4, 0), 4);
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
    ::close(peer);
    closesocket(s);
  }
  {
    // The second half starts with an empty history and a fresh connection.
    tNotes.clear();
    test::LoopbackListener l;
    SOCKET s;
    int peer = ConnectedPair(s, l);
    // The value 0 shuts down the receiving side only.
    ASSERT_EQ(ws::shutdown(s, 0), 0);
    test::PumpFor(20);
    ASSERT_EQ(::send(peer, "late", 4, 0), 4);
    ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 1; }));
    char buf[8];
    EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 4);
    ::close(peer);
    closesocket(s);
  }
}

TEST_F(Winsock, CloseIsPostedOnceWithZeroForOrderlyAndResetCodeForReset) {
  struct Case {
    const char* what;
    bool reset;
    uint16_t code;
  } cases[] = {{"orderly", false, 0}, {"reset", true, WSAECONNRESET}};
  for (const auto& c : cases) {
    // Each case counts from an empty list, so a late note from the previous connection plays no
    // part.
    tNotes.clear();
    test::LoopbackListener l;
    SOCKET s;
    int peer = ConnectedPair(s, l);
    ::send(peer, "tail", 4, 0);
    if (c.reset) {
      // Linger switched on with a time of zero makes the host's close send a reset instead of an
      // orderly end.
      linger lg{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(peer);
    ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_CLOSE) == 1; })) << c.what;
    EXPECT_EQ(Last(s, FD_CLOSE)->error, c.code) << c.what;
    if (!c.reset) {
      // Data that came before the close can still be read.
      char buf[8];
      EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 4);
      EXPECT_EQ(ws::recv(s, buf, sizeof buf, 0), 0);
    }
    // Reading the data and the end of the stream must not bring a second FD_CLOSE.
    test::PumpFor(20);
    EXPECT_EQ(Count(s, FD_CLOSE), 1) << c.what;
    closesocket(s);
  }
}

TEST_F(Winsock, SelectingAgainReportsWhatAlreadyHoldsAndMaskZeroStops) {
  test::LoopbackListener l;
  SOCKET s;
  int peer = ConnectedPair(s, l);
  // With the selection ended, the bytes sent next go unannounced but stay in the socket, so the
  // later selection finds them.
  ASSERT_EQ(WSAAsyncSelect(s, wnd, 0, 0), 0);
  ::send(peer, "abc", 3, 0);
  test::PumpFor(30);
  EXPECT_EQ(Count(s, FD_READ), 0) << "deselected";
  ASSERT_EQ(WSAAsyncSelect(s, wnd, kSelectMsg, FD_READ | FD_WRITE | FD_CLOSE), 0);
  EXPECT_TRUE(test::PumpUntil([&] { return Count(s, FD_READ) == 1; })) << "data waiting is reported at once";
  ::close(peer);
  closesocket(s);
}

TEST_F(Winsock, SendToAResetPeerFailsWith10054NotASignal) {
  test::LoopbackListener l;
  SOCKET s;
  int peer = ConnectedPair(s, l);
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);
  // Waits until the reset has arrived here, so the sends that follow meet a connection already
  // known to be dead.
  ASSERT_TRUE(test::PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
  char buf[100] = {};
  int rc = 0;
  // Stops at the first failure, with at most five tries. On the host, writing to a broken
  // connection can raise SIGPIPE, which would end the test program; the caller must see an
  // ordinary error code instead.
  for (int i = 0; i < 5 && rc != SOCKET_ERROR; ++i) rc = ws::send(s, buf, sizeof buf, 0);
  EXPECT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(s);
}

TEST_F(Winsock, DatagramsCarryTheirSizeAndTruncationIsReported) {
  SOCKET u = ws::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(ws::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  // Learns the chosen port, because the socket sends both datagrams to itself.
  ws::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(WSAAsyncSelect(u, wnd, kSelectMsg, FD_READ | FD_WRITE), 0);
  char big[300];
  std::memset(big, 'd', sizeof big);
  ASSERT_EQ(ws::sendto(u, big, 300, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 300);
  ASSERT_EQ(ws::sendto(u, big, 10, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 10);
  ASSERT_TRUE(test::PumpUntil([&] { return Count(u, FD_READ) == 1; }));
  uint32_t n = 0;
  ASSERT_EQ(ioctlsocket(u, long(FIONREAD), &n), 0);
  EXPECT_EQ(n, 300u) << "size of the next datagram";
  char small[100];
  sockaddr_in from{};
  int flen = sizeof from;
  // The 300-byte datagram does not fit in 100 bytes: the call fails, yet the sender's address is
  // filled in. The rest of the datagram is dropped, so the next read gives the 10-byte one and not
  // the remaining 200.
  EXPECT_EQ(ws::recvfrom(u, small, sizeof small, 0, reinterpret_cast<sockaddr*>(&from), &flen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(from.sin_port, a.sin_port);
  EXPECT_EQ(ws::recvfrom(u, small, sizeof small, 0, nullptr, nullptr), 10);
  closesocket(u);
}

// ---------------------------------------------------------------- database

namespace {
// Makes a temporary file with the given text the source of host names for as long as the object
// lives. It must therefore outlive the look-ups that depend on its entries; the destructor changes
// the setting before it deletes the file.
struct HostsFile {
  std::string path;
  explicit HostsFile(const std::string& body) {
    // A writable array, because mkstemp replaces the X characters in place. The path is copied
    // only afterwards, when it holds the real name.
    char tmpl[] = "/tmp/brelvik-hosts-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    ::write(fd, body.data(), body.size());
    ::close(fd);
    winsock_settings::SetHostsFile(path);
  }
  ~HostsFile() {
    winsock_settings::SetHostsFile("");
    std::remove(path.c_str());
  }
};

// Walks the null-terminated address list in order, so callers can compare the order of the entries
// too.
std::vector<std::string> Addresses(const hostent* he) {
  std::vector<std::string> r;
  for (char** p = he->h_addr_list; p && *p; ++p) {
    in_addr a;
    // Copied out because an address inside a caller's byte buffer need not be aligned for in_addr.
    std::memcpy(&a, *p, 4);
    // The text is copied into a string at once, as inet_ntoa may reuse its buffer on the next
    // call. The parentheses around the name keep a host macro of that name from expanding.
    r.push_back((ws::inet_ntoa)(a));
  }
  return r;
}
}  // namespace

TEST_F(Winsock, BlockingDatabaseCalls) {
  HostsFile hosts("127.0.0.2 multi.test alias.test\n127.0.0.3 multi.test\n# comment\n127.0.0.9 other.test\n");
  // The name is found in any case and comes back as the file spells it. Two lines with the same
  // name are merged into one entry, with addresses in file order.
  hostent* he = ws::gethostbyname("MULTI.test");
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "multi.test");
  EXPECT_EQ(Addresses(he), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(ws::gethostbyname("missing.test"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  in_addr nine{};
  nine.s_addr = (ws::inet_addr)("127.0.0.9");
  he = ws::gethostbyaddr(reinterpret_cast<char*>(&nine), 4, AF_INET);
  ASSERT_NE(he, nullptr);
  EXPECT_STREQ(he->h_name, "other.test");
  servent* se = ws::getservbyname("pop3", "tcp");
  ASSERT_NE(se, nullptr);
  // The service port is kept in network byte order and has to be converted before it is compared
  // with 110.
  EXPECT_EQ((ws::ntohs)(uint16_t(se->s_port)), 110);
  EXPECT_EQ(ws::getservbyname("no-such-service", nullptr), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);
  protoent* pe = ws::getprotobyname("udp");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->p_proto, 17);
  // This valid address has the same bits as the failure value, so the result cannot be told from
  // that of the malformed text on the next line.
  EXPECT_EQ((ws::inet_addr)("255.255.255.255"), WINSOCK_INADDR_NONE);
  EXPECT_EQ((ws::inet_addr)("10.0.0.x"), WINSOCK_INADDR_NONE);
  // Room for a one-character name and its terminator only, which is too little for the host's
  // name.
  char name[2];
  EXPECT_EQ(ws::gethostname(name, sizeof name), SOCKET_ERROR) << "buffer too short";
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(Winsock, AsyncLookupWritesTheEntryInsideTheBufferThenPosts) {
  HostsFile hosts("127.0.0.2 multi.test\n127.0.0.3 multi.test\n");
  // Aligned so that the entry can be read in place through a hostent pointer; the next test covers
  // buffers that are not.
  alignas(8) char buf[MAXGETHOSTSTRUCT];
  HANDLE h = WSAAsyncGetHostByName(wnd, kLookupMsg, "multi.test", buf, sizeof buf);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(test::PumpUntil([&] { return !tNotes.empty(); }));
  EXPECT_EQ(tNotes[0].msg, kLookupMsg);
  EXPECT_EQ(tNotes[0].wp, h);
  EXPECT_EQ(tNotes[0].error, 0);
  auto* he = reinterpret_cast<hostent*>(buf);
  EXPECT_EQ(Addresses(he), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  // The reply has to be self-contained: each address pointer must lead back into the caller's
  // buffer.
  for (char** p = he->h_addr_list; *p; ++p) {
    EXPECT_GE(*p, buf);
    EXPECT_LT(*p, buf + sizeof buf);
  }
  // A finished request and an unknown handle are told apart: WSAEALREADY for the first, WSAEINVAL
  // for the second.
  EXPECT_EQ(WSACancelAsyncRequest(h), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
  EXPECT_EQ(WSACancelAsyncRequest(0xDEAD), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  tNotes.clear();
  // Too small for this entry: with 8-byte pointers the record takes 32 bytes and the list of two
  // addresses with its closing null another 24. The request still starts, and the failure comes in
  // the message.
  char tiny[40];
  h = WSAAsyncGetHostByName(wnd, kLookupMsg, "multi.test", tiny, sizeof tiny);
  ASSERT_TRUE(test::PumpUntil([&] { return !tNotes.empty(); }));
  EXPECT_EQ(tNotes[0].error, WSAENOBUFS);

  tNotes.clear();
  h = WSAAsyncGetHostByName(wnd, kLookupMsg, "missing.test", buf, sizeof buf);
  ASSERT_TRUE(test::PumpUntil([&] { return !tNotes.empty(); }));
  EXPECT_EQ(tNotes[0].error, WSAHOST_NOT_FOUND);
}

TEST_F(Winsock, AsyncLookupWorksInABufferAtAnyAddress) {
  // Winsock callers pass plain byte buffers: the entry is laid out without
  // assuming alignment (the record itself is copied out), and its pointer
  // arrays sit where they can be read directly.
  HostsFile hosts("127.0.0.9 reverse.test reverse-alias.test\n");
  // The 16 spare bytes leave a margin around the shifted buffer. At offset 7 there are 7 bytes
  // before it and 9 after it.
  alignas(16) char storage[MAXGETHOSTSTRUCT + 16];
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    char* buf = storage + offset;
    const int len = MAXGETHOSTSTRUCT;
    // A known fill in every byte lets the checks at the end of the round find any write outside
    // the buffer.
    std::memset(storage, 0x5A, sizeof storage);
    tNotes.clear();
    HANDLE h = WSAAsyncGetHostByName(wnd, kLookupMsg, "reverse.test", buf, len);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(test::PumpUntil([&] { return !tNotes.empty(); }));
    ASSERT_EQ(tNotes[0].error, 0);
    hostent he;
    // The record may begin at an odd address, so it is copied out instead of being read through a
    // cast pointer.
    std::memcpy(&he, buf, sizeof he);
    EXPECT_STREQ(he.h_name, "reverse.test");
    EXPECT_EQ(he.h_addrtype, AF_INET);
    EXPECT_EQ(he.h_length, 4);
    // The pointer arrays must be aligned even when the buffer is not, so their place in it has to
    // depend on the buffer's address and not just on fixed offsets.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(he.h_aliases) % alignof(char*), 0u);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(he.h_addr_list) % alignof(char*), 0u);
    ASSERT_NE(he.h_aliases[0], nullptr);
    EXPECT_STREQ(he.h_aliases[0], "reverse-alias.test");
    EXPECT_EQ(he.h_aliases[1], nullptr);
    ASSERT_NE(he.h_addr_list[0], nullptr);
    in_addr a;
    std::memcpy(&a, he.h_addr_list[0], 4);
    EXPECT_STREQ(ws::inet_ntoa(a), "127.0.0.9");
    EXPECT_EQ(he.h_addr_list[1], nullptr);
    // Everything inside the caller's bytes, and the reported length with it.
    EXPECT_LE(size_t(tNotes[0].event), size_t(len));  // the length word of the reply
    for (size_t i = 0; i < offset; ++i) EXPECT_EQ(storage[i], 0x5A) << "byte before the buffer";
    for (size_t i = offset + len; i < sizeof storage; ++i) EXPECT_EQ(storage[i], 0x5A) << "byte after it";
  }
}

TEST_F(Winsock, AfterACancelNothingIsWrittenOrPosted) {
  HostsFile hosts("127.0.0.2 multi.test\n");
  // The delay keeps the look-up pending long enough for the cancel to come first.
  testing_seams::SetLookupDelay(100);
  char buf[MAXGETHOSTSTRUCT];
  std::memset(buf, 0x5A, sizeof buf);
  HANDLE h = WSAAsyncGetHostByName(wnd, kLookupMsg, "multi.test", buf, sizeof buf);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(WSACancelAsyncRequest(h), 0);
  // Pumps for longer than the delay, so a reply that was not held back would have shown up by now.
  test::PumpFor(250);
  // Put back before the checks, because the assertion in the loop leaves the test when it fails
  // and the delay would stay for later tests.
  testing_seams::SetLookupDelay(0);
  EXPECT_TRUE(tNotes.empty());
  for (char c : buf) ASSERT_EQ(c, 0x5A);
  EXPECT_EQ(WSACancelAsyncRequest(h), SOCKET_ERROR);
}

// ---------------------------------------------------------------- descriptors exhausted

TEST(WinsockExhausted, QueueMadeWithoutDescriptorsSleepsAndWorksOnceTheyAreFree) {
  if (!test::FdExhaustion::Usable) GTEST_SKIP() << "the sanitizer runtime needs descriptors itself";
  WSADATA d;
  ASSERT_EQ(WSAStartup(0x0101, &d), 0);
  test::LoopbackListener l;
  std::atomic<HWND> wnd{0};
  std::atomic<bool> waiting{false};
  // A new thread has no message queue yet, so its queue is made while descriptors are exhausted.
  // The main thread may have one from earlier tests.
  std::thread owner([&] {
    tNotes.clear();
    // Opened beforehand, since opening a socket during the exhaustion fails, as is checked below.
    // The selection needs an existing socket to fail on.
    SOCKET early = ws::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(early, INVALID_SOCKET);
    {
      test::FdExhaustion ex;
      ASSERT_TRUE(ex.Exhausted());
      wnd = NoteWindow();  // this thread's queue is made now
      ASSERT_NE(wnd.load(), 0u);
      // Selecting a socket to its window fails, and says why.
      EXPECT_EQ(WSAAsyncSelect(early, wnd, kSelectMsg, FD_CONNECT), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
      EXPECT_EQ(ws::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
      EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
      // The message wait sleeps instead of returning at once.
      int waits = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      // Waits of 20 within 200 milliseconds make about 10 rounds when the wait really sleeps, far
      // from the limit of 100 checked afterwards. The cap of 100000 only bounds a loop that spins.
      while (std::chrono::steady_clock::now() < end && waits < 100000) {
        WaitMessageTimeout(20);
        ++waits;
      }
      EXPECT_LT(waits, 100) << "the wait spins";
      // A post from another thread still wakes it.
      waiting = true;
      MSG m;
      ASSERT_GT(GetMessageA(&m, 0, 0, 0), 0);
      EXPECT_EQ(m.message, WM_USER + 9);
    }
    // Descriptors are free again: sockets can be selected to the window and
    // their notifications arrive.
    SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(WSAAsyncSelect(s, wnd, kSelectMsg, FD_CONNECT | FD_WRITE), 0);
    sockaddr_in a = Loopback(l.port);
    const int rc = ws::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    EXPECT_TRUE(test::PumpUntil([&] {
      // The fixture's helpers are not available in a plain TEST, so the notes of this thread are
      // searched directly.
      for (const Note& n : tNotes)
        if (n.msg == kSelectMsg && n.wp == s && n.event == FD_CONNECT) return true;
      return false;
    }));
    closesocket(s);
    closesocket(early);
    DestroyWindow(wnd);
  });
  // Waits about five seconds at the least before giving up, so an owner that stopped at a failed
  // assertion cannot hold up the test for ever.
  for (int i = 0; i < 5000 && !waiting.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag is set just before GetMessageA is called; this pause gives the owner time to fall
  // asleep, so that the post has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PostMessageA(wnd, WM_USER + 9, 0, 0);
  // The owner still uses its sockets and window until it ends, so Winsock is cleaned up only after
  // the join.
  owner.join();
  WSACleanup();
}
