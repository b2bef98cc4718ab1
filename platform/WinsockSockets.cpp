// Socket calls of the Windows Sockets stand-in and WSAAsyncSelect.
//
// Handles are numbers of our own, never reused, mapped to host descriptors:
// the host reuses descriptors at once, and a notification still queued for a
// closed socket must never be taken for a new one.
//
// Notifications follow the re-enabling rules: once an event has been posted,
// the next one for it waits for the call that re-enables it (recv for
// FD_READ, a send that would block for FD_WRITE, accept for FD_ACCEPT). The
// descriptors sit edge-triggered in the epoll set of the selected window's
// thread; each edge is checked against those rules before anything is posted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "detail/ThreadQueue.h"
#include "detail/WinsockInternal.h"
#include "testing/TestingSeams.h"

namespace brelvik {
namespace {

enum class Status : uint8_t { Fresh, Connecting, Connected, Listening };

// What few sockets use, made by the first use and kept: a listener's
// connection taken from the host's queue ahead of the application's accept
// (see AnnounceWaitingConnection; none while aheadFd is -1), and the deadline of
// a lingering close that would block.
struct SockRare {
  int aheadFd = -1;
  sockaddr_in6 aheadPeer{};  // room for either family
  uint32_t lingerDeadline = 0;
};

struct SockRec {
  // One per open socket of the process: the members are grouped by size, so
  // that no padding sits between them.
  // Selection.
  std::atomic<HWND> hwnd{0};
  std::atomic<uint64_t> watchThread{0};
  // CallerHarvests() of the watching thread when the registration was made
  // there (its readiness still waits in the set until the next collection).
  uint64_t watchHarvests = ~uint64_t(0);
  std::unique_ptr<SockRare> rare;
  SOCKET handle = INVALID_SOCKET;
  int fd = -1;
  std::atomic<UINT> msg{0};
  // Winsock's event mask is 32 bits wide.
  std::atomic<int32_t> mask{0};
  // Bytes the kernel held after the last stream read (the carried byte not
  // included), or -1 when unknown. Valid until the next readiness edge: for a
  // socket selected for FD_READ, FIONREAD answers from it without asking the
  // kernel, since bytes that came since bring an edge, and FD_READ. A read
  // that found the kernel empty knows 0; one that filled the caller's buffer
  // learns the rest from TCP_INQ, switched on at the first such read.
  int32_t pendingAfterRead = -1;
  // Lingering close on a non-blocking socket: Winsock answers "would block"
  // while data is still going out; we give up and reset after the linger time.
  // The setting as the application made it (the time is kept while
  // lingering is off, as the host keeps it).
  uint16_t lingerSeconds = 0;
  // The host socket's own setting. It differs from the application's only
  // while closesocket gives up a lingering close (then a reset).
  uint16_t hostLingerSeconds = 0;
  int8_t type = SOCK_STREAM;
  uint8_t family = AF_INET;
  bool hostLingerOn = false;
  bool lingerOn = false;
  bool lingerWaiting = false;
  std::atomic<Status> status{Status::Fresh};
  // Re-enabling state of each event.
  std::atomic<bool> readEnabled{true};
  std::atomic<bool> writeEnabled{false};
  std::atomic<bool> acceptEnabled{true};
  std::atomic<bool> closeEnabled{true};
  std::atomic<bool> nonBlocking{false};
  std::atomic<bool> shutWrite{false};
  // A stream read that fills the caller's buffer also reads one byte more
  // into `carry`; it tells whether data remains without asking the kernel,
  // and is handed out first by the next read. Owner thread only.
  bool hasCarry = false;
  char carry = 0;
  bool inqTried = false;
  bool carryDeferred = false;  // its FD_READ waits for the next retrieval
  // The peer's end of the stream has been read (see DataBeforeTheEnd): the
  // host answers every later read with 0 then, whatever comes after it.
  bool atEnd = false;
  bool shutRead = false;  // shutdown of the receiving side asked here
  // Closed: no longer in the table, whatever a thread's cache still holds.
  std::atomic<bool> forgotten{false};
  // The record is its own node of the table (under the table's lock), and
  // counts its references: the table's, each thread cache's and each
  // look-up's (see RecPtr). One allocation per socket.
  std::atomic<uint32_t> refs{0};
  SockRec* nextInTable = nullptr;
};

// A counted reference to a record; the last one frees it.
class RecPtr {
 public:
  RecPtr() = default;
  explicit RecPtr(SockRec* r) noexcept : p_(r) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  RecPtr(const RecPtr& o) noexcept : RecPtr(o.p_) {}
  RecPtr(RecPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RecPtr& operator=(RecPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RecPtr() {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }
  SockRec* get() const noexcept { return p_; }
  SockRec* operator->() const noexcept { return p_; }
  SockRec& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  SockRec* p_ = nullptr;
};

// The open sockets by handle, each record chained into its bucket and
// referenced once by the table. Handles are handed out in sequence, so
// their low bits spread them evenly over a power-of-two number of buckets.
struct Table {
  std::mutex mu;
  std::vector<SockRec*> buckets = std::vector<SockRec*>(64, nullptr);
  size_t count = 0;

  SockRec*& Head(SOCKET h) { return buckets[size_t(h) & (buckets.size() - 1)]; }
  SockRec* FindLocked(SOCKET h) {
    for (SockRec* r = Head(h); r != nullptr; r = r->nextInTable)
      if (r->handle == h) return r;
    return nullptr;
  }
  void InsertLocked(SockRec* r) {
    // Two records a bucket: a server keeps one per connection, and the
    // threads find theirs in their caches first.
    if (count >= 2 * buckets.size()) Grow();
    r->refs.fetch_add(1, std::memory_order_relaxed);
    SockRec*& head = Head(r->handle);
    r->nextInTable = head;
    head = r;
    ++count;
  }
  // Takes r out; the table's reference goes to the caller.
  RecPtr EraseLocked(SockRec* r) {
    for (SockRec** link = &Head(r->handle); *link != nullptr; link = &(*link)->nextInTable) {
      if (*link != r) continue;
      *link = r->nextInTable;
      r->nextInTable = nullptr;
      --count;
      RecPtr taken(r);
      r->refs.fetch_sub(1, std::memory_order_relaxed);  // the table's, now held by `taken`
      return taken;
    }
    return {};
  }
  // Every record, the table emptied.
  std::vector<RecPtr> TakeAllLocked() {
    std::vector<RecPtr> all;
    all.reserve(count);
    for (SockRec*& head : buckets) {
      for (SockRec* r = head; r != nullptr;) {
        SockRec* next = r->nextInTable;
        r->nextInTable = nullptr;
        all.emplace_back(r);
        r->refs.fetch_sub(1, std::memory_order_relaxed);
        r = next;
      }
      head = nullptr;
    }
    count = 0;
    return all;
  }

 private:
  void Grow() {
    std::vector<SockRec*> old(buckets.size() * 2, nullptr);
    old.swap(buckets);
    for (SockRec* head : old)
      for (SockRec* r = head; r != nullptr;) {
        SockRec* next = r->nextInTable;
        SockRec*& h = Head(r->handle);
        r->nextInTable = h;
        h = r;
        r = next;
      }
  }
};

Table& Socks() {
  static Table* t = new Table;
  return *t;
}

std::atomic<SOCKET> gNextHandle{0x100};

// A record found by handle: the record, and the reference that keeps it
// alive when it did not come from the caller's cache.
struct SockRef {
  SockRec* rec = nullptr;
  RecPtr keep;
  SockRec* operator->() const { return rec; }
  SockRec& operator*() const { return *rec; }
  explicit operator bool() const { return rec != nullptr; }
};

// The records this thread used last, by handle, without the table's lock.
// A cached record stays alive through the cache; one that has been closed
// is marked forgotten (before its descriptor is closed) and found no more.
// A reference handed out stays valid until the same thread looks up another
// handle of the same slot, which no call here does while it uses one.
// Handles are handed out in sequence, so the sockets of one collection of
// readiness (up to 64) mostly have slots of their own.
struct SockCache {
  static constexpr unsigned kSize = 64;
  SOCKET handle[kSize] = {};
  RecPtr rec[kSize];
};
thread_local SockCache tSockCache;

// Every call looks its socket up: the cache hit is inlined, the table's
// look-up is not.
[[gnu::noinline]] SockRef FindInTable(SOCKET s) {
  SockCache& c = tSockCache;
  const unsigned i = unsigned(s) % SockCache::kSize;
  RecPtr r;
  {
    auto& t = Socks();
    std::lock_guard<std::mutex> g(t.mu);
    r = RecPtr(t.FindLocked(s));
    if (!r) return {};
  }
  c.handle[i] = s;
  c.rec[i] = r;
  SockRec* p = r.get();
  return {p, std::move(r)};
}

inline SockRef Find(SOCKET s) {
  SockCache& c = tSockCache;
  const unsigned i = unsigned(s) % SockCache::kSize;
  if (c.handle[i] == s && c.rec[i] && !c.rec[i]->forgotten.load(std::memory_order_acquire)) [[likely]]
    return {c.rec[i].get(), RecPtr()};
  return FindInTable(s);
}

// The record for s, or null with 10093 / 10038 set.
inline SockRef Lookup(SOCKET s) {
  if (!detail::WinsockStarted()) return {};
  auto r = Find(s);
  if (!r) detail::SetWsaError(WSAENOTSOCK);
  return r;
}

int Fail(int code) {
  detail::SetWsaError(code);
  return SOCKET_ERROR;
}

int FailErrno() {
  detail::SetWsaErrorFromErrno(errno);
  return SOCKET_ERROR;
}

void Post(SockRec& r, long event, int error) {
  HWND w = r.hwnd.load();
  if (w == 0 || (r.mask.load() & event) == 0) return;
  PostMessageA(w, r.msg.load(), WPARAM(r.handle), WSAMAKESELECTREPLY(uint16_t(event), uint16_t(error)));
}

// Gives the host socket this linger setting unless it has it already. The
// host keeps the time while lingering is off.
bool SetHostLinger(SockRec& r, bool on, int seconds) {
  if (r.hostLingerOn == on && (!on || r.hostLingerSeconds == seconds)) return true;
  linger hl{on ? 1 : 0, seconds};
  if (::setsockopt(r.fd, SOL_SOCKET, SO_LINGER, &hl, sizeof hl) < 0) return false;
  r.hostLingerOn = on;
  if (on) r.hostLingerSeconds = uint16_t(seconds);
  return true;
}

// A connection taken ahead of the application is given up as the host gives
// up one still in a closing listener's queue: with a reset (lingering on
// with no time, unless it has that from the listener already).
void ResetAhead(SockRec& listener) {
  if (!listener.rare || listener.rare->aheadFd < 0) return;
  if (!listener.hostLingerOn || listener.hostLingerSeconds != 0) {
    linger hard{1, 0};
    setsockopt(listener.rare->aheadFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(listener.rare->aheadFd);
  listener.rare->aheadFd = -1;
}

int PendingBytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) < 0) return -1;
  return n;
}

// Bytes waiting for the application, the carried byte included.
int Waiting(const SockRec& r) {
  int n = PendingBytes(r.fd);
  return n < 0 ? n : n + (r.hasCarry ? 1 : 0);
}

int SocketErrorOf(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

// Re-registers a watched socket so that epoll reports its present readiness again.
// Notes when the registration of r was made, for WSAAsyncSelect.
void NoteRegistration(SockRec& r) {
  r.watchHarvests = r.watchThread.load() == detail::CallerQueueId() ? detail::CallerHarvests() : ~uint64_t(0);
}

void Rearm(SockRec& r) {
  if (r.mask.load() != 0 && r.hwnd.load() != 0) {
    detail::WatchForWindow(r.hwnd.load(), r.fd, r.handle, r.watchThread.load());
    NoteRegistration(r);
  }
}

// Whether a connected stream whose peer has ended it still holds data. After
// an orderly end the question is put as a one-byte read into the carry: the
// answer is the byte, or the end itself, which every later read then gets
// without asking the host again (the application reads it when it handles
// FD_CLOSE). With an error pending, or after a shutdown of the receiving side
// here (the host still accepts data then), only the count is asked: a read
// would take the error that FD_CLOSE reports.
bool DataBeforeTheEnd(SockRec& r, uint32_t ev) {
  if (r.hasCarry) return true;
  if ((ev & (EPOLLERR | EPOLLHUP)) || r.shutRead) return Waiting(r) > 0;
  ssize_t n = ::recv(r.fd, &r.carry, 1, MSG_DONTWAIT);
  if (n == 1) {
    r.hasCarry = true;
    return true;
  }
  if (n == 0) {
    r.atEnd = true;
    r.pendingAfterRead = 0;
  }
  return false;
}

// Readiness of a watched descriptor, on the thread that owns its window.
void OnReadiness(uint64_t key, uint32_t ev) {
  auto rp = Find(SOCKET(key));
  if (!rp) return;  // closed since: a stale edge
  SockRec& r = *rp;
  if (ev & EPOLLIN) r.pendingAfterRead = -1;
  if (r.mask.load() == 0) return;
  bool hup = (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;

  if (r.type == SOCK_DGRAM) {
    if ((ev & EPOLLIN) && r.readEnabled.exchange(false)) Post(r, FD_READ, 0);
    if ((ev & EPOLLOUT) && r.writeEnabled.exchange(false)) Post(r, FD_WRITE, 0);
    return;
  }
  switch (r.status.load()) {
    case Status::Fresh: return;
    case Status::Listening:
      if ((ev & EPOLLIN) && r.acceptEnabled.exchange(false)) Post(r, FD_ACCEPT, 0);
      return;
    case Status::Connecting: {
      if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = SocketErrorOf(r.fd);
      if (err != 0) {
        r.status = Status::Fresh;
        Post(r, FD_CONNECT, detail::WsaErrorFromErrno(err));
        return;
      }
      r.status = Status::Connected;
      Post(r, FD_CONNECT, 0);
      r.writeEnabled = false;
      Post(r, FD_WRITE, 0);
      break;  // data or a close may have come with the same edge
    }
    case Status::Connected:
      if ((ev & EPOLLOUT) && r.writeEnabled.exchange(false)) Post(r, FD_WRITE, 0);
      break;
  }
  // Connected stream socket.
  if ((ev & EPOLLIN) && r.readEnabled.load()) {
    // At end of stream EPOLLIN is set without data; then only FD_CLOSE is due.
    if (!hup || DataBeforeTheEnd(r, ev)) {
      r.readEnabled = false;
      Post(r, FD_READ, 0);
    }
  }
  if (hup && r.closeEnabled.exchange(false)) {
    int err = (ev & EPOLLERR) ? SocketErrorOf(r.fd) : 0;
    int code = 0;
    if (err == ECONNRESET || err == EPIPE) code = WSAECONNRESET;
    else if (err != 0) code = detail::WsaErrorFromErrno(err);
    else if ((ev & EPOLLHUP) && !(ev & EPOLLRDHUP)) code = WSAECONNRESET;
    Post(r, FD_CLOSE, code);
  }
}

// A carried byte still unread when the thread next looks for messages is
// announced then; one the application has read meanwhile needs no FD_READ,
// which would only meet an empty socket.
void OnDeferred(uint64_t key) {
  auto rp = Find(SOCKET(key));
  if (!rp) return;
  rp->carryDeferred = false;
  if (rp->hasCarry && rp->readEnabled.exchange(false)) Post(*rp, FD_READ, 0);
}

struct RegisterHandler {
  RegisterHandler() {
    detail::SetReadinessHandler(&OnReadiness);
    detail::SetDeferredHandler(&OnDeferred);
  }
} gRegisterHandler;

// After an accept, a further connection waiting is announced at once. Taking
// it from the host's queue tells whether there is one in the same call that
// the next accept would make anyway; it waits in the listener's record until
// then. Only a selected listener that would announce it does so.
void AnnounceWaitingConnection(SockRec& r) {
  if ((r.mask.load() & FD_ACCEPT) == 0 || r.hwnd.load() == 0) return;
  if (!r.rare) r.rare = std::make_unique<SockRare>();
  sockaddr_in6 peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(r.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    r.rare->aheadFd = fd;
    r.rare->aheadPeer = peer;
    if (r.acceptEnabled.exchange(false)) Post(r, FD_ACCEPT, 0);
    return;
  }
  // None waiting: the next one to come brings an edge.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return;
  // The host could not hand one over (descriptors used up, ...): one may still
  // be waiting, and the application's own accept then meets the failure.
  pollfd p{r.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && r.acceptEnabled.exchange(false)) Post(r, FD_ACCEPT, 0);
}

// A descriptor kept spare for a listener whose accept finds every other one
// in use: opened with the first listener, closed with the others.
std::mutex gSpareMu;
int gSpareFd = -1;

void KeepSpareDescriptor() {
  std::lock_guard<std::mutex> g(gSpareMu);
  if (gSpareFd < 0) gSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Out of descriptors, the first waiting connection cannot be handed out and
// stays first in the host's queue, where it would wait unanswered and keep
// the listener from hearing of later ones. The spare descriptor is given up
// for a moment to take the waiting connections off the queue and reset them
// (their clients learn at once that they were not served); the next one to
// come is announced again, and accepted once descriptors are free.
void DropWaitingConnections(int listenFd) {
  std::lock_guard<std::mutex> g(gSpareMu);
  if (gSpareFd < 0) return;
  ::close(gSpareFd);
  for (int i = 0; i < SOMAXCONN; ++i) {
    pollfd p{listenFd, POLLIN, 0};  // a blocking listener must not wait here
    if (::poll(&p, 1, 0) <= 0) break;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  gSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The length of a socket address of the socket's family (16 or 28 bytes).
int AddrLen(const SockRec& r) { return r.family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in)); }
bool ValidAddrIn(const SockRec& r, const sockaddr* a, int len) { return a != nullptr && len >= AddrLen(r); }

RecPtr Adopt(int fd, int type) {
  RecPtr r(new SockRec);
  r->fd = fd;
  r->type = int8_t(type);
  r->handle = gNextHandle.fetch_add(1);
  if (r->handle == INVALID_SOCKET || r->handle == 0) r->handle = gNextHandle.fetch_add(1);
  {
    auto& t = Socks();
    std::lock_guard<std::mutex> g(t.mu);
    t.InsertLocked(r.get());
  }
  // Its next calls (selecting it, its options) come from this thread. A
  // record this displaces from the cache is still in the table unless it
  // was closed, and no caller here holds a closed one.
  SockCache& c = tSockCache;
  const unsigned i = unsigned(r->handle) % SockCache::kSize;
  c.handle[i] = r->handle;
  c.rec[i] = r;
  return r;
}

// The descriptor is about to be closed, which also takes it out of the
// epoll set (the stand-in never duplicates one); an edge already collected
// for it finds no record.
void Forget(SockRec& r) {
  r.forgotten.store(true, std::memory_order_release);
  r.watchThread.store(0);
  RecPtr tables;  // released after the lock
  auto& t = Socks();
  std::lock_guard<std::mutex> g(t.mu);
  tables = t.EraseLocked(&r);
}

}  // namespace

namespace detail {
void CloseAllSockets() {
  std::vector<RecPtr> all;
  {
    auto& t = Socks();
    std::lock_guard<std::mutex> g(t.mu);
    all = t.TakeAllLocked();
    for (auto& r : all) r->forgotten.store(true, std::memory_order_release);
  }
  for (auto& r : all) {
    detail::Unwatch(r->watchThread.exchange(0), r->fd);
    if (r->status.load() != Status::Listening) SetHostLinger(*r, r->lingerOn, r->lingerSeconds);
    ResetAhead(*r);
    ::close(r->fd);
  }
  std::lock_guard<std::mutex> g(gSpareMu);
  if (gSpareFd >= 0) ::close(gSpareFd);
  gSpareFd = -1;
}
}  // namespace detail

#if BRELVIK_TESTING_SEAMS
namespace testing_seams {
int OpenSocketCount() {
  auto& t = Socks();
  std::lock_guard<std::mutex> g(t.mu);
  return int(t.count);
}
}  // namespace testing_seams
#endif

int WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (lEvent != 0 && !IsWindow(hWnd)) return Fail(WSAEINVAL);
  if (!r->nonBlocking.load()) {
    int fl = fcntl(r->fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(r->fd, F_SETFL, fl | O_NONBLOCK);
    r->nonBlocking = true;
  }
  r->hwnd = hWnd;
  r->msg = wMsg;
  r->mask = int32_t(lEvent);  // Winsock's long is 32 bits wide
  uint64_t oldThread = r->watchThread.load();
  if (lEvent == 0) {
    detail::Unwatch(r->watchThread.exchange(0), r->fd);
    return 0;
  }
  // A new selection reports anew whatever already holds.
  r->readEnabled = true;
  r->acceptEnabled = true;
  r->closeEnabled = true;
  r->writeEnabled = r->type == SOCK_DGRAM || r->status.load() == Status::Connected;
  uint64_t newThread = detail::WindowThread(hWnd);
  if (oldThread != 0 && oldThread != newThread) detail::Unwatch(oldThread, r->fd);
  // Registered with the calling thread's set and nothing collected from it
  // since (an accepted socket taken over by Dup at once): the readiness the
  // registration found still waits there and is handled under this
  // selection, so registering again would only repeat it.
  const bool current = oldThread == newThread && newThread != 0 && newThread == detail::CallerQueueId() &&
                       r->watchHarvests == detail::CallerHarvests();
  if (!current) {
    r->watchThread = detail::WatchForWindow(hWnd, r->fd, r->handle, oldThread == newThread ? oldThread : 0);
    if (r->watchThread.load() == 0) {
      // The window's thread could not make its epoll set or watch the socket
      // (every descriptor, or the kernel's memory for watches, in use): said
      // as such; it works again once there is room.
      const int err = errno;
      if (err == EMFILE || err == ENFILE) return Fail(WSAEMFILE);
      if (err == ENOMEM || err == ENOSPC) return Fail(WSAENOBUFS);
      return Fail(WSAEINVAL);
    }
    NoteRegistration(*r);
  }
  if (r->hasCarry && r->readEnabled.exchange(false)) Post(*r, FD_READ, 0);
  // A connection taken ahead is no longer in the host's queue to be reported.
  if (r->rare && r->rare->aheadFd >= 0 && r->acceptEnabled.exchange(false)) Post(*r, FD_ACCEPT, 0);
  return 0;
}

int closesocket(SOCKET s) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  // The host closes with the application's linger setting (a listener's own
  // close does not linger).
  if (r->status.load() != Status::Listening) {
    bool lingerOn = r->lingerOn;
    int lingerSeconds = r->lingerSeconds;
    if (r->type == SOCK_STREAM && lingerOn && lingerSeconds > 0 && r->nonBlocking.load()) {
      int unsent = 0;
      if (ioctl(r->fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
        if (!r->lingerWaiting) {
          r->lingerWaiting = true;
          if (!r->rare) r->rare = std::make_unique<SockRare>();
          r->rare->lingerDeadline = GetTickCount() + uint32_t(lingerSeconds) * 1000u;
        }
        if (int32_t(GetTickCount() - r->rare->lingerDeadline) < 0) return Fail(WSAEWOULDBLOCK);
        lingerSeconds = 0;  // time is up: drop what is left, as a reset
      } else {
        lingerOn = false;  // nothing left to send: the host's close returns at once
      }
    }
    SetHostLinger(*r, lingerOn, lingerSeconds);
  }
  ResetAhead(*r);
  Forget(*r);
  ::close(r->fd);
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, uint32_t* argp) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == long(FIONREAD)) {
    if (r->type == SOCK_STREAM && r->pendingAfterRead >= 0 && (r->mask.load() & FD_READ)) {
      *argp = uint32_t(r->pendingAfterRead) + (r->hasCarry ? 1u : 0u);
      return 0;
    }
    int n = Waiting(*r);
    if (n < 0) return FailErrno();
    *argp = uint32_t(n);
    return 0;
  }
  if (cmd == long(FIONBIO)) {
    // A socket selected with WSAAsyncSelect cannot be made blocking again.
    if (*argp == 0 && r->mask.load() != 0) return Fail(WSAEINVAL);
    int fl = fcntl(r->fd, F_GETFL);
    if (fl < 0) return FailErrno();
    fl = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (fcntl(r->fd, F_SETFL, fl) < 0) return FailErrno();
    r->nonBlocking = *argp != 0;
    return 0;
  }
  return Fail(WSAEINVAL);
}

namespace wsock32 {

SOCKET socket(int af, int type, int protocol) {
  if (!detail::WinsockStarted()) return INVALID_SOCKET;
  if (af != AF_INET && af != AF_INET6) {
    detail::SetWsaError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    detail::SetWsaError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    detail::SetWsaErrorFromErrno(errno);
    return INVALID_SOCKET;
  }
  if (af == AF_INET6) {
    // As with Windows Sockets 2, an IPv6 socket starts IPv6-only; clearing
    // IPV6_V6ONLY makes it dual stack.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  auto r = Adopt(fd, type);
  r->family = uint8_t(af);
  return r->handle;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (!ValidAddrIn(*r, name, namelen)) return Fail(WSAEFAULT);
  // Windows Sockets lets a stream socket bind a port whose earlier
  // connections still wait in TIME_WAIT (a server restarted at once); the
  // host needs SO_REUSEADDR for that. A live listener on the port is still
  // refused (10048).
  if (r->type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(r->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(r->fd, name, socklen_t(AddrLen(*r))) < 0) return FailErrno();
  return 0;
}

int listen(SOCKET s, int backlog) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (r->type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  // The listener's host linger setting stays the application's: accepted
  // sockets inherit it, so one that is never given a setting nor closed ends
  // with a FIN when the process does (giving them the component's lingering
  // on and no time here would save the adopting call but reset them then,
  // dropping what they still had to send).
  if (::listen(r->fd, backlog) < 0) return FailErrno();
  KeepSpareDescriptor();
  r->status = Status::Listening;
  r->acceptEnabled = true;
  Rearm(*r);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  auto r = Lookup(s);
  if (!r) return INVALID_SOCKET;
  if (addr && (!addrlen || *addrlen < AddrLen(*r))) {
    detail::SetWsaError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  if (r->status.load() != Status::Listening) {
    detail::SetWsaError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  sockaddr_in6 peer{};
  socklen_t len = sizeof peer;
  r->acceptEnabled = true;
  long listenMask = r->mask.load();
  bool nb = listenMask != 0 || r->nonBlocking.load();
  int fd;
  if (r->rare && r->rare->aheadFd >= 0) {
    fd = r->rare->aheadFd;
    peer = r->rare->aheadPeer;
    r->rare->aheadFd = -1;
    if (!nb) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    fd = ::accept4(r->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | (nb ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) DropWaitingConnections(r->fd);
      detail::SetWsaErrorFromErrno(err);
      return INVALID_SOCKET;
    }
  }
  if (addr) {
    std::memcpy(addr, &peer, size_t(AddrLen(*r)));
    *addrlen = AddrLen(*r);
  }
  auto n = Adopt(fd, SOCK_STREAM);
  n->family = r->family;
  n->status = Status::Connected;
  // Made by the host from the listener: its host setting, and to the
  // application the listener's own.
  n->hostLingerOn = r->hostLingerOn;
  n->hostLingerSeconds = r->hostLingerSeconds;
  n->lingerOn = r->lingerOn;
  n->lingerSeconds = r->lingerSeconds;
  AnnounceWaitingConnection(*r);
  // The accepted socket starts with the listening socket's selection.
  long mask = listenMask;
  n->nonBlocking = nb;
  if (mask != 0) {
    n->hwnd = r->hwnd.load();
    n->msg = r->msg.load();
    n->mask = mask;
    n->writeEnabled = true;
    n->watchThread = detail::WatchForWindow(n->hwnd.load(), fd, n->handle);
    NoteRegistration(*n);
  }
  return n->handle;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (!ValidAddrIn(*r, name, namelen)) return Fail(WSAEFAULT);
  if (r->type == SOCK_STREAM) {
    Status st = r->status.load();
    if (st == Status::Connected) return Fail(WSAEISCONN);
    if (st == Status::Connecting) return Fail(WSAEALREADY);
    if (st == Status::Listening) return Fail(WSAEINVAL);
  }
  int rc = ::connect(r->fd, name, socklen_t(AddrLen(*r)));
  if (r->type == SOCK_DGRAM) return rc < 0 ? FailErrno() : 0;
  if (rc == 0) {
    if (r->nonBlocking.load()) {
      // Finished at once; FD_CONNECT still follows from the next edge.
      r->status = Status::Connecting;
      Rearm(*r);
    } else {
      r->status = Status::Connected;
    }
    return 0;
  }
  if (errno == EINPROGRESS) {
    r->status = Status::Connecting;
    Rearm(*r);
    return Fail(WSAEWOULDBLOCK);
  }
  return FailErrno();
}

int shutdown(SOCKET s, int how) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (how < 0 || how > 2) return Fail(WSAEINVAL);
  if (::shutdown(r->fd, how) < 0) return FailErrno();
  if (how >= 1) r->shutWrite = true;
  if (how != 1) r->shutRead = true;
  return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (len < 0) return Fail(WSAEINVAL);
  if (!buf && len > 0) return Fail(WSAEFAULT);
  ssize_t n = ::send(r->fd, buf, size_t(len), flags | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN) r->writeEnabled = true;
    if (errno == EPIPE) return Fail(r->shutWrite.load() ? WSAESHUTDOWN : WSAECONNRESET);
    if (errno == EDESTADDRREQ) return Fail(WSAENOTCONN);
    return FailErrno();
  }
  // The stack took only part: the rest waits for room, which FD_WRITE reports.
  if (n < len) r->writeEnabled = true;
  return int(n);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (len < 0) return Fail(WSAEINVAL);
  if (!buf && len > 0) return Fail(WSAEFAULT);
  if (r->type == SOCK_STREAM) return send(s, buf, len, flags);
  if (!ValidAddrIn(*r, to, tolen)) return Fail(WSAEFAULT);
  ssize_t n = ::sendto(r->fd, buf, size_t(len), flags | MSG_NOSIGNAL, to, socklen_t(AddrLen(*r)));
  if (n < 0) {
    if (errno == EAGAIN) r->writeEnabled = true;
    return FailErrno();
  }
  return int(n);
}

namespace {
// The bytes left in the kernel as the TCP_INQ note of a read gives them, or
// -1. A note of 1 may also mean only that the peer has closed, so it is not
// taken.
int32_t PendingFromControl(msghdr& mh) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int inq;
    std::memcpy(&inq, CMSG_DATA(c), sizeof inq);
    return inq >= 0 && inq != 1 ? int32_t(inq) : -1;
  }
  return -1;
}

// Stream read with the carried byte: hands out a carried byte first, and
// reads one byte past a full buffer into the carry. Returns bytes for the
// caller, or -1 with errno set.
ssize_t StreamRead(SockRec& r, char* buf, int len, int flags) {
  if (flags & MSG_OOB) return ::recv(r.fd, buf, size_t(len), flags);
  if (r.atEnd && !r.hasCarry) return 0;
  if (flags & MSG_PEEK) {
    if (!r.hasCarry) {
      ssize_t n = ::recv(r.fd, buf, size_t(len), flags);
      if (n > 0) r.pendingAfterRead = -1;  // what it saw may have come since the last read
      return n;
    }
    buf[0] = r.carry;
    if (len == 1) return 1;
    ssize_t n = ::recv(r.fd, buf + 1, size_t(len - 1), flags | MSG_DONTWAIT);
    return 1 + (n > 0 ? n : 0);
  }
  size_t got = 0;
  if (r.hasCarry) {
    buf[0] = r.carry;
    r.hasCarry = false;
    got = 1;
    flags |= MSG_DONTWAIT;  // the caller already has data; never block for more
  }
  iovec iov[2] = {{buf + got, size_t(len) - got}, {&r.carry, 1}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  if (r.inqTried) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
  }
  ssize_t n = ::recvmsg(r.fd, &mh, flags);
  if (n < 0) {
    r.pendingAfterRead = errno == EAGAIN ? 0 : -1;
    return got > 0 ? ssize_t(got) : -1;  // an error shows on the next read
  }
  if (size_t(n) > size_t(len) - got) {
    r.hasCarry = true;
    n -= 1;
  }
  // Asked for one byte more than the caller's room and got no carry: the
  // kernel held no more than this read took (at the end of the stream, no
  // more ever comes).
  r.pendingAfterRead = r.hasCarry ? PendingFromControl(mh) : 0;
  if (r.hasCarry && !r.inqTried) {
    // A reader that fills its buffer reads in bulk: from now on each read
    // also says what it left, which saves a FIONREAD per read.
    r.inqTried = true;
    int one = 1;
    ::setsockopt(r.fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one);
  }
  return ssize_t(got) + n;
}

// One receive; for datagrams a truncated one fails with 10040 (its first
// bytes are in the buffer, the rest is lost, as with Winsock).
int Receive(SockRec& r, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  if (len < 0) return Fail(WSAEINVAL);
  if (!buf && len > 0) return Fail(WSAEFAULT);
  if (from && (!fromlen || *fromlen < AddrLen(r))) return Fail(WSAEFAULT);
  r.readEnabled = true;  // the call re-enables FD_READ
  if (r.type == SOCK_STREAM) {
    if (len == 0) {
      // A zero-length read says whether the connection still has something to say.
      char probe;
      ssize_t p = r.hasCarry ? 1 : r.atEnd ? 0 : ::recv(r.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (p < 0 && errno == EAGAIN && !r.nonBlocking.load()) return 0;
      if (p < 0) return FailErrno();
      if (p > 0) {
        // Bytes came since the last read, before their edge: the count that
        // read left is stale, so FIONREAD asks the kernel again (a caller
        // tells data from the end of the stream by it).
        if (!r.hasCarry) r.pendingAfterRead = -1;
        if (r.readEnabled.exchange(false)) Post(r, FD_READ, 0);
      }
      return 0;
    }
    ssize_t n = StreamRead(r, buf, len, flags);
    if (n < 0) return FailErrno();
    if (from) {
      socklen_t l = socklen_t(AddrLen(r));
      if (::getpeername(r.fd, from, &l) == 0) *fromlen = AddrLen(r);
    }
    // Data still waiting after the call (the carried byte, or what a peek
    // left) is announced again; otherwise the next arrival is a new edge.
    // The carried byte's notice waits for this thread's next retrieval, when
    // the application may have read it already.
    if ((flags & MSG_PEEK) && n > 0) {
      if (r.readEnabled.exchange(false)) Post(r, FD_READ, 0);
    } else if (r.hasCarry && !r.carryDeferred) {
      if (r.watchThread.load() == CurrentThreadId()) {
        r.carryDeferred = true;
        detail::DeferToNextRetrieval(r.handle);
      } else if (r.readEnabled.exchange(false)) {
        Post(r, FD_READ, 0);
      }
    }
    return int(n);
  }
  sockaddr_in6 peer{};
  iovec iov{buf, size_t(len)};
  msghdr mh{};
  mh.msg_name = from ? &peer : nullptr;
  mh.msg_namelen = from ? sizeof peer : 0;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n = ::recvmsg(r.fd, &mh, flags);
  if (n < 0) return FailErrno();
  if (from) {
    std::memcpy(from, &peer, size_t(AddrLen(r)));
    *fromlen = AddrLen(r);
  }
  if (PendingBytes(r.fd) > 0 && r.readEnabled.exchange(false)) Post(r, FD_READ, 0);
  if (mh.msg_flags & MSG_TRUNC) return Fail(WSAEMSGSIZE);
  return int(n);
}
}  // namespace

int recv(SOCKET s, char* buf, int len, int flags) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  return Receive(*r, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  return Receive(*r, buf, len, flags, from, fromlen);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (!optval) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (optlen < int(sizeof(WSALINGER))) return Fail(WSAEFAULT);
    WSALINGER wl;
    std::memcpy(&wl, optval, sizeof wl);
    const bool on = wl.l_onoff != 0;
    if (!SetHostLinger(*r, on, int(wl.l_linger))) return FailErrno();
    r->lingerOn = on;
    if (on) r->lingerSeconds = int(wl.l_linger);
    return 0;
  }
  if (optlen < int(sizeof(int))) return Fail(WSAEFAULT);
  int v;
  std::memcpy(&v, optval, sizeof v);
  if (::setsockopt(r->fd, level, optname, &v, sizeof v) < 0) return FailErrno();
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (!optval || !optlen) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (*optlen < int(sizeof(WSALINGER))) return Fail(WSAEFAULT);
    // The application's setting, which the host socket may not have yet.
    WSALINGER wl{uint16_t(r->lingerOn ? 1 : 0), uint16_t(r->lingerSeconds)};
    std::memcpy(optval, &wl, sizeof wl);
    *optlen = int(sizeof wl);
    return 0;
  }
  if (*optlen < int(sizeof(int))) return Fail(WSAEFAULT);
  int v = 0;
  socklen_t l = sizeof v;
  if (::getsockopt(r->fd, level, optname, &v, &l) < 0) return FailErrno();
  if (level == SOL_SOCKET && optname == SO_ERROR) v = detail::WsaErrorFromErrno(v);
  std::memcpy(optval, &v, sizeof v);
  *optlen = int(sizeof v);
  return 0;
}

namespace {
template <class F>
int AddressQuery(SOCKET s, sockaddr* name, int* namelen, F query) {
  auto r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (!name || !namelen || *namelen < AddrLen(*r)) return Fail(WSAEFAULT);
  sockaddr_in6 a{};
  socklen_t l = sizeof a;
  if (query(r->fd, reinterpret_cast<sockaddr*>(&a), &l) < 0) return FailErrno();
  std::memcpy(name, &a, size_t(AddrLen(*r)));
  *namelen = AddrLen(*r);
  return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return AddressQuery(s, name, namelen, ::getsockname); }

int getpeername(SOCKET s, sockaddr* name, int* namelen) { return AddressQuery(s, name, namelen, ::getpeername); }

namespace {
constexpr bool kLittle = std::endian::native == std::endian::little;
}
uint16_t(htons)(uint16_t v) { return kLittle ? uint16_t((v >> 8) | (v << 8)) : v; }
uint16_t(ntohs)(uint16_t v) { return (htons)(v); }
uint32_t(htonl)(uint32_t v) { return kLittle ? __builtin_bswap32(v) : v; }
uint32_t(ntohl)(uint32_t v) { return (htonl)(v); }

}  // namespace wsock32
}  // namespace brelvik
