// End-to-end helpers: run popfetch as users do (a child process with its own
// environment, a time limit and captured output), a popdemo server started
// as a child, and readers for what ends up in a Maildir or an mbox file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

extern char** environ;

namespace popfetch::test {

struct RunResult {
  int status = -1;  // exit status, 128 + signal, or -1 if it had to be killed
  std::string out, err;
  bool timedOut = false;
};

// Runs Argv with Env added to this process's environment. While it runs,
// During (if given) is called every 10 ms with the pid and what it printed
// on stderr so far; it may signal the child.
inline RunResult RunProgram(const std::vector<std::string>& Argv, const std::map<std::string, std::string>& Env = {},
                            int TimeoutMs = 60000,
                            const std::function<void(pid_t, const std::string& Err)>& During = {}) {
  RunResult r;
  int outP[2], errP[2], inP[2];
  if (::pipe2(outP, O_CLOEXEC) || ::pipe2(errP, O_CLOEXEC) || ::pipe2(inP, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  // A session of its own: no controlling terminal, so no password prompt.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!Env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : Env) envs.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (auto& a : Argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, Argv[0].c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outP[1]);
  ::close(errP[1]);
  ::close(inP[0]);
  ::close(inP[1]);
  if (rc != 0) {
    ::close(outP[0]);
    ::close(errP[0]);
    r.err = "cannot start " + Argv[0];
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd p[2] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}};
    ::poll(p, 2, 10);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? r.out : r.err).append(buf, size_t(n));
      else (i == 0 ? outOpen : errOpen) = false;
    }
    if (During) During(pid, r.err);
    if (std::chrono::steady_clock::now() > deadline) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(outP[0]);
  ::close(errP[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (r.timedOut) r.status = -1;
  else if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

inline std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\n--- stdout\n" + r.out +
         "--- stderr\n" + r.err;
}

// The messages of a Maildir (new and cur), contents sorted.
inline std::vector<std::string> MaildirMessages(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const char* sub : {"new", "cur"})
    for (auto& f : FilesIn(dir / sub)) out.push_back(Slurp(f));
  std::sort(out.begin(), out.end());
  return out;
}

// The messages of an mboxrd file, unquoted, contents sorted. Every message
// must end with the empty line the format adds.
inline std::vector<std::string> MboxMessages(const std::string& text) {
  std::vector<std::string> out;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::string cur;
  bool in = false;
  auto flush = [&] {
    if (!in) return;
    // The message's own text ends with "\n"; the format's empty line follows.
    EXPECT_GE(cur.size(), 1u);
    if (cur.size() >= 1) cur.pop_back();
    out.push_back(cur);
  };
  for (const std::string& l : lines) {
    if (l.rfind("From ", 0) == 0) {
      flush();
      cur.clear();
      in = true;
      continue;
    }
    size_t q = 0;
    while (q < l.size() && l[q] == '>') ++q;
    std::string line = (q > 0 && l.compare(q, 5, "From ") == 0) ? l.substr(1) : l;
    cur += line + "\n";
  }
  flush();
  std::sort(out.begin(), out.end());
  return out;
}

// Two sets of messages compared without printing megabytes: the counts, and
// the first message that differs, briefly.
inline ::testing::AssertionResult SameMessages(const std::vector<std::string>& want,
                                               const std::vector<std::string>& got) {
  if (want == got) return ::testing::AssertionSuccess();
  auto brief = [](const std::string& m) {
    std::string s = m.substr(0, m.find("\nSubject:") == std::string::npos ? 80 : m.find("\nSubject:") + 60);
    for (char& c : s)
      if (c == '\n') c = '|';
    return s + " (" + std::to_string(m.size()) + " bytes)";
  };
  auto f = ::testing::AssertionFailure();
  f << want.size() << " messages expected, " << got.size() << " found";
  for (size_t i = 0; i < want.size() || i < got.size(); ++i) {
    if (i < want.size() && i < got.size() && want[i] == got[i]) continue;
    f << "; first difference at #" << i << ": expected " << (i < want.size() ? brief(want[i]) : "nothing") << ", found "
      << (i < got.size() ? brief(got[i]) : "nothing");
    break;
  }
  return f;
}

// popdemo as a child process on a copy of a Maildir.
class DemoServerProcess {
 public:
  DemoServerProcess(const std::string& Binary, const std::filesystem::path& Maildir, const std::string& PasswordFile,
                    std::vector<std::string> Extra = {}) {
    portFile_ = Maildir.string() + ".port";
    std::filesystem::remove(portFile_);  // an earlier server's port is not ours
    std::vector<std::string> argv = {Binary,       "--quiet",     "--maildir", Maildir.string(), "--password-file",
                                     PasswordFile, "--port-file", portFile_};
    argv.insert(argv.end(), Extra.begin(), Extra.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    if (posix_spawn(&pid_, Binary.c_str(), nullptr, nullptr, av.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::string p = Slurp(portFile_);
      if (!p.empty()) {
        port_ = std::stoi(p);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DemoServerProcess() { Stop(); }
  DemoServerProcess(const DemoServerProcess&) = delete;
  DemoServerProcess& operator=(const DemoServerProcess&) = delete;
  int Port() const { return port_; }
  // Ends it and returns its status.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // For --once: waits (bounded) for it to end by itself.
  bool WaitExit(int ms) {
    for (int i = 0; i < ms / 10 && pid_ > 0; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string portFile_;
};

}  // namespace popfetch::test
