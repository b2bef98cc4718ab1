// Window and message system: per-thread queues, window classes, hidden
// windows with one pointer-sized slot, posting, retrieval and dispatch.
//
// Each thread queue owns an epoll set holding an eventfd (posts from other
// threads) and the sockets selected to its windows. A thread with an empty
// queue sleeps in epoll_wait; readiness is handed to the sockets stand-in,
// which turns it into posted notifications.
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "WinApi.h"
#include "detail/Text.h"
#include "detail/ThreadQueue.h"
#include "testing/TestingSeams.h"

namespace brelvik {
namespace {

constexpr uint64_t kWakeKey = ~uint64_t(0);
// While messages keep coming, socket readiness is still collected every this
// many retrievals, so a busy queue cannot starve the sockets.
constexpr int kHarvestEvery = 32;

struct ThreadQueue : std::enable_shared_from_this<ThreadQueue> {
  uint64_t id = 0;
  // The epoll set and the eventfd that wakes it. Both are made with the
  // queue; when every descriptor was in use then, they are made on a later
  // use instead (Open), and until then the thread sleeps on `cv` and
  // selecting sockets to its windows fails with "too many open files".
  std::atomic<int> epfd{-1};
  std::atomic<int> wakefd{-1};
  std::mutex openMu;           // guards making epfd and wakefd
  std::mutex mu;               // guards posted, sleeping
  std::condition_variable cv;  // wakes a thread without its descriptors
  // Messages come out of `own` first, then out of `posted`. The owner
  // thread posts into `own`, without the lock, while nothing from another
  // thread waits in `posted`; once something does, the owner's posts go
  // behind it into `posted`. So everything in `own` was posted before
  // everything in `posted` (or at the same time, from another thread), and
  // posting order holds for every window.
  std::deque<MSG> own;  // owner thread only
  std::deque<MSG> posted;
  std::atomic<bool> postedWaiting{false};  // !posted.empty(), set under mu
  bool sleeping = false;
  int sinceHarvest = 0;            // owner thread only
  uint64_t harvests = 0;           // owner thread only
  std::vector<uint64_t> deferred;  // owner thread only
  bool closed = false;

  ThreadQueue() { Open(); }
  ~ThreadQueue() {
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
  }
  bool Ready() const { return epfd.load() >= 0 && wakefd.load() >= 0; }
  // Makes whichever descriptor is missing; true when the queue has both.
  // On failure errno tells why.
  bool Open() {
    if (Ready()) return true;
    std::lock_guard<std::mutex> g(openMu);
    if (epfd.load() < 0) {
      int fd = epoll_create1(EPOLL_CLOEXEC);
      if (fd < 0) return false;
      epfd.store(fd);
    }
    if (wakefd.load() < 0) {
      int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      if (epoll_ctl(epfd.load(), EPOLL_CTL_ADD, fd, &ev) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
      }
      wakefd.store(fd);
    }
    // A thread asleep without them sleeps in the epoll set from now on.
    { std::lock_guard<std::mutex> gq(mu); }
    cv.notify_all();
    return true;
  }
  void Wake() {
    const int fd = wakefd.load();
    if (fd < 0) {
      { std::lock_guard<std::mutex> g(mu); }
      cv.notify_all();
      return;
    }
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
};

// A window; it lives in its node of the registry (one allocation per
// window, 48 bytes: a server keeps one per connection), from CreateWindowExA
// until its thread destroys it or ends. Its thread's queue outlives it: the
// thread's end erases its windows first.
struct WindowRec {
  WNDPROC proc = nullptr;
  std::atomic<LONG_PTR> slot{0};
  ThreadQueue* queue() const { return reinterpret_cast<ThreadQueue*>(queueAndSlot_ & ~kHasSlot); }
  // The class gave the window extra bytes: its slot may be used.
  bool hasSlot() const { return (queueAndSlot_ & kHasSlot) != 0; }
  void Set(ThreadQueue* q, bool withSlot) {
    queueAndSlot_ = reinterpret_cast<uintptr_t>(q) | (withSlot ? kHasSlot : 0);
  }

