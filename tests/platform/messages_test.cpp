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

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
thread_local std::vector<Seen> tSeen;

LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m >= WM_USER) tSeen.push_back({h, m, w, l});
  return 7;
}

HWND MakeWindow() {
  WNDCLASSA wc{};
  if (!GetClassInfoA(ModuleInstance(), "TestRecordingClass", &wc)) {
    wc.lpfnWndProc = RecordingProc;
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = "TestRecordingClass";
    RegisterClassA(&wc);
  }
  return CreateWindowExA(WS_EX_TOOLWINDOW, "TestRecordingClass", "", WS_POPUP, 0, 0, 0, 0, 0, 0, ModuleInstance(),
                         nullptr);
}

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
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 3u);
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 2u);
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
  EXPECT_EQ(GetMessageA(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  PostQuitMessage(0);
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
  EXPECT_EQ(Drain(), 0);
  EXPECT_TRUE(tSeen.empty());
  HWND b = MakeWindow();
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
  for (const auto& c : cases) {
    WNDCLASSA got{};
    EXPECT_EQ(GetClassInfoA(c.instance, c.name, &got) != 0, c.found) << c.name;
    HWND w = CreateWindowExA(0, c.name, "", 0, 0, 0, 0, 0, 0, 0, c.instance, nullptr);
    EXPECT_EQ(w != 0, c.found) << c.name;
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
    for (int j = 0; j < 1000 && got.load() <= i; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(got.load(), i + 1);
  }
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
      for (int i = 0; i < kEach; ++i) PostMessageA(a, WM_USER + 1, WPARAM(t), i);
    });
  for (auto& p : posters) p.join();
  Drain();
  ASSERT_EQ(tSeen.size(), size_t(kThreads * kEach));
  std::vector<LPARAM> last(kThreads, -1);
  for (const auto& s : tSeen) {
    EXPECT_EQ(s.lp, last[s.wp] + 1);
    last[s.wp] = s.lp;
  }
  DestroyWindow(a);
}

TEST(Messages, WaitMessageTimeoutReturnsWhenTimeIsUpOrAMessageArrives) {
  HWND a = MakeWindow();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitMessageTimeout(30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  std::thread poster([a] {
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
  DWORD d = GetTickCount() - t0;
  EXPECT_GE(d, 19u);
  testing_seams::SetTickOffset(0xFFFFFFFFu - GetTickCount() + 1);  // now is about 0 again
  EXPECT_LT(GetTickCount(), 1000u);
  testing_seams::SetTickOffset(0);
}
