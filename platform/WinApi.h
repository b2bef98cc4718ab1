// Window and message system, kernel calls and module loader: the small part of
// the classic desktop API that the components rely on, written for Linux.
//
// Every thread that creates a window gets its own message queue. A thread that
// waits for messages sleeps in one epoll set per queue, with an eventfd for
// posts from other threads; sockets selected to one of its windows are in the
// same set, so readiness wakes it too. Nothing spins and nothing polls on a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brelvik {

using UINT = uint32_t;
using DWORD = uint32_t;
using BOOL = int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using HWND = uintptr_t;     // 0 is "no window"; handles are never reused
using HMODULE = uintptr_t;  // 0 is "not loaded"
using HINSTANCE = uintptr_t;
using FARPROC = void*;

inline constexpr UINT WM_NULL = 0;
inline constexpr UINT WM_QUIT = 18;
inline constexpr UINT WM_USER = 1024;

inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;

inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080u;

// Error codes of the kernel calls (GetLastError).
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;  // any value > 0 gives the one pointer-sized slot at index 0
  HINSTANCE hInstance = 0;
  const char* lpszClassName = nullptr;
};

// Window classes and hidden windows.
BOOL GetClassInfoA(HINSTANCE hInstance, const char* lpClassName, WNDCLASSA* lpWndClass);
uint16_t RegisterClassA(const WNDCLASSA* lpWndClass);  // 0 on failure
BOOL UnregisterClassA(const char* lpClassName, HINSTANCE hInstance);
HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName, DWORD dwStyle, int x, int y,
                     int nWidth, int nHeight, HWND hWndParent, uintptr_t hMenu, HINSTANCE hInstance, void* lpParam);
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// The slot at index 0 holds one pointer-sized value; other indexes fail.
LONG_PTR SetWindowLongA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR GetWindowLongA(HWND hWnd, int nIndex);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Module instance of this library, for the window classes it registers.
HINSTANCE ModuleInstance();

// Queued messages. PostMessageA may be called from any thread.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
BOOL PostThreadQuit(uint64_t threadId, int nExitCode);  // quit for another thread's queue
uint64_t CurrentThreadId();
BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);  // 0 on WM_QUIT
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
// One step of a message pump, shared by every pump: takes the next message of
// the thread's queue and dispatches it, except a quit message, which is only
// handed back (Msg.message == WM_QUIT) for the caller to note. False when the
// queue was empty.
inline bool DispatchNextMessage(MSG& Msg) {
  if (!PeekMessageA(&Msg, 0, 0, 0, PM_REMOVE)) return false;
  if (Msg.message != WM_QUIT) {
    TranslateMessage(&Msg);
    DispatchMessageA(&Msg);
  }
  return true;
}
// Sleeps in the thread's message wait until a message is queued, a socket
// selected to one of its windows becomes ready, or the time (ms) has passed.
// Returns true when a message is waiting. Negative time: wait without limit.
bool WaitMessageTimeout(int timeoutMs);

// Kernel calls.
DWORD GetTickCount();              // 32-bit milliseconds, wraps
void Sleep(DWORD dwMilliseconds);  // 0 yields the processor
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Module loader. Modules are registered by the stand-ins themselves
// ("wsock32.dll" is the Windows Sockets stand-in).
HMODULE LoadLibraryA(const char* lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

namespace loader {
struct Export {
  const char* name;
  FARPROC address;
};
// Registers a module under a (case-insensitive) name. Returns false if taken.
bool RegisterModule(const std::string& name, const Export* exports, size_t count);
// Reference count of a module, 0 when not loaded (for tests and diagnostics).
int ModuleLoadCount(const std::string& name);
}  // namespace loader

}  // namespace brelvik
