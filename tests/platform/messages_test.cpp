// Message system: order, cross-thread posting and wake-up, quit messages,
// destroyed windows, the window slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestingSeams.h"
#include "WinApi.h"

using namespace brelvik;

namespace {

// One message as RecordingProc received it. A test posts messages, Drain takes them off the
// calling thread's queue and dispatches them, and the procedure appends a Seen to tSeen, so the
// vector shows what was delivered and in which order.
struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
// The procedure runs on the thread that dispatches, so each thread fills its own vector and no
// lock is needed. Tests that check it clear it first, since records of an earlier test on the same
// thread would still be there.
thread_local std::vector<Seen> tSeen;

LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Lower numbers, such as WM_DESTROY, are left out, so the counts cover only what the tests post
  // themselves.
  if (m >= WM_USER) tSeen.push_back({h, m, w, l});
  return 7;
}

HWND MakeWindow() {
  WNDCLASSA wc{};
  // The class is registered on first use and stays registered, so later calls find it and go
  // straight to creating the window.
  if (!GetClassInfoA(ModuleInstance(), "TestRecordingClass", &wc)) {
    wc.lpfnWndProc = RecordingProc;
    // Room for one pointer per window, which the slot tests reach through index 0.
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = "TestRecordingClass";
    RegisterClassA(&wc);
  }
  return CreateWindowExA(WS_EX_TOOLWINDOW, "TestRecordingClass", "", WS_POPUP, 0, 0, 0, 0, 0, 0, ModuleInstance(),
                         nullptr);
}

// Empties the calling thread's queue without blocking and returns how many messages it took. A
// message that vanishes because a dispatched one destroyed its window is not counted.
int Drain() {
  MSG m;
  int n = 0;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
    DispatchMessageA(&m);
    ++n;
  }
  return n;
}

}  // namespace

