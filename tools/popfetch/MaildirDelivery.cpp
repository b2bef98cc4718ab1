// Maildir: the message is written into tmp/ under a name no other delivery
// can take, synced, and renamed into new/ (which is then synced as well), so
// a reader sees either nothing or the whole message. Files left in tmp/ by a
// killed run are removed at the start once 36 hours old.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "Delivery.h"

namespace popfetch {

namespace {

std::string Errno(const std::string& what, int e) { return what + ": " + std::strerror(e); }

constexpr time_t kStaleSeconds = 36 * 3600;

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  int e = errno;
  struct stat st {};
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw DeliveryError(Errno("cannot create the folder " + path, e == EEXIST ? ENOTDIR : e));
}

// The host name as it may appear in a Maildir file name.
std::string MaildirHostName() {
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0 || !h[0]) std::strcpy(h, "localhost");
  std::string out;
  for (const char* p = h; *p; ++p) {
    if (*p == '/') out += "\\057";
    else if (*p == ':') out += "\\072";
    else out += *p;
  }
  return out;
}

class MaildirDelivery : public Delivery {
 public:
  explicit MaildirDelivery(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  }
  ~MaildirDelivery() override {
    Discard();
    if (tmpFd_ >= 0) ::close(tmpFd_);
    if (newFd_ >= 0) ::close(newFd_);
  }

  std::string Describe() const override { return "Maildir " + dir_; }

  void Prepare() override {
    // Missing levels of the path are made too, like mkdir -p.
    for (size_t p = 1; (p = dir_.find('/', p)) != std::string::npos; ++p) MakeDir(dir_.substr(0, p));
    MakeDir(dir_);
    for (const char* sub : {"/tmp", "/new", "/cur"}) MakeDir(dir_ + sub);
    tmpFd_ = ::open((dir_ + "/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    newFd_ = ::open((dir_ + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmpFd_ < 0 || newFd_ < 0) throw DeliveryError(Errno("cannot open the Maildir " + dir_, errno));
    RemoveStaleTemporaries();
    host_ = MaildirHostName();
    std::random_device rd;
    rng_.seed((uint64_t(rd()) << 32) ^ rd());
  }

  void Begin() override {
    Discard();
    for (int attempt = 0; attempt < 20; ++attempt) {
      name_ = UniqueName();
      fd_ = ::openat(tmpFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) break;
      if (errno != EEXIST) throw DeliveryError(Errno("cannot create a file in " + dir_ + "/tmp", errno));
    }
    if (fd_ < 0) throw DeliveryError("cannot find a free name in " + dir_ + "/tmp");
    buf_.clear();
  }

  void Line(const char* Data, size_t Len) override {
    buf_.append(Data, Len);
    buf_ += '\n';
    if (buf_.size() >= 256 * 1024) Drain();
  }

  void LinePart(const char* Data, size_t Len) override {
    buf_.append(Data, Len);
    if (buf_.size() >= 256 * 1024) Drain();
  }

  void Commit() override {
    if (fd_ < 0) throw DeliveryError("no message begun");
    Drain();
    if (::fsync(fd_) != 0) Fail(Errno("cannot sync " + dir_ + "/tmp/" + name_, errno));
    if (::close(fd_) != 0) {
      fd_ = -1;
      Fail(Errno("cannot write " + dir_ + "/tmp/" + name_, errno));
    }
    fd_ = -1;
    // Never replace a file that is there already: the unique name makes that
    // impossible short of a clash, which then fails instead of losing mail.
    if (::renameat2(tmpFd_, name_.c_str(), newFd_, name_.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      bool unsupported = e == EINVAL || e == ENOSYS;
      if (!unsupported || ::linkat(tmpFd_, name_.c_str(), newFd_, name_.c_str(), 0) != 0)
        Fail(Errno("cannot move the message into " + dir_ + "/new", unsupported ? errno : e));
      ::unlinkat(tmpFd_, name_.c_str(), 0);
    }
    name_.clear();
    if (::fsync(newFd_) != 0) throw DeliveryError(Errno("cannot sync " + dir_ + "/new", errno));
  }

  void Discard() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!name_.empty() && tmpFd_ >= 0) ::unlinkat(tmpFd_, name_.c_str(), 0);
    name_.clear();
    buf_.clear();
  }

 private:
  // A delivery killed before its rename leaves its file in tmp/. Maildir
  // readers remove what has lain there untouched for 36 hours, which no
  // delivery still at work can reach; so does every run here, at its start.
  void RemoveStaleTemporaries() noexcept {
    const int fd = ::dup(tmpFd_);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) ::close(fd);
      return;
    }
    const time_t cutoff = ::time(nullptr) - kStaleSeconds;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(tmpFd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtime < cutoff && st.st_atime < cutoff) ::unlinkat(tmpFd_, e->d_name, 0);
    }
    ::closedir(d);
  }

  [[noreturn]] void Fail(const std::string& why) {
    Discard();
    throw DeliveryError(why);
  }

  void Drain() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(Errno("cannot write " + dir_ + "/tmp/" + name_, errno));
      off += size_t(n);
    }
    buf_.clear();
  }

  // time.M<usec>P<pid>Q<count>R<random>.host
  std::string UniqueName() {
    static std::atomic<unsigned> counter{0};
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    char b[160];
    std::snprintf(b, sizeof b, "%lld.M%06ldP%ldQ%uR%016llx.", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec), static_cast<long>(::getpid()), ++counter,
                  static_cast<unsigned long long>(rng_()));
    return std::string(b) + host_;
  }

  std::string dir_;
  std::string host_;
  int tmpFd_ = -1, newFd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string buf_;
  std::mt19937_64 rng_;
};

}  // namespace

std::unique_ptr<Delivery> MakeMaildirDelivery(const std::string& Dir) { return std::make_unique<MaildirDelivery>(Dir); }

}  // namespace popfetch