 private:
  // The queue's address, its lowest bit (always 0: it is aligned) telling
  // whether the window has a slot.
  static constexpr uintptr_t kHasSlot = 1;
  static_assert(alignof(ThreadQueue) > 1);
  uintptr_t queueAndSlot_ = 0;
};

struct ClassRec {
  WNDCLASSA cls;
  std::string name;
};

// Classes are kept by instance and lower-cased name; a look-up by the text
// a caller gives folds it on the way and copies nothing (a socket looks its
// class up twice as it makes its window).
using ClassKey = std::pair<HINSTANCE, std::string>;
struct ClassQuery {
  HINSTANCE instance;
  const char* name;
};
struct ClassOrder {
  using is_transparent = void;
  // The order of ClassKey's own operator<, the query's name lower-cased.
  static int Compare(const std::string& kept, const char* given) {
    for (size_t i = 0;; ++i) {
      const bool keptEnds = i == kept.size(), givenEnds = given[i] == 0;
      if (keptEnds || givenEnds) return keptEnds == givenEnds ? 0 : keptEnds ? -1 : 1;
      const auto a = static_cast<unsigned char>(kept[i]);
      const auto b = static_cast<unsigned char>(detail::AsciiLower(given[i]));
      if (a != b) return a < b ? -1 : 1;
    }
  }
  bool operator()(const ClassKey& a, const ClassKey& b) const { return a < b; }
  bool operator()(const ClassKey& a, const ClassQuery& b) const {
    return a.first != b.instance ? a.first < b.instance : Compare(a.second, b.name) < 0;
  }
  bool operator()(const ClassQuery& a, const ClassKey& b) const {
    return a.instance != b.first ? a.instance < b.first : Compare(b.second, a.name) > 0;
  }
};

struct Registry {
  // A server keeps a window per connection. Two windows a bucket halve the
  // bucket array; the owning thread finds its windows in its cache anyway.
  Registry() { windows.max_load_factor(2.0f); }
  std::mutex mu;
  // Nodes stay where they are until erased: the owning thread keeps
  // pointers to its own records (WindowCache); every other use of a record
  // is made under the lock.
  std::unordered_map<HWND, WindowRec> windows;
  std::unordered_map<uint64_t, std::weak_ptr<ThreadQueue>> threads;
  std::map<ClassKey, ClassRec, ClassOrder> classes;
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: threads may outlive statics
  return *r;
}

std::atomic<HWND> gNextWindow{0x10000};
std::atomic<uint64_t> gNextThreadId{1};
std::atomic<detail::ReadinessHandler> gReadiness{nullptr};
std::atomic<detail::DeferredHandler> gDeferred{nullptr};

thread_local DWORD tLastError = 0;

std::string LowerName(const char* s) { return detail::LowerText(s ? s : ""); }

// The windows of this thread looked up last: a dispatch looks the same
// window up several times (post, retrieval, dispatch, slot), and a server's
// connections take turns, each with a window of its own. A window has the
// slot of its handle: handles are handed out in sequence, so the windows
// of one collection of readiness (up to 64 sockets) mostly have slots of
// their own. Only the thread's own windows are kept: only this thread
// destroys them, and it drops them from here first, so a kept record is
// always current. Trivially destructible, so that it can be used until the
// thread's very end.
struct WindowCache {
  static constexpr unsigned kSize = 64;
  HWND handle[kSize] = {};
  WindowRec* rec[kSize] = {};
  static unsigned Slot(HWND h) { return unsigned(h % kSize); }
  void Forget(HWND h) {
    const unsigned i = Slot(h);
    if (handle[i] == h) {
      handle[i] = 0;
      rec[i] = nullptr;
    }
  }
};
thread_local WindowCache tWindowCache;

// Owns the calling thread's queue; on thread exit its windows go away.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder() {
    if (!q) return;
    auto& reg = Reg();
    {
      std::lock_guard<std::mutex> g(reg.mu);
      // Thread ends are rare: a pass over the registry is cheaper than
      // keeping a second index of each thread's windows.
      for (auto it = reg.windows.begin(); it != reg.windows.end();) {
        if (it->second.queue() == q.get()) {
          tWindowCache.Forget(it->first);
          it = reg.windows.erase(it);
        } else {
          ++it;
        }
      }
      reg.threads.erase(q->id);
    }
    q->own.clear();
    std::lock_guard<std::mutex> gq(q->mu);
    q->posted.clear();
    q->postedWaiting.store(false);
    q->closed = true;
  }
};
thread_local QueueHolder tQueue;
thread_local uint64_t tThreadId = 0;

uint64_t ThreadIdOfCaller() {
  if (tThreadId == 0) tThreadId = gNextThreadId.fetch_add(1);
  return tThreadId;
}

// Made on the thread's first use; kept out of line so that every later
// call is a load and a test.
[[gnu::noinline]] ThreadQueue& MakeCurrentQueue() {
  auto q = std::make_shared<ThreadQueue>();
  q->id = ThreadIdOfCaller();
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  reg.threads[q->id] = q;
  tQueue.q = q;
  return *tQueue.q;
}

inline ThreadQueue& CurrentQueue() {
  if (ThreadQueue* q = tQueue.q.get()) return *q;
  return MakeCurrentQueue();
}

// A window found by handle. For one of the caller's own windows `own` is
// its record, valid until the caller destroys the window; for a window of
// another thread `own` is null and `foreign` keeps that thread's queue alive.
struct WindowRef {
  WindowRec* own = nullptr;
  std::shared_ptr<ThreadQueue> foreign;
  bool found = false;
  ThreadQueue* queue() const { return own ? own->queue() : foreign.get(); }
  explicit operator bool() const { return found; }
};

// The caller's own window h, or null (no such window, or another thread's;
// that thread's queue then goes to *foreign when asked for).
// Every message is looked up several times (post, retrieval, dispatch,
// slot): the cache hit is inlined, the registry's look-up is not.
[[gnu::noinline]] WindowRec* FindOwnWindowInRegistry(HWND h, std::shared_ptr<ThreadQueue>* foreign, bool* found) {
  WindowCache& c = tWindowCache;
  const unsigned slot = WindowCache::Slot(h);
  WindowRec* p;
  {
    auto& reg = Reg();
    std::lock_guard<std::mutex> g(reg.mu);
    auto it = reg.windows.find(h);
    if (it == reg.windows.end()) return nullptr;
    if (found) *found = true;
    if (it->second.queue() != tQueue.q.get()) {
      // Alive while its windows are registered; the reference keeps it so.
      if (foreign) *foreign = it->second.queue()->shared_from_this();
      return nullptr;
    }
    p = &it->second;
  }
  c.handle[slot] = h;
  c.rec[slot] = p;
  return p;
}

inline WindowRec* FindOwnWindow(HWND h, std::shared_ptr<ThreadQueue>* foreign = nullptr, bool* found = nullptr) {
  if (h == 0) return nullptr;
  WindowCache& c = tWindowCache;
  const unsigned slot = WindowCache::Slot(h);
  if (c.handle[slot] == h) [[likely]] {
    if (found) *found = true;
    return c.rec[slot];
  }
  return FindOwnWindowInRegistry(h, foreign, found);
}

WindowRef FindWindow(HWND h) {
  WindowRef r;
  r.own = FindOwnWindow(h, &r.foreign, &r.found);
  return r;
}

std::shared_ptr<ThreadQueue> FindThread(uint64_t id) {
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = reg.threads.find(id);
  return it == reg.threads.end() ? nullptr : it->second.lock();
}

// A post from another thread, or one behind such posts: under the lock.
[[gnu::noinline]] void EnqueuePosted(ThreadQueue& q, const MSG& m) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(q.mu);
    if (q.closed) return;
    q.posted.push_back(m);
    q.postedWaiting.store(true, std::memory_order_release);
    wake = q.sleeping;
  }
  if (wake) q.Wake();
}