TEST(Messages, PostedMessagesComeOutInOrderAcrossWindows) {
  tSeen.clear();
  HWND a = MakeWindow(), b = MakeWindow();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // Odd numbers go to a, even ones to b: i = 3 reaches a with wp 3 and lp -3. The negative lp also
  // shows that the sign survives the queue.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PostMessageA(i % 2 ? a : b, WM_USER + 1, WPARAM(i), -i));
  EXPECT_TRUE(tSeen.empty()) << "never inside the posting call";
  Drain();
  ASSERT_EQ(tSeen.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(tSeen[i].hwnd, i % 2 ? a : b);
    EXPECT_EQ(tSeen[i].wp, WPARAM(i));
    EXPECT_EQ(tSeen[i].lp, -i);
  }
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(Messages, PeekWithoutRemoveLeavesTheMessageAndFiltersByWindow) {
  tSeen.clear();
  HWND a = MakeWindow(), b = MakeWindow();
  PostMessageA(a, WM_USER + 2, 1, 0);
  PostMessageA(b, WM_USER + 3, 2, 0);
  MSG m;
  // The window filter has to pass over a's older message, and PM_NOREMOVE must leave both in the
  // queue.
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 3u);
  // Without a filter the oldest message comes first, so the filtered look before it has not
  // changed the order.
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 2u);
  // Equal lower and upper bounds let just this one message through. It is still there only because
  // the first peek did not remove it.
  ASSERT_TRUE(PeekMessageA(&m, 0, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_FALSE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(Messages, QuitIsHandedOverByPeekAndEndsGetMessage) {
  HWND a = MakeWindow();
  PostMessageA(a, WM_USER + 1, 0, 0);
  PostQuitMessage(3);
  MSG m;
  EXPECT_EQ(GetMessageA(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER + 1u);
  // GetMessageA returns 0 for WM_QUIT, which is what ends a loop that runs while the result is
  // above 0. The exit code arrives in wParam.
  EXPECT_EQ(GetMessageA(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  PostQuitMessage(0);
  // PeekMessageA returns true for WM_QUIT as for any other message, so a peek loop must look at
  // the message number itself. Removing it here also keeps it out of the next test's queue.
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  DestroyWindow(a);
}

TEST(Messages, MessagesForADestroyedWindowAreDroppedAndHandlesAreNotReused) {
  tSeen.clear();
  HWND a = MakeWindow();
  PostMessageA(a, WM_USER + 1, 0, 0);
  ASSERT_TRUE(DestroyWindow(a));
  EXPECT_FALSE(PostMessageA(a, WM_USER + 1, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The first post succeeded and was still queued when its window went. A count of 0 shows it was
  // removed with the window, not handed out later.
  EXPECT_EQ(Drain(), 0);
  EXPECT_TRUE(tSeen.empty());
  HWND b = MakeWindow();
  // A handle kept too long must not come to mean a newer window.
  EXPECT_NE(a, b);
  EXPECT_FALSE(IsWindow(a));
  DestroyWindow(b);
}

TEST(Messages, WindowSlotHoldsAPointerAndOtherIndexesFail) {
  HWND a = MakeWindow();
  int x;
  EXPECT_EQ(GetWindowLongA(a, 0), 0);
  SetWindowLongA(a, 0, LONG_PTR(&x));
  EXPECT_EQ(GetWindowLongA(a, 0), LONG_PTR(&x));
  // With 8-byte pointers the extra space covers bytes 0 to 7, so index 8 is the first one outside.
  // As 0 is also a valid slot value, only the last error tells the failure apart.
  EXPECT_EQ(GetWindowLongA(a, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DestroyWindow(a);
  EXPECT_EQ(GetWindowLongA(a, 0), 0);
}

// A class is found by its name in any case, in its own instance only, and
// by nothing longer or shorter; once unregistered it is found no more.
TEST(Messages, ClassNamesCompareWithoutRegardToCaseWithinTheirInstance) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.hInstance = ModuleInstance();
  wc.lpszClassName = "TestMixedCase_Class";
  ASSERT_NE(RegisterClassA(&wc), 0);
  EXPECT_EQ(RegisterClassA(&wc), 0) << "registered already";
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  struct Case {
    const char* name;
    HINSTANCE instance;
    bool found;
  } cases[] = {
      {"TestMixedCase_Class", ModuleInstance(), true}, {"testmixedcase_class", ModuleInstance(), true},
      {"TESTMIXEDCASE_CLASS", ModuleInstance(), true}, {"TestMixedCase_Clas", ModuleInstance(), false},
      {"TestMixedCase_Classes", ModuleInstance(), false}, {"TestMixedCase-Class", ModuleInstance(), false},
      {"", ModuleInstance(), false}, {"TestMixedCase_Class", ModuleInstance() + 1, false},
  };
  // Lookup and creation are both tried for each row and must agree on whether the class exists.
  for (const auto& c : cases) {
    WNDCLASSA got{};
    EXPECT_EQ(GetClassInfoA(c.instance, c.name, &got) != 0, c.found) << c.name;
    HWND w = CreateWindowExA(0, c.name, "", 0, 0, 0, 0, 0, 0, 0, c.instance, nullptr);
    EXPECT_EQ(w != 0, c.found) << c.name;
    // Win32 refuses to unregister a class that still has windows, so none may be left when
    // UnregisterClassA is called below.
    if (w) DestroyWindow(w);
  }
  EXPECT_EQ(UnregisterClassA("testMIXEDcase_CLASS", ModuleInstance()), 1);
  EXPECT_EQ(GetClassInfoA(ModuleInstance(), "TestMixedCase_Class", &wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_EQ(UnregisterClassA("TestMixedCase_Class", ModuleInstance()), 0);
}

TEST(Messages, PostFromAnotherThreadWakesAThreadBlockedInGetMessage) {
  std::atomic<HWND> hwnd{0};
  std::atomic<uint64_t> ownerId{0};
  std::atomic<int> got{0};
  std::thread owner([&] {
    HWND h = MakeWindow();
    // Stored before hwnd, because the main thread waits for hwnd alone and then relies on ownerId
    // being set.
    ownerId = CurrentThreadId();
    hwnd = h;
    MSG m;
    // Sleeps in the kernel until the other thread posts.
    while (GetMessageA(&m, 0, 0, 0) > 0) {
      DispatchMessageA(&m);
      if (m.message == WM_USER + 9) ++got;
    }
    DestroyWindow(h);
  });
  while (hwnd.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fall asleep again
    ASSERT_TRUE(PostMessageA(hwnd, WM_USER + 9, 0, 0));
    // Waits up to 1000 sleeps of 1 ms for this round's message: with i = 1 it goes on until got
    // reaches 2.
    for (int j = 0; j < 1000 && got.load() <= i; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(got.load(), i + 1);
  }
  // Makes the owner's GetMessageA return 0. Without it the loop would never end and join would
  // hang.
  ASSERT_TRUE(PostThreadQuit(ownerId, 0));
  owner.join();
}

TEST(Messages, MessagesFromManyThreadsKeepEachPostersOrder) {
  tSeen.clear();
  HWND a = MakeWindow();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([a, t] {
      // wp names the poster and lp is its running number, so each poster's order can be checked on
      // its own.
      for (int i = 0; i < kEach; ++i) PostMessageA(a, WM_USER + 1, WPARAM(t), i);
    });
  // All posters must be finished before Drain, which stops the first time it finds the queue
  // empty.
  for (auto& p : posters) p.join();
  Drain();
  ASSERT_EQ(tSeen.size(), size_t(kThreads * kEach));
  // Starting at -1 makes 0 the first lp expected from each poster. How the posters mix with each
  // other is left open.
  std::vector<LPARAM> last(kThreads, -1);
  for (const auto& s : tSeen) {
    EXPECT_EQ(s.lp, last[s.wp] + 1);
    last[s.wp] = s.lp;
  }
  DestroyWindow(a);
}

// The owner's own posts and those of other threads, one after the other
// (each other thread's post finished before the owner's next), come out in
// posting order, also while some of them are taken in between and when a
// window filter looks past the first ones.
TEST(Messages, OwnAndOtherThreadsPostsInterleavedKeepPostingOrder) {
  tSeen.clear();
  HWND a = MakeWindow(), b = MakeWindow();
  auto postFromAnotherThread = [](HWND h, int i) {
    // Joining at once means the post is complete before the owner goes on, which gives the posts
    // of different threads a definite order.
    std::thread([h, i] { PostMessageA(h, WM_USER + 1, WPARAM(i), 0); }).join();
  };
  int next = 0;
  PostMessageA(a, WM_USER + 1, WPARAM(next++), 0);
  postFromAnotherThread(a, next++);
  PostMessageA(a, WM_USER + 1, WPARAM(next++), 0);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  DispatchMessageA(&m);
  PostMessageA(a, WM_USER + 1, WPARAM(next++), 0);
  postFromAnotherThread(b, next++);
  // b's message sits behind a's: a filter finds it, the rest keep their order.
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_NOREMOVE));
  // next is 5 here: number 0 has been dispatched, 1 to 3 for a are still queued, and the filter
  // must reach past them to number 4.
  EXPECT_EQ(m.wParam, WPARAM(next - 1));
  Drain();
  // Numbers 5 to 7 repeat the pattern from an empty queue with the windows swapped, which makes 8
  // records in all.
  PostMessageA(b, WM_USER + 1, WPARAM(next++), 0);
  postFromAnotherThread(a, next++);
  PostMessageA(b, WM_USER + 1, WPARAM(next++), 0);
  Drain();
  ASSERT_EQ(tSeen.size(), size_t(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(tSeen[i].wp, WPARAM(i)) << "message " << i;
  DestroyWindow(a);
  DestroyWindow(b);
}

// Another thread's window: found, its slot read and written, messages posted
// to it, but not destroyed from here; when its thread ends, it is gone, and
// so are the messages still queued for it.
TEST(Messages, AnotherThreadsWindowIsUsableUntilItsThreadEnds) {
  std::atomic<HWND> hwnd{0};
  std::atomic<bool> release{false};
  std::atomic<int> got{0};
  std::atomic<LONG_PTR> slotSeen{0};
  std::thread owner([&] {
    HWND h = MakeWindow();
    hwnd = h;
    // Polls instead of blocking in GetMessageA, so setting release is enough to end the loop
    // without another message.
    while (!release.load()) {
      MSG m;
      while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&m);
        if (m.message == WM_USER + 4) ++got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    slotSeen = GetWindowLongA(h, 0);
    // Ends without destroying its window.
  });
  while (hwnd.load() == 0) std::this_thread::yield();
  const HWND h = hwnd.load();
  int x = 0;
  EXPECT_TRUE(IsWindow(h));
  // The call returns the slot's previous value, 0 for a new window. Only the address of x is
  // compared; nothing reads through it.
  EXPECT_EQ(SetWindowLongA(h, 0, LONG_PTR(&x)), 0);
  EXPECT_EQ(GetWindowLongA(h, 0), LONG_PTR(&x));
  EXPECT_EQ(GetWindowLongA(h, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DestroyWindow(h)) << "only its own thread destroys a window";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  ASSERT_TRUE(PostMessageA(h, WM_USER + 4, 0, 0));
  for (int j = 0; j < 5000 && got.load() == 0; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(got.load(), 1);
  release = true;
  // The checks below need the thread to have ended, since that is what removes the window.
  owner.join();
  EXPECT_EQ(slotSeen.load(), LONG_PTR(&x));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessageA(h, WM_USER + 4, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(GetWindowLongA(h, 0), 0);
}

// A window procedure that destroys its own window while it hears of its
// destruction, and one that destroys it while handling a message: the
// window goes once, and nothing of it is used afterwards.
namespace {
thread_local int tDestroyCalls = 0;
LRESULT SelfDestroyingProc(HWND h, UINT m, WPARAM, LPARAM) {
  // Only the first WM_DESTROY calls DestroyWindow again, so the nesting stops even if the inner
  // call sends the message once more.
  if (m == 2 /* WM_DESTROY */ && ++tDestroyCalls == 1) DestroyWindow(h);
  if (m == WM_USER + 5) DestroyWindow(h);
  return 0;
}
HWND MakeSelfDestroyingWindow() {
  WNDCLASSA wc{};
  if (!GetClassInfoA(ModuleInstance(), "TestSelfDestroyingClass", &wc)) {
    wc.lpfnWndProc = SelfDestroyingProc;
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = "TestSelfDestroyingClass";
    RegisterClassA(&wc);
  }
  return CreateWindowExA(0, "TestSelfDestroyingClass", "", 0, 0, 0, 0, 0, 0, 0, ModuleInstance(), nullptr);
}
}  // namespace

// Many windows at once, made and destroyed in turns: each keeps its own
// slot and thread, a window whose class gave it no extra bytes has no slot,
// and posts from another thread reach the window they were posted to.
TEST(Messages, ManyWindowsKeepTheirOwnSlotsAndThreadAndWindowsWithoutExtraBytesHaveNone) {
  std::vector<HWND> slotted, plain;
  std::vector<int> marks(300);
  for (int i = 0; i < 300; ++i) {
    slotted.push_back(MakeWindow());
    if (i % 6 == 0) plain.push_back(MakeSelfDestroyingWindow());
    SetWindowLongA(slotted.back(), 0, LONG_PTR(&marks[size_t(i)]));
  }
  for (int i = 0; i < 300; i += 2) DestroyWindow(slotted[size_t(i)]);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const HWND h = slotted[size_t(i)];
    EXPECT_EQ(IsWindow(h) != 0, i % 2 == 1);
    EXPECT_EQ(GetWindowLongA(h, 0), i % 2 == 1 ? LONG_PTR(&marks[size_t(i)]) : 0);
  }
  for (HWND h : plain) {
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(GetWindowLongA(h, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  tSeen.clear();
  std::thread poster([&] {
    for (int i = 1; i < 300; i += 2) PostMessageA(slotted[size_t(i)], WM_USER + 6, WPARAM(i), 0);
  });
  poster.join();
  Drain();
  ASSERT_EQ(tSeen.size(), 150u);
  for (size_t k = 0; k < tSeen.size(); ++k) EXPECT_EQ(tSeen[k].hwnd, slotted[size_t(tSeen[k].wp)]);
  for (int i = 1; i < 300; i += 2) DestroyWindow(slotted[size_t(i)]);
  for (HWND h : plain) DestroyWindow(h);
}

TEST(Messages, AWindowDestroyedFromItsOwnProcedureGoesOnce) {
  tDestroyCalls = 0;
  HWND a = MakeSelfDestroyingWindow();
  ASSERT_NE(a, 0u);
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(DestroyWindow(a));

  // tDestroyCalls is not reset, so b's WM_DESTROY makes no nested call. This half covers only
  // destruction from an ordinary message.
  HWND b = MakeSelfDestroyingWindow();
  ASSERT_TRUE(PostMessageA(b, WM_USER + 5, 0, 0));
  ASSERT_TRUE(PostMessageA(b, WM_USER + 6, 0, 0));
  EXPECT_EQ(Drain(), 1) << "the message behind the one that destroyed the window is dropped";
  EXPECT_FALSE(IsWindow(b));
}

TEST(Messages, WaitMessageTimeoutReturnsWhenTimeIsUpOrAMessageArrives) {
  HWND a = MakeWindow();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitMessageTimeout(30));
  // The bound is 5 ms below the timeout, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  std::thread poster([a] {
    // The delay gives the main thread time to be waiting already when the message arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostMessageA(a, WM_USER + 1, 0, 0);
  });
  EXPECT_TRUE(WaitMessageTimeout(5000));
  poster.join();
  Drain();
  DestroyWindow(a);
}

TEST(Kernel, TickCountIsMillisecondsAndWraps) {
  DWORD t0 = GetTickCount();
  Sleep(20);
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFF0 to 0x10 it gives 32.
  DWORD d = GetTickCount() - t0;
  EXPECT_GE(d, 19u);
  // For a tick count of T the offset is 2^32 - T, so their sum wraps to 0; T = 1000 gives
  // 4294966296. The time between the two readings is why the check allows up to 1000.
  testing_seams::SetTickOffset(0xFFFFFFFFu - GetTickCount() + 1);  // now is about 0 again
  EXPECT_LT(GetTickCount(), 1000u);
  // Puts the clock back so the shift does not carry over into tests that run later.
  testing_seams::SetTickOffset(0);
}
