/*
 * Gets a password from a file, an environment variable, a command or the terminal, and hands it
 * back as a Secret. ObtainSecret picks the source and then applies one check to whatever came
 * back, so the four readers need not look for line ends or NUL bytes themselves. The readers wipe
 * their working buffers once the first line has been copied out. The terminal reader shares the
 * saved terminal state with an emergency hook through two globals, and the environment reader
 * remembers what it took for the rest of the process.
 */
#include "Password.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Process.h"
#include "Signals.h"
#include "Text.h"

namespace popfetch {

namespace {

constexpr size_t kMaxSecretSource = 64 * 1024;

Secret FromFile(const SecretSource& src, const WarningSink& warn) {
  int fd = ::open(src.value.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PasswordError("cannot read the password file " + src.value + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw PasswordError("the password file " + src.value + " is not a regular file");
    }
    // 077 covers all group and other permission bits: mode 0640 leaves 040 and warns, 0600 leaves
    // 0. It is only a warning, and the file is still used.
    if ((st.st_mode & 077) != 0 && warn)
      warn("the password file " + src.value + " can be read by other users; chmod 600 it");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    // Stops a huge file from filling memory; at most one buffer more than the limit is held.
    if (text.size() > kMaxSecretSource) break;
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  std::string line = FirstLine(text);
  WipeString(text);
  if (line.empty()) throw PasswordError("the password file " + src.value + " is empty");
  Secret s(line);
  WipeString(line);
  return s;
}

// An environment variable is read once and then removed, so that delivery
// commands started later do not inherit it.
Secret FromEnv(const SecretSource& src) {
  // Accounts may name the same variable, and after the first read it is gone from the environment,
  // so later calls are answered from here.
  static std::map<std::string, Secret> taken;
  if (auto it = taken.find(src.value); it != taken.end()) return it->second;
  const char* v = std::getenv(src.value.c_str());
  if (!v || !*v) throw PasswordError("the environment variable " + src.value + " (" + src.origin + ") is not set");
  std::string value = v;
  // getenv points into the environment itself, and unsetenv only drops the entry, so the bytes are
  // cleared first. The copy in value must be made before that.
  explicit_bzero(const_cast<char*>(v), std::strlen(v));
  ::unsetenv(src.value.c_str());
  Secret s(FirstLine(value));
  WipeString(value);
  taken[src.value] = s;
  return s;
}

Secret FromCommand(const SecretSource& src) {
  ProcessResult r = CaptureShellOutput(src.value, kMaxSecretSource);
  std::string line = FirstLine(r.output);
  // Done before the status is looked at, so the full output is wiped on the failing paths too.
  WipeString(r.output);
  if (r.status < 0) throw PasswordError("the password command (" + src.origin + ") could not run: " + r.error);
  if (r.status != 0) {
    WipeString(line);
    throw PasswordError("the password command (" + src.origin + ") failed with status " + std::to_string(r.status));
  }
  if (line.empty()) throw PasswordError("the password command (" + src.origin + ") printed nothing");
  Secret s(line);
  WipeString(line);
  return s;
}

// The terminal as the prompt found it, for a second Ctrl-C that ends the
// process while echo is off.
int gPromptFd = -1;
termios gPromptSaved{};

void RestoreTerminal() {
  if (gPromptFd >= 0) ::tcsetattr(gPromptFd, TCSAFLUSH, &gPromptSaved);
}

Secret FromTerminal(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw PasswordError(
        "no password source set and no terminal to ask on (set password_file, password_env or "
        "password_command)");
  termios saved{};
  bool restore = ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    // The saved state is filled in before the descriptor and the hook are set, so the hook cannot
    // restore from an empty record.
    gPromptSaved = saved;
    gPromptFd = fd;
    SetEmergencyHook(RestoreTerminal);
    termios quiet = saved;
    // ECHONL would still show the line end, so it goes off with ECHO. ICANON lets the terminal
    // handle erase keys and deliver whole lines.
    quiet.c_lflag &= tcflag_t(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c;
  bool stopped = false;
  for (;;) {
    // Waits in short steps, so that Ctrl-C (taken by the signal thread)
    // ends the prompt too.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (StopRequested()) {
      stopped = true;
      break;
    }
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input, such as Ctrl-D on an empty line, ends the prompt like Enter does.
    if (n <= 0 || c == '\n') break;
    if (line.size() < kMaxSecretSource) line += c;
  }
  c = 0;
  if (restore) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    // The hook is removed before the descriptor is closed, so it never acts on a stale number. The
    // stop is thrown only after this, with echo back on.
    SetEmergencyHook(nullptr);
    gPromptFd = -1;
  }
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  if (stopped) {
    WipeString(line);
    throw PasswordError("stopped while asking for the password");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw PasswordError("no password typed");
  Secret s(line);
  WipeString(line);
  return s;
}

}  // namespace

// Text without a line end is returned whole. Just one carriage return is dropped: "abc\r\nxyz"
// gives "abc", while "abc\r\r\n" keeps one, which ObtainSecret then refuses.
std::string FirstLine(const std::string& Text) {
  size_t nl = Text.find('\n');
  std::string line = Text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Secret ObtainSecret(const SecretSource& Source, const std::string& Prompt, const WarningSink& Warn) {
  Secret s;
  switch (Source.kind) {
    case SecretSource::File: s = FromFile(Source, Warn); break;
    case SecretSource::Env: s = FromEnv(Source); break;
    case SecretSource::Command: s = FromCommand(Source); break;
    case SecretSource::None: s = FromTerminal(Prompt); break;
  }
  // The password goes on a command line of its own: a line end in it would
  // add a command of its own.
  if (s.Reveal().find_first_of("\r\n") != std::string::npos || s.Reveal().find('\0') != std::string::npos)
    throw PasswordError("the password contains a line end or a NUL byte");
  return s;
}

}  // namespace popfetch
