// mboxrd: each message is appended as a "From " line, the message with its
// From-lines quoted, and an empty line, under an fcntl lock held for the
// whole append. A failed append is cut off again, so the file never keeps
// half a message. The message is spooled first, so the lock is never held
// while waiting for the network.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SpooledDelivery.h"

namespace popfetch {

namespace {

constexpr int kLockWaitMs = 30000;

std::string Errno(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// The mboxrd quoting over a message that comes in chunks: each line that is
// any number of '>' followed by "From " gets one '>' more. The extra '>' may
// go anywhere in the line's run of '>', so it goes right before "From ", and
// only the part of "From " seen so far is held back: a line of any length,
// cut anywhere, costs no memory.
class FromQuoter {
 public:
  void Feed(const char* p, size_t n, std::string& out) {
    const char* end = p + n;
    while (p < end) {
      if (!undecided_) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* stop = nl ? nl + 1 : end;
        out.append(p, size_t(stop - p));
        p = stop;
        undecided_ = nl != nullptr;
        continue;
      }
      const char c = *p++;
      if (matched_ == 0 && c == '>') {
        out += c;
        continue;
      }
      if (c == kFrom[matched_]) {
        if (++matched_ == 5) {
          out += '>';
          Finish(out);
          undecided_ = false;
        }
        continue;
      }
      Finish(out);
      out += c;
      undecided_ = c == '\n';
    }
  }
  // Writes out what is held back (also at the end of a message that ends
  // inside a line's start).
  void Finish(std::string& out) {
    out.append(kFrom, matched_);
    matched_ = 0;
  }

 private:
  static constexpr const char* kFrom = "From ";
  bool undecided_ = true;  // at a line's start, not yet known to need a quote
  size_t matched_ = 0;     // bytes of "From " held back
};

class MboxDelivery : public SpooledDelivery {
 public:
  explicit MboxDelivery(std::string file) : file_(std::move(file)) {}
  ~MboxDelivery() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Describe() const override { return "mbox " + file_; }

  void Prepare() override {
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) throw DeliveryError(Errno("cannot open the mbox " + file_, errno));
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) throw DeliveryError("the mbox " + file_ + " is not a file");
  }

  void Commit() override {
    Lock();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) FailLocked(Errno("cannot read the size of " + file_, errno), -1);
    const off_t before = st.st_size;
    try {
      out_.clear();
      out_ += Separator(before);
      out_ += "From " + EnvelopeSender(spool_.Head(64 * 1024)) + " " + AsctimeNow() + "\n";
      spool_.Rewind();
      std::string chunk;
      FromQuoter quoter;
      bool endsWithNewline = true;
      while (spool_.ReadChunk(chunk)) {
        if (chunk.empty()) continue;
        quoter.Feed(chunk.data(), chunk.size(), out_);
        endsWithNewline = chunk.back() == '\n';
        if (out_.size() >= 256 * 1024) Write();
      }
      quoter.Finish(out_);
      if (!endsWithNewline) out_ += '\n';
      out_ += '\n';  // the empty line that ends a message in an mbox
      Write();
      if (::fsync(fd_) != 0) throw DeliveryError(Errno("cannot sync " + file_, errno));
    } catch (const DeliveryError& e) {
      FailLocked(e.what(), before);
    } catch (const std::runtime_error& e) {
      FailLocked(e.what(), before);
    }
    Unlock();
    spool_.Clear();
  }

 private:
  // A file that does not end with an empty line gets the line ends it needs,
  // so that the new "From " line starts a message.
  std::string Separator(off_t size) {
    if (size == 0) return "";
    char tail[2] = {0, 0};
    off_t from = size >= 2 ? size - 2 : 0;
    ssize_t n = ::pread(fd_, tail, size_t(size - from), from);
    if (n <= 0) return "\n\n";
    if (n == 2 && tail[0] == '\n' && tail[1] == '\n') return "";
    if (tail[n - 1] == '\n') return size == 1 ? "" : "\n";
    return "\n\n";
  }

  static std::string AsctimeNow() {
    time_t now = ::time(nullptr);
    tm t{};
    ::gmtime_r(&now, &t);
    char b[64];
    ::strftime(b, sizeof b, "%a %b %e %H:%M:%S %Y", &t);
    return b;
  }

  void Lock() {
    flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (int waited = 0;; waited += 50) {
      if (::fcntl(fd_, F_SETLK, &fl) == 0) return;
      if (errno != EACCES && errno != EAGAIN && errno != EINTR)
        throw DeliveryError(Errno("cannot lock the mbox " + file_, errno));
      if (waited >= kLockWaitMs)
        throw DeliveryError("the mbox " + file_ + " stayed locked by another program for 30 s");
      ::usleep(50 * 1000);
    }
  }

  void Unlock() {
    flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd_, F_SETLK, &fl);
  }

  [[noreturn]] void FailLocked(const std::string& why, off_t before) {
    if (before >= 0 && ::ftruncate(fd_, before) == 0) ::fsync(fd_);
    Unlock();
    spool_.Clear();
    throw DeliveryError(why);
  }

  void Write() {
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t n = ::write(fd_, out_.data() + off, out_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw DeliveryError(Errno("cannot write the mbox " + file_, errno));
      off += size_t(n);
    }
    out_.clear();
  }

  std::string file_;
  int fd_ = -1;
  std::string out_;
};

}  // namespace

std::unique_ptr<Delivery> MakeMboxDelivery(const std::string& File) { return std::make_unique<MboxDelivery>(File); }

}  // namespace popfetch
