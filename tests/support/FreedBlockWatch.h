// Counts the heap blocks freed while a watch lives that still hold a secret:
// a copy that went back to the allocator unwiped. The deallocation functions
// that report here are replaced in FreedBlockWatchArrays.cpp (new[] and
// delete[]) and FreedBlockWatchScalars.cpp (new and delete); an executable
// takes the one or both it needs as sources, and is an executable of its
// own, since the replacement holds for everything in it.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

namespace brelvik::test {

class FreedBlockWatch {
 public:
  // Secret must outlive the watch. OnlyThread: count only the blocks that
  // thread frees (by default every thread's).
  explicit FreedBlockWatch(std::string_view Secret, std::thread::id OnlyThread = {}) {
    State& s = Shared();
    s.secret = Secret;
    s.onlyThread = OnlyThread;
    s.hits = 0;
    s.watching = true;
  }
  ~FreedBlockWatch() { Shared().watching = false; }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  int Hits() const { return Shared().hits.load(); }

  // The bodies of the replaced functions: malloc, and free after a look.
  static void* Allocate(std::size_t N) {
    if (void* p = std::malloc(N ? N : 1)) return p;
    throw std::bad_alloc();
  }
  static void* Allocate(std::size_t N, const std::nothrow_t&) noexcept { return std::malloc(N ? N : 1); }
  static void Free(void* Block) noexcept {
    Check(Block);
    std::free(Block);
  }

 private:
  static void Check(void* Block) noexcept {
    State& s = Shared();
    if (!Block || !s.watching.load()) return;
    if (s.onlyThread != std::thread::id() && std::this_thread::get_id() != s.onlyThread) return;
    if (memmem(Block, malloc_usable_size(Block), s.secret.data(), s.secret.size()) != nullptr) ++s.hits;
  }

  struct State {
    std::atomic<bool> watching{false};
    std::atomic<int> hits{0};
    std::string_view secret;
    std::thread::id onlyThread;
  };
  // Made on first use, which may come from a deallocation before main.
  static State& Shared() noexcept {
    static State s;
    return s;
  }
};

}  // namespace brelvik::test