inline void Enqueue(ThreadQueue& q, const MSG& m) {
  // The owner is awake (it is posting) and alone to write `closed`.
  if (&q == tQueue.q.get() && !q.postedWaiting.load(std::memory_order_acquire)) [[likely]] {
    if (!q.closed) q.own.push_back(m);
    return;
  }
  EnqueuePosted(q, m);
}

// Collects readiness from the thread's epoll set; timeoutMs as for epoll_wait.
// A queue still without its descriptors has no sockets to watch: it sleeps
// until a message is posted, the time is up or the descriptors are made.
void Harvest(ThreadQueue& q, int timeoutMs) {
  if (!q.Open()) {
    std::unique_lock<std::mutex> g(q.mu);
    auto woken = [&q] { return !q.posted.empty() || q.Ready(); };
    if (timeoutMs < 0) q.cv.wait(g, woken);
    else if (timeoutMs > 0) q.cv.wait_for(g, std::chrono::milliseconds(timeoutMs), woken);
    q.sinceHarvest = 0;
    return;
  }
  epoll_event evs[64];
  int n;
  do {
    n = epoll_wait(q.epfd, evs, 64, timeoutMs);
  } while (n < 0 && errno == EINTR && timeoutMs < 0);
  // Awake again: what the readiness handlers post below comes from this
  // thread and needs no wake-up. Only this thread sets the flag, so reading
  // it here needs no lock.
  if (q.sleeping) {
    std::lock_guard<std::mutex> g(q.mu);
    q.sleeping = false;
  }
  auto handler = gReadiness.load();
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kWakeKey) {
      // One read takes the whole count and clears it.
      uint64_t v;
      ssize_t r = ::read(q.wakefd, &v, sizeof v);
      (void)r;
      continue;
    }
    if (handler) handler(evs[i].data.u64, evs[i].events);
  }
  q.sinceHarvest = 0;
  ++q.harvests;
}

