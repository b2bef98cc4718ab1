// Uses up every file descriptor the process may open, for as long as the
// object lives (or until Release): the soft limit is lowered to a little
// above what is open now, and the rest is filled with /dev/null.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace brelvik::test {

class FdExhaustion {
 public:
  // The sanitizer runtimes open descriptors of their own while checking
  // (UBSan's pointer checks make a pipe), so their reports are unreliable
  // once none is left: tests that exhaust descriptors run without them.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool Usable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
  static constexpr bool Usable = false;
#else
  static constexpr bool Usable = true;
#endif
#else
  static constexpr bool Usable = true;
#endif

  FdExhaustion() {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    int Highest = 0;
    for (int Fd = 0; Fd < 4096; ++Fd)
      if (fcntl(Fd, F_GETFD) >= 0) Highest = Fd;
    rlimit Low = FSaved;
    Low.rlim_cur = rlim_t(Highest + 16);
    if (Low.rlim_cur < FSaved.rlim_cur) FLowered = setrlimit(RLIMIT_NOFILE, &Low) == 0;
    for (;;) {
      const int Fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (Fd < 0) break;
      FHeld.push_back(Fd);
      if (FHeld.size() > 100000) break;  // a limit that could not be lowered
    }
  }
  ~FdExhaustion() { Release(); }
  FdExhaustion(const FdExhaustion&) = delete;
  FdExhaustion& operator=(const FdExhaustion&) = delete;

  // True when no further descriptor can be opened.
  bool Exhausted() const {
    const int Fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return true;
    ::close(Fd);
    return false;
  }
  void Release() {
    for (int Fd : FHeld) ::close(Fd);
    FHeld.clear();
    if (FLowered) setrlimit(RLIMIT_NOFILE, &FSaved);
    FLowered = false;
  }

 private:
  rlimit FSaved{};
  bool FLowered = false;
  std::vector<int> FHeld;
};

}  // namespace brelvik::test
