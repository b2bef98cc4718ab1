/*
 * Stores appended bytes in mem_ until the limit would be passed, then moves everything to a
 * temporary file and gathers later bytes in pending_. Reading goes through rbuf_, which Fill tops
 * up from mem_ or the file, with readPos_ marking how far the source has been consumed. Positioned
 * reads and writes leave no shared file offset to maintain. Call Rewind before reading the message
 * again.
 */
#include "Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace popfetch {

namespace {

// Bytes gathered for the file before a write: not one write per line.
constexpr size_t kFileChunk = 64 * 1024;

int OpenUnnamedTemp() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir && *dir ? dir : "/tmp";
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Some file systems lack O_TMPFILE; a named file unlinked at once gives the same result, as its
  // storage lives until the descriptor closes.
  std::string tmpl = d + "/popfetch-spool-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

Spool::Spool(size_t MemoryLimit) : limit_(MemoryLimit) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::Clear() {
  mem_.clear();
  pending_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  readPos_ = 0;
  rbuf_.clear();
  rbufPos_ = 0;
}

void Spool::SpillToFile() {
  fd_ = OpenUnnamedTemp();
  if (fd_ < 0) throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
  WriteAt(mem_.data(), mem_.size(), 0);
}

void Spool::WriteAt(const char* Data, size_t Len, uint64_t At) {
  size_t off = 0;
  while (off < Len) {
    ssize_t n = ::pwrite(fd_, Data + off, Len - off, off_t(At + off));
    // An interrupted write is repeated, and a short one continues from off, so returning means all
    // Len bytes were written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cannot write a temporary file: ") + std::strerror(errno));
    off += size_t(n);
  }
}

void Spool::WritePending() {
  if (pending_.empty()) return;
  // size_ already counts the pending bytes, so they begin that far before the end: with size_
  // 9000000 and 65536 pending, the write starts at 8934464.
  WriteAt(pending_.data(), pending_.size(), size_ - pending_.size());
  pending_.clear();
}

void Spool::Append(const char* Data, size_t Len) {
  if (fd_ < 0 && mem_.size() + Len <= limit_) {
    mem_.append(Data, Len);
    size_ += Len;
    return;
  }
  if (fd_ < 0) {
    // The append that crosses the limit joins mem_ first, so SpillToFile writes the whole message
    // from offset 0.
    mem_.append(Data, Len);
    size_ += Len;
    SpillToFile();
    // The memory copy stays as the head; the file has everything.
    mem_.resize(std::min(mem_.size(), size_t(64 * 1024)));
    return;
  }
  pending_.append(Data, Len);
  size_ += Len;
  if (pending_.size() >= kFileChunk) WritePending();
}

// After a spill this yields 64 KiB at most, whatever Max is.
std::string Spool::Head(size_t Max) const { return mem_.substr(0, Max); }

void Spool::Rewind() {
  readPos_ = 0;
  rbuf_.clear();
  rbufPos_ = 0;
}

bool Spool::Fill() {
  // Only consumed bytes go; an unfinished line stays in front, so ReadLine can join it to the next
  // chunk.
  rbuf_.erase(0, rbufPos_);
  rbufPos_ = 0;
  if (readPos_ >= size_) return false;
  // The file must hold everything up to size_ before pread, or the tail would be missing.
  if (fd_ >= 0) WritePending();
  if (fd_ < 0) {
    rbuf_.append(mem_, size_t(readPos_), std::string::npos);
    readPos_ = size_;
    return true;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off_t(readPos_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cannot read a temporary file: ") + std::strerror(errno));
    rbuf_.append(buf, size_t(n));
    readPos_ += uint64_t(n);
    return true;
  }
}

bool Spool::ReadChunk(std::string& Chunk) {
  if (rbufPos_ >= rbuf_.size() && !Fill()) return false;
  Chunk.assign(rbuf_, rbufPos_, std::string::npos);
  rbufPos_ = rbuf_.size();
  return true;
}

bool Spool::ReadLine(std::string& Line) {
  for (;;) {
    size_t nl = rbuf_.find('\n', rbufPos_);
    if (nl != std::string::npos) {
      Line.assign(rbuf_, rbufPos_, nl + 1 - rbufPos_);
      rbufPos_ = nl + 1;
      return true;
    }
    // With the source used up, leftover bytes are a last line without '\n'; the next call returns
    // false.
    if (!Fill()) {
      if (rbufPos_ >= rbuf_.size()) return false;
      Line.assign(rbuf_, rbufPos_, std::string::npos);
      rbufPos_ = rbuf_.size();
      return true;
    }
  }
}

}  // namespace popfetch