[[gnu::noinline]] void RunDeferredKeys(ThreadQueue& q) {
  std::vector<uint64_t> keys;
  keys.swap(q.deferred);
  auto handler = gDeferred.load();
  if (handler)
    for (uint64_t k : keys) handler(k);
}

// Checked before every retrieval; mostly nothing is deferred.
inline void RunDeferred(ThreadQueue& q) {
  if (!q.deferred.empty()) [[unlikely]]
    RunDeferredKeys(q);
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter != 0 && m.hwnd != filter) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// The search of TakeFrom behind its common case.
[[gnu::noinline]] bool TakeFirstMatching(std::deque<MSG>& list, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  for (auto it = list.begin(); it != list.end();) {
    if (it->hwnd != 0 && !FindOwnWindow(it->hwnd)) {
      it = list.erase(it);
      continue;
    }
    if (Matches(*it, filter, lo, hi)) {
      *out = *it;
      if (remove) list.erase(it);
      return true;
    }
    ++it;
  }
  return false;
}

// Takes (or copies) the first matching message of one list; messages of
// destroyed windows are dropped on the way. Every retrieval of a message
// loop passes here, and mostly it takes the front of the list unfiltered:
// that much is inlined.
inline bool TakeFrom(std::deque<MSG>& list, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  if (!list.empty() && filter == 0 && lo == 0 && hi == 0) [[likely]] {
    const MSG& front = list.front();
    if (front.hwnd == 0 || FindOwnWindow(front.hwnd)) [[likely]] {
      *out = front;
      if (remove) list.pop_front();
      return true;
    }
  }
  return TakeFirstMatching(list, out, filter, lo, hi, remove);
}

// The first matching message of the thread's own posts, without the lock.
inline bool TakeOwn(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  return TakeFrom(q.own, out, filter, lo, hi, remove);
}

// The same from the posts behind them; q.mu held.
bool TakePostedLocked(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  const bool taken = TakeFrom(q.posted, out, filter, lo, hi, remove);
  if (q.posted.empty()) q.postedWaiting.store(false, std::memory_order_relaxed);
  return taken;
}

