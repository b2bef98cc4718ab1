#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Signals.h"

extern char** environ;

namespace popfetch {

namespace {

using Clock = std::chrono::steady_clock;

// How long an ended command may take to go after SIGTERM before SIGKILL:
// enough to remove a temporary file, short enough for a Ctrl-C.
constexpr int kGraceMs = 2000;
// How long a command that already has the whole message may go on after a
// stop was asked: it may be storing the message right now, and one that
// finishes is recorded instead of being delivered again by the next run.
constexpr int kStopGraceMs = 3000;
// Without pidfd_open, how often a wait looks whether the command has ended.
constexpr int kExitPollMs = 20;

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  explicit SpawnSetup(bool OwnGroup) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // popfetch blocks its termination signals and ignores SIGPIPE; the child
    // starts with neither.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (OwnGroup) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

pid_t Spawn(const std::string& Command, SpawnSetup& s, std::string& error) {
  const char* argv[] = {"sh", "-c", Command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &s.actions, &s.attr, const_cast<char**>(argv), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    error = std::string("cannot start /bin/sh: ") + std::strerror(rc);
    return -1;
  }
  return pid;
}

int PollMs(Clock::time_point Until) {
  if (Until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now()).count();
  return left <= 0 ? 0 : int(left > 60000 ? 60000 : left + 1);
}

// A started command: waits on it that also wake for a stop, and the end of
// it (and of its process group, when it has one) however the run ends, an
// exception included.
class Child {
 public:
  Child(pid_t Pid, bool OwnGroup) : pid_(Pid), ownGroup_(OwnGroup) {
#ifdef SYS_pidfd_open
    pidfd_ = int(::syscall(SYS_pidfd_open, Pid, 0));
#endif
    if (ownGroup_) SetRunningGroup(pid_);
  }
  ~Child() {
    if (!reaped_) End();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once it has ended. It is not reaped, so that its pid, and the id of
  // its group, cannot pass to another process meanwhile.
  bool Ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid_;
  }

  enum Wake { kIo, kEnded, kStop, kTime };
  // Until Fd reports Events (when Fd >= 0), the command ends (when
  // WatchEnd), a stop is asked, or Until passes; a stop before the rest.
  Wake Wait(int Fd, short Events, Clock::time_point Until, bool WatchEnd = true) const {
    for (;;) {
      if (StopRequested()) return kStop;
      if (WatchEnd && Fd < 0 && Ended()) return kEnded;
      int ms = PollMs(Until);
      if (ms == 0) return kTime;
      if (WatchEnd && pidfd_ < 0 && (ms < 0 || ms > kExitPollMs)) ms = kExitPollMs;
      pollfd p[3];
      nfds_t n = 0;
      if (Fd >= 0) p[n++] = {Fd, Events, 0};
      if (StopFd() >= 0) p[n++] = {StopFd(), POLLIN, 0};
      if (WatchEnd && pidfd_ >= 0) p[n++] = {pidfd_, POLLIN, 0};
      if (::poll(p, n, ms) > 0 && Fd >= 0 && p[0].revents != 0) return StopRequested() ? kStop : kIo;
      if (WatchEnd && Fd >= 0 && Ended()) return kEnded;
    }
  }

  // Its exit status (128 + the signal that ended it), once it has ended.
  int Reap() {
    if (ownGroup_) SetRunningGroup(0);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r != pid_) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  }

  // Waits, whatever stop is asked meanwhile, until it ends or Until
  // passes; true when it ended.
  bool FinishBy(Clock::time_point Until) const {
    while (!Ended()) {
      const int ms = PollMs(Until);
      if (ms == 0) return false;
      pollfd p{pidfd_, POLLIN, 0};
      if (pidfd_ >= 0) ::poll(&p, 1, ms);
      else ::poll(nullptr, 0, ms < 0 || ms > kExitPollMs ? kExitPollMs : ms);
    }
    return true;
  }

