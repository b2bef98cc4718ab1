/*
 * Turns a Maildir folder into a numbered message list for one session and its files into POP3 wire
 * text. Open discards any earlier state, locks the folder, collects and sorts the file names and
 * fills messages_; the other methods work on that list. Get hands out pointers into it, through
 * which a caller sets the deleted mark, and no file is removed until Commit. WireText reads the
 * file again on each call, so it can fail for a message that is listed.
 */
#include "DemoMailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "MD5.h"

namespace popdemo {

namespace {

// Messages larger than this are left out of the snapshot: the demo server
// builds each reply in memory.
constexpr uint64_t kMaxMessageFile = 64ull << 20;

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // The size is checked while reading as well, because a file can grow after Open has looked at
    // it. On false, out may hold part of the text.
    if (out.size() > kMaxMessageFile) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

DemoMailbox::~DemoMailbox() { Close(); }

std::string DemoMailbox::UidlFor(const std::string& FileName) {
  // What follows the colon holds the Maildir flags, which change as mail is read; leaving them out
  // keeps the id stable. "123.abc:2,S" gives "123.abc".
  std::string base = FileName.substr(0, FileName.find(':'));
  bool ok = !base.empty() && base.size() <= 70;
  for (unsigned char c : base) ok = ok && c >= 33 && c <= 126;
  if (ok) return base;
  std::string hex = brelvik::StrMD5(FileName);
  for (char& c : hex) c = char(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Splits lines just as WireText does, so the two must change together. Each line counts its text
// plus 2, also a last one without a line end: "a\nb" gives 6. Dots added for stuffing and the
// closing line are not counted.
uint64_t DemoMailbox::WireSize(const std::string& Stored) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < Stored.size()) {
    size_t nl = Stored.find('\n', i);
    size_t end = nl == std::string::npos ? Stored.size() : nl;
    size_t len = end - i;
    if (len > 0 && Stored[end - 1] == '\r') --len;
    n += len + 2;
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return n;
}

bool DemoMailbox::Open() {
  Close();
  lockFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ < 0) throw std::runtime_error("cannot open the Maildir " + dir_ + ": " + std::strerror(errno));
  // LOCK_NB makes a second session fail at once instead of waiting for the first to end.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  for (const char* sub : {"new", "cur"}) {
    std::string d = dir_ + "/" + sub;
    DIR* dp = ::opendir(d.c_str());
    if (!dp) continue;
    while (dirent* e = ::readdir(dp)) {
      if (e->d_name[0] == '.') continue;
      std::string path = d + "/" + e->d_name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxMessageFile) continue;
      files.emplace_back(e->d_name, path);
    }
    ::closedir(dp);
  }
  // The order fixes the message numbers, across both folders together. Files that cannot be read
  // are skipped afterwards, before they get a number, so there are no gaps.
  std::sort(files.begin(), files.end());
  messages_.clear();
  for (auto& [name, path] : files) {
    std::string text;
    if (!ReadFile(path, text)) continue;
    messages_.push_back(DemoMessage{path, UidlFor(name), WireSize(text), false});
  }
  return true;
}

void DemoMailbox::Close() {
  messages_.clear();
  // Closing the descriptor gives up the lock. Pointers obtained from Get are invalid from here on.
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

DemoMessage* DemoMailbox::Get(long n) {
  if (n < 1 || size_t(n) > messages_.size()) return nullptr;
  return &messages_[size_t(n - 1)];
}

size_t DemoMailbox::LiveCount() const {
  size_t n = 0;
  for (auto& m : messages_) n += m.deleted ? 0 : 1;
  return n;
}

uint64_t DemoMailbox::LiveSize() const {
  uint64_t n = 0;
  for (auto& m : messages_) n += m.deleted ? 0 : m.size;
  return n;
}

void DemoMailbox::UndeleteAll() {
  for (auto& m : messages_) m.deleted = false;
}

// Must run before Close, which empties the list. A file that cannot be removed is just not
// counted.
size_t DemoMailbox::Commit() {
  size_t n = 0;
  for (auto& m : messages_)
    if (m.deleted && ::unlink(m.path.c_str()) == 0) ++n;
  return n;
}

bool DemoMailbox::WireText(const DemoMessage& M, long BodyLines, std::string& Out) const {
  std::string text;
  if (!ReadFile(M.path, text)) return false;
  Out.clear();
  Out.reserve(text.size() + text.size() / 16 + 8);
  bool inBody = false;
  long bodyLeft = BodyLines;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t len = end - i;
    if (len > 0 && text[end - 1] == '\r') --len;
    // The empty line that ends the header is not counted, since inBody is set only after it is
    // written. BodyLines 0 thus gives the header, the empty line and no body.
    if (inBody && BodyLines >= 0) {
      if (bodyLeft == 0) break;
      --bodyLeft;
    }
    // A line ".x" is sent as "..x", so no message line can be mistaken for the lone dot that ends
    // the reply.
    if (len > 0 && text[i] == '.') Out += '.';
    Out.append(text, i, len);
    Out += "\r\n";
    if (!inBody && len == 0) inBody = true;
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  Out += ".\r\n";
  return true;
}

}  // namespace popdemo
