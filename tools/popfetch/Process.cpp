/*
 * Runs a shell command with a pipe as its standard output or input and reduces its end to one
 * status. Both entry points take the same path: make the pipe, spawn /bin/sh on it, close the
 * child's end here, move the data, close the other end and wait last. The order matters, because a
 * pipe reads as ended only when the last copy of its write end is closed, so waiting sooner could
 * leave both processes stuck. A start that fails returns early with status still -1 and the reason
 * in error.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace popfetch {

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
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
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int WaitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell's own convention: a command killed by SIGTERM (15) gives 143.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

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

}  // namespace

ProcessResult CaptureShellOutput(const std::string& Command, size_t MaxOutput) {
  ProcessResult r;
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the command; the copies made by dup2 lack
  // the flag and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
  pid_t pid = Spawn(Command, s, r.error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With MaxOutput 5000 and reads of 4096 and 2000 bytes, room is 904 the second time: 904 bytes
    // are kept and the flag is set. Reading goes on, so the command never blocks on a full pipe.
    size_t room = MaxOutput > r.output.size() ? MaxOutput - r.output.size() : 0;
    if (size_t(n) > room) r.outputTruncated = true;
    r.output.append(buf, size_t(n) < room ? size_t(n) : room);
  }
  ::close(fds[0]);
  r.status = WaitFor(pid);
  return r;
}

ProcessResult RunShellWithInput(const std::string& Command, const std::function<bool(std::string& Chunk)>& Producer) {
  ProcessResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, fds[0], 0);
  posix_spawn_file_actions_adddup2(&s.actions, 2, 1);
  pid_t pid = Spawn(Command, s, r.error);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return r;
  }
  // A command that exits without reading everything must not end popfetch
  // with SIGPIPE, whatever the process's disposition: the signal is blocked
  // while writing and a pending one is taken back afterwards.
  sigset_t pipeSet, saved;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  bool broken = false;
  std::string chunk;
  bool writing = true;
  while (writing && Producer(chunk)) {
    size_t off = 0;
    while (off < chunk.size()) {
      // A write may take only part of the chunk; off marks where the next one resumes.
      ssize_t n = ::write(fds[1], chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {  // EPIPE: the command stopped reading; its status decides
        broken = errno == EPIPE;
        writing = false;
        break;
      }
      off += size_t(n);
    }
    chunk.clear();
  }
  ::close(fds[1]);
  // This must come before the old mask returns, or the pending SIGPIPE would be delivered then. If
  // the caller already had it blocked, it is left pending. The zero time-out avoids waiting when
  // none is pending, as when SIGPIPE is ignored.
  if (broken && !sigismember(&saved, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  r.status = WaitFor(pid);
  return r;
}

}  // namespace popfetch