  // Asks it (its whole group) to end, gives it the grace period, then ends
  // whatever of the group is left; returns the exit status.
  int End() {
    Signal(SIGTERM);
    const auto until = Clock::now() + std::chrono::milliseconds(kGraceMs);
    while (!Ended() && Clock::now() < until) {
      pollfd p{pidfd_, POLLIN, 0};
      const int ms = PollMs(until);
      if (pidfd_ >= 0) ::poll(&p, 1, ms);
      else ::poll(nullptr, 0, ms < kExitPollMs ? ms : kExitPollMs);
    }
    // The leader is not reaped yet, so the group's id is still this one.
    Signal(SIGKILL);
    return Reap();
  }

 private:
  void Signal(int Sig) const { ::kill(ownGroup_ ? -pid_ : pid_, Sig); }

  pid_t pid_;
  bool ownGroup_;
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace

ProcessResult CaptureShellOutput(const std::string& Command, size_t MaxOutput) {
  ProcessResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  SpawnSetup s(false);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
  pid_t pid = Spawn(Command, s, r.error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return r;
  }
  Child child(pid, false);
  char buf[4096];
  for (;;) {
    // Read to the end of its output (which may outlast the command itself).
    if (child.Wait(fds[0], POLLIN, Clock::time_point::max(), false) == Child::kStop) {
      r.interrupted = true;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = MaxOutput > r.output.size() ? MaxOutput - r.output.size() : 0;
    if (size_t(n) > room) r.outputTruncated = true;
    r.output.append(buf, size_t(n) < room ? size_t(n) : room);
  }
  ::close(fds[0]);
  if (!r.interrupted && child.Wait(-1, 0, Clock::time_point::max()) == Child::kStop) r.interrupted = true;
  r.status = r.interrupted ? child.End() : child.Reap();
  return r;
}

ProcessResult RunShellWithInput(const std::string& Command, const std::function<bool(std::string& Chunk)>& Producer,
                                int TimeoutSeconds) {
  ProcessResult r;
  if (StopRequested()) {
    r.interrupted = true;
    r.error = "a stop was asked";
    return r;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  SpawnSetup s(true);
  posix_spawn_file_actions_adddup2(&s.actions, fds[0], 0);
  posix_spawn_file_actions_adddup2(&s.actions, 2, 1);
  pid_t pid = Spawn(Command, s, r.error);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return r;
  }
  Child child(pid, true);
  const auto until =
      TimeoutSeconds > 0 ? Clock::now() + std::chrono::seconds(TimeoutSeconds) : Clock::time_point::max();
  // Writes wait in poll, so that the time-out and a stop are seen while a
  // command does not read.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // A command that exits without reading everything must not end popfetch
  // with SIGPIPE, whatever the process's disposition: the signal is blocked
  // while writing and a pending one is taken back afterwards.
  sigset_t pipeSet, saved;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  bool broken = false;
  int in = fds[1];
  auto closeInput = [&in] {
    if (in >= 0) ::close(in);
    in = -1;
  };
  std::string chunk;
  size_t off = 0;
  try {
    for (;;) {
      if (in >= 0 && off == chunk.size()) {
        chunk.clear();
        off = 0;
        if (!Producer(chunk)) closeInput();
        else continue;
      }
      const Child::Wake w = child.Wait(in, POLLOUT, until);
      if (w == Child::kStop) {
        // With all of its input it may be storing the message: a command
        // that ends by itself soon is not cut short, and its status decides
        // (the caller sees the stop right after recording the message).
        const auto grace = std::min(until, Clock::now() + std::chrono::milliseconds(kStopGraceMs));
        if (in < 0 && child.FinishBy(grace)) break;
        r.interrupted = true;
        break;
      }
      if (w == Child::kTime) {
        r.timedOut = true;
        break;
      }
      if (w == Child::kEnded) break;
      ssize_t n = ::write(in, chunk.data() + off, chunk.size() - off);
      if (n > 0) {
        off += size_t(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the command stopped reading; its status decides.
        broken = errno == EPIPE;
        closeInput();
      }
    }
  } catch (...) {
    closeInput();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    throw;  // the child's destructor ends the command
  }
  closeInput();
  if (broken && !sigismember(&saved, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  r.status = (r.timedOut || r.interrupted) ? child.End() : child.Reap();
  return r;
}

}  // namespace popfetch
