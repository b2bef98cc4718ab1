// Internal link between the message system and the Windows Sockets stand-in:
// sockets selected to a window are watched by the epoll set of the window's
// thread, and their readiness is handed back to the stand-in on that thread.
#pragma once

#include <cstdint>

#include "../WinApi.h"

namespace brelvik::detail {

// Called on the owning thread, from inside PeekMessageA/GetMessageA, for every
// readiness event of a watched descriptor. `key` is what Watch was given.
using ReadinessHandler = void (*)(uint64_t key, uint32_t epollEvents);
void SetReadinessHandler(ReadinessHandler handler);

// Adds fd (edge-triggered, EPOLLIN|EPOLLOUT|EPOLLRDHUP) to the epoll set of
// the thread that owns hwnd, or modifies its registration (which re-reports
// the current readiness); `registeredWith` is the thread whose set already
// holds fd (0: none), which saves a failing call. Returns the id of that
// thread, 0 when hwnd is no window of any live thread.
uint64_t WatchForWindow(HWND hwnd, int fd, uint64_t key, uint64_t registeredWith = 0);
// Removes fd from the epoll set of the given thread (no-op if not there).
void Unwatch(uint64_t threadId, int fd);
// Thread that owns the window, 0 when none.
uint64_t WindowThread(HWND hwnd);
// The calling thread's queue id (0 before it has one) and how many times it
// has collected readiness from its epoll set: a registration made since the
// last collection still has the readiness it found waiting in the set.
uint64_t CallerQueueId();
uint64_t CallerHarvests();

// Work the sockets stand-in leaves for the calling thread's next message
// retrieval (PeekMessageA, GetMessageA, WaitMessageTimeout), before anything
// is taken from the queue: the handler is called with each key once.
using DeferredHandler = void (*)(uint64_t key);
void SetDeferredHandler(DeferredHandler handler);
void DeferToNextRetrieval(uint64_t key);

}  // namespace brelvik::detail