// Posts from other threads, under the queue's lock.
[[gnu::noinline]] bool TakePosted(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  std::lock_guard<std::mutex> g(q.mu);
  return TakePostedLocked(q, out, filter, lo, hi, remove);
}

inline bool TakeMessage(ThreadQueue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  if (TakeOwn(q, out, filter, lo, hi, remove)) return true;
  if (!q.postedWaiting.load(std::memory_order_acquire)) return false;
  return TakePosted(q, out, filter, lo, hi, remove);
}

// Something waits in either list (possibly for a destroyed window).
bool AnyWaiting(ThreadQueue& q) { return !q.own.empty() || q.postedWaiting.load(std::memory_order_acquire); }

timespec Monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

#if BRELVIK_TESTING_SEAMS
// The tests' clock: an offset that puts the wrap-around near, and a step
// that makes every reading find more time gone than really went.
std::atomic<uint32_t> gTickOffset{0};
std::atomic<uint32_t> gTickStep{0};
uint32_t TickOffset() { return gTickOffset.load(); }
uint32_t StepTickOffset() {
  if (const uint32_t step = gTickStep.load()) gTickOffset.fetch_add(step);
  return gTickOffset.load();
}
#else
constexpr uint32_t TickOffset() { return 0; }
constexpr uint32_t StepTickOffset() { return 0; }
#endif

// The time stamp of a posted message; nothing depends on its precision, so
// the cheaper coarse clock does.
DWORD PostStamp() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return DWORD(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u) + TickOffset();
}

}  // namespace

// ---------------------------------------------------------------- classes and windows

HINSTANCE ModuleInstance() { return 0x400000; }

namespace {
// The class registered under this name (case folded), or end() with the
// error set. The caller holds the registry's lock.
auto FindClassLocked(Registry& reg, HINSTANCE hInstance, const char* lpClassName) {
  auto it = reg.classes.find(ClassQuery{hInstance, lpClassName ? lpClassName : ""});
  if (it == reg.classes.end()) SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
  return it;
}
}  // namespace

BOOL GetClassInfoA(HINSTANCE hInstance, const char* lpClassName, WNDCLASSA* lpWndClass) {
  if (!lpClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = FindClassLocked(reg, hInstance, lpClassName);
  if (it == reg.classes.end()) return 0;
  if (lpWndClass) {
    *lpWndClass = it->second.cls;
    lpWndClass->lpszClassName = lpClassName;
  }
  return 1;
}

uint16_t RegisterClassA(const WNDCLASSA* c) {
  if (!c || !c->lpszClassName || !c->lpfnWndProc || c->lpszClassName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  auto key = std::make_pair(c->hInstance, LowerName(c->lpszClassName));
  if (reg.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ClassRec rec{*c, c->lpszClassName};
  rec.cls.lpszClassName = nullptr;
  reg.classes.emplace(key, rec);
  return uint16_t(0xC000 + (reg.classes.size() & 0x3FFF));
}

BOOL UnregisterClassA(const char* lpClassName, HINSTANCE hInstance) {
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = FindClassLocked(reg, hInstance, lpClassName);
  if (it == reg.classes.end()) return 0;
  reg.classes.erase(it);
  return 1;
}

HWND CreateWindowExA(DWORD, const char* lpClassName, const char*, DWORD, int, int, int, int, HWND, uintptr_t,
                     HINSTANCE hInstance, void*) {
  CurrentQueue();
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = FindClassLocked(reg, hInstance, lpClassName);
  if (it == reg.classes.end()) return 0;
  const HWND handle = gNextWindow.fetch_add(1);
  WindowRec& w = reg.windows.try_emplace(handle).first->second;
  w.proc = it->second.cls.lpfnWndProc;
  w.Set(tQueue.q.get(), it->second.cls.cbWndExtra > 0);
  // A window of this thread, used next by this thread (its slot, posts).
  WindowCache& c = tWindowCache;
  c.handle[WindowCache::Slot(handle)] = handle;
  c.rec[WindowCache::Slot(handle)] = &w;
  return handle;
}

BOOL DestroyWindow(HWND hWnd) {
  WindowRec* w = FindOwnWindow(hWnd);
  if (!w) {
    // Only the owning thread destroys its windows.
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The window procedure hears of its destruction while it still exists
  // (it may destroy the window itself meanwhile: the record is not used
  // after the first call).
  const WNDPROC proc = w->proc;
  proc(hWnd, 2 /* WM_DESTROY */, 0, 0);
  proc(hWnd, 0x82 /* WM_NCDESTROY */, 0, 0);
  tWindowCache.Forget(hWnd);
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  reg.windows.erase(hWnd);
  return 1;
}

BOOL IsWindow(HWND hWnd) { return FindWindow(hWnd) ? 1 : 0; }

namespace {
// Applies Use to the window's slot at index 0: directly for one of the
// caller's own windows, under the registry's lock for another thread's.
// 0 with the error set when there is no such window or slot.
template <class F>
LONG_PTR WithSlot(HWND hWnd, int nIndex, F Use) {
  auto apply = [&](WindowRec& w) -> LONG_PTR {
    if (nIndex != 0 || !w.hasSlot()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return Use(w.slot);
  };
  if (WindowRec* w = FindOwnWindow(hWnd)) return apply(*w);
  auto& reg = Reg();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = hWnd == 0 ? reg.windows.end() : reg.windows.find(hWnd);
  if (it == reg.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return apply(it->second);
}
}  // namespace

LONG_PTR SetWindowLongA(HWND hWnd, int nIndex, LONG_PTR v) {
  return WithSlot(hWnd, nIndex, [v](std::atomic<LONG_PTR>& slot) { return slot.exchange(v); });
}

LONG_PTR GetWindowLongA(HWND hWnd, int nIndex) {
  return WithSlot(hWnd, nIndex, [](std::atomic<LONG_PTR>& slot) { return slot.load(); });
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

// ---------------------------------------------------------------- messages

uint64_t CurrentThreadId() { return ThreadIdOfCaller(); }

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == 0) {
    // A thread message for the caller's own queue.
    Enqueue(CurrentQueue(), MSG{0, Msg, wParam, lParam, PostStamp()});
    return 1;
  }
  // Mostly a window of the caller's own: no reference to its queue is taken.
  if (WindowRec* own = FindOwnWindow(hWnd)) {
    Enqueue(*own->queue(), MSG{hWnd, Msg, wParam, lParam, PostStamp()});
    return 1;
  }
  WindowRef w = FindWindow(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  Enqueue(*w.queue(), MSG{hWnd, Msg, wParam, lParam, PostStamp()});
  return 1;
}

void PostQuitMessage(int nExitCode) { Enqueue(CurrentQueue(), MSG{0, WM_QUIT, WPARAM(nExitCode), 0, PostStamp()}); }

BOOL PostThreadQuit(uint64_t threadId, int nExitCode) {
  auto q = FindThread(threadId);
  if (!q) return 0;
  Enqueue(*q, MSG{0, WM_QUIT, WPARAM(nExitCode), 0, PostStamp()});
  return 1;
}

BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi, UINT wRemoveMsg) {
  if (!lpMsg) return 0;
  ThreadQueue& q = CurrentQueue();
  RunDeferred(q);
  const bool remove = (wRemoveMsg & PM_REMOVE) != 0;
  if (q.sinceHarvest + 1 < kHarvestEvery && AnyWaiting(q)) {
    // No collection due and a message waiting: it is taken without one.
    ++q.sinceHarvest;
    return TakeMessage(q, lpMsg, hWnd, lo, hi, remove) ? 1 : 0;
  }
  Harvest(q, 0);
  return TakeMessage(q, lpMsg, hWnd, lo, hi, remove) ? 1 : 0;
}

BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT lo, UINT hi) {
  if (!lpMsg) return -1;
  ThreadQueue& q = CurrentQueue();
  for (;;) {
    if (PeekMessageA(lpMsg, hWnd, lo, hi, PM_REMOVE)) return lpMsg->message == WM_QUIT ? 0 : 1;
    if (!q.own.empty() && hWnd == 0 && lo == 0 && hi == 0) continue;
    {
      std::lock_guard<std::mutex> g(q.mu);
      if (!q.posted.empty() && hWnd == 0 && lo == 0 && hi == 0) continue;
      q.sleeping = true;
    }
    Harvest(q, -1);
    std::lock_guard<std::mutex> g(q.mu);
    q.sleeping = false;
  }
}

bool WaitMessageTimeout(int timeoutMs) {
  ThreadQueue& q = CurrentQueue();
  RunDeferred(q);
  if (!q.own.empty()) return true;
  {
    std::lock_guard<std::mutex> g(q.mu);
    if (!q.posted.empty()) return true;
    q.sleeping = true;
  }
  Harvest(q, timeoutMs);
  {
    std::lock_guard<std::mutex> g(q.mu);
    q.sleeping = false;
  }
  return AnyWaiting(q);
}

BOOL TranslateMessage(const MSG*) { return 0; }  // no keyboard here

LRESULT DispatchMessageA(const MSG* m) {
  if (!m || m->hwnd == 0) return 0;
  WNDPROC proc = nullptr;
  if (WindowRec* w = FindOwnWindow(m->hwnd)) {
    proc = w->proc;
  } else {
    // Another thread's window (a message the caller made up itself).
    auto& reg = Reg();
    std::lock_guard<std::mutex> g(reg.mu);
    auto it = reg.windows.find(m->hwnd);
    if (it == reg.windows.end()) return 0;
    proc = it->second.proc;
  }
  return proc(m->hwnd, m->message, m->wParam, m->lParam);
}

// ---------------------------------------------------------------- kernel calls

DWORD GetTickCount() {
  timespec ts = Monotonic();
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return DWORD(ms) + StepTickOffset();
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD e) { tLastError = e; }

#if BRELVIK_TESTING_SEAMS
namespace testing_seams {
void SetTickOffset(uint32_t offset) { gTickOffset.store(offset); }
void SetTickStep(uint32_t milliseconds) { gTickStep.store(milliseconds); }
}  // namespace testing_seams
#endif

// ---------------------------------------------------------------- socket watching

namespace detail {

void SetReadinessHandler(ReadinessHandler handler) { gReadiness.store(handler); }
void SetDeferredHandler(DeferredHandler handler) { gDeferred.store(handler); }
void DeferToNextRetrieval(uint64_t key) { CurrentQueue().deferred.push_back(key); }

uint64_t WatchForWindow(HWND hwnd, int fd, uint64_t key, uint64_t registeredWith) {
  WindowRef w = FindWindow(hwnd);
  if (!w) {
    errno = EBADF;
    return 0;
  }
  ThreadQueue* q = w.queue();
  if (!q->Open()) return 0;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = key;
  int first = registeredWith == q->id ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(q->epfd, first, fd, &ev) < 0) {
    int second = first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(q->epfd, second, fd, &ev) < 0) return 0;
  }
  // A thread asleep in epoll_wait sees the registration at once; nothing to wake.
  return q->id;
}

void Unwatch(uint64_t threadId, int fd) {
  if (threadId == 0) return;
  auto q = FindThread(threadId);
  if (q) epoll_ctl(q->epfd, EPOLL_CTL_DEL, fd, nullptr);
}

uint64_t WindowThread(HWND hwnd) {
  WindowRef w = FindWindow(hwnd);
  return w ? w.queue()->id : 0;
}

uint64_t CallerQueueId() { return tQueue.q ? tQueue.q->id : 0; }
uint64_t CallerHarvests() { return tQueue.q ? tQueue.q->harvests : 0; }

}  // namespace detail
}  // namespace brelvik
