// Maildir: a message is written into a file in tmp/, synced, and only then
// given its name in new/ (which is then synced as well), so a reader sees
// either nothing or the whole message, and Commit returns only once it is
// there to stay.
//
// The files are made ahead by a worker thread, a batch at a time, while the
// messages come in: unnamed files in tmp/ (O_TMPFILE), which a killed run
// leaves none of, each linked into new/ by Commit. A message that finds none
// made ahead (the first, or where unnamed files are not supported) is
// written under its name in tmp/ and renamed into new/; such files left by a
// killed run are removed at the start once 36 hours old. The writes stay in
// the caller's thread: handing a buffer to another core and filling it
// again costs more in cache traffic than the write itself.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Delivery.h"
#include "WorkerThread.h"

namespace popfetch {

namespace {

std::string Errno(const std::string& what, int e) { return what + ": " + std::strerror(e); }

constexpr time_t kStaleSeconds = 36 * 3600;

// Bytes gathered before they go to the file: a write per 256 KiB.
constexpr size_t kWriteChunk = 256 * 1024;

// Unnamed files created ahead of the messages, per batch.
constexpr size_t kFilesAhead = kMaildirFilesAhead;

// A file's path through /proc, by which an unnamed file gets its name where
// the kernel does not link it by its descriptor (before Linux 6.10, unless
// privileged).
std::string ProcFdPath(int Fd) { return "/proc/self/fd/" + std::to_string(Fd); }

int OpenUnnamed(int Dir) { return ::openat(Dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600); }

// A folder that exists already counts as success. stat follows symbolic links, so a link to a
// directory will do; any other thing of that name is reported as ENOTDIR, which tells more than
// "File exists".
void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  int e = errno;
  struct stat st {};
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw DeliveryError(Errno("cannot create the folder " + path, e == EEXIST ? ENOTDIR : e));
}

// The host name as it may appear in a Maildir file name.
std::string MaildirHostName() {
  // Zero-filled and passed one byte short, so the name ends in a NUL even if gethostname cuts it
  // off.
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0 || !h[0]) std::strcpy(h, "localhost");
  std::string out;
  for (const char* p = h; *p; ++p) {
    // A slash would split the file name into a path and a colon starts the flags of a Maildir
    // name, so both are written as octal escapes: "a:b" becomes "a\072b".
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
    if (worker_) worker_->Wait();
    for (auto* files : {&ahead_, &made_})
      for (int fd : *files) ::close(fd);
    if (tmpFd_ >= 0) ::close(tmpFd_);
    if (newFd_ >= 0) ::close(newFd_);
  }

  std::string Describe() const override { return "Maildir " + dir_; }

  void Prepare() override {
    if (worker_) worker_->Wait();  // prepared again: nothing of the worker's may be in use
    // Only the Maildir itself is made: a mistyped path must not grow a tree
    // of folders (an mbox file's folder must exist too).
    const size_t slash = dir_.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir_.substr(0, slash));
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw DeliveryError("cannot create the Maildir " + dir_ + ": the folder " + parent +
                          (::stat(parent.c_str(), &st) != 0 ? " does not exist" : " is not a folder"));
    MakeDir(dir_);
    for (const char* sub : {"/tmp", "/new", "/cur"}) MakeDir(dir_ + sub);
    tmpFd_ = ::open((dir_ + "/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    newFd_ = ::open((dir_ + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmpFd_ < 0 || newFd_ < 0) throw DeliveryError(Errno("cannot open the Maildir " + dir_, errno));
    RemoveStaleTemporaries();
    host_ = MaildirHostName();
    pid_ = long(::getpid());
    std::random_device rd;
    rng_.seed((uint64_t(rd()) << 32) ^ rd());
    // Room for a whole batch each: making one allocates nothing.
    made_.reserve(kFilesAhead);
    ahead_.reserve(kFilesAhead);
    filesAhead_ = UnnamedFilesWork();
    if (!worker_) worker_ = std::make_unique<WorkerThread>();
  }

  void Expect(size_t Messages) override { expected_ = Messages; }

  void Begin() override {
    Discard();
    if (!worker_) throw DeliveryError("the Maildir " + dir_ + " was not prepared");
    if (expected_ > 0) --expected_;  // this one
    if (made_.empty() && filesAhead_) {
      // The batch made ahead is used up: take the next one, and have the
      // worker make another while these are filled, for the messages still
      // to come beyond those.
      worker_->Wait();
      std::swap(made_, ahead_);
      const size_t coming = expected_ > made_.size() ? expected_ - made_.size() : 0;
      const size_t batch = std::min(kFilesAhead, coming);
      if (batch > 0) worker_->Post([this, batch] { MakeFilesAhead(batch); });
    }
    if (made_.empty()) {
      OpenHere();
    } else {
      fd_ = made_.back();
      made_.pop_back();
    }
    buf_.clear();
  }

  void Line(const char* Data, size_t Len) override {
    buf_.append(Data, Len);
    buf_ += '\n';
    if (buf_.size() >= kWriteChunk) Drain();
  }

  void LinePart(const char* Data, size_t Len) override {
    buf_.append(Data, Len);
    if (buf_.size() >= kWriteChunk) Drain();
  }

  void Commit() override {
    if (fd_ < 0) throw DeliveryError("no message begun");
    Drain();
    if (::fsync(fd_) != 0) Fail(Errno("cannot sync " + FileName(), errno));
    if (name_.empty()) {
      LinkIntoNew();
    } else {
      RenameIntoNew();
    }
    if (::fsync(newFd_) != 0) throw DeliveryError(Errno("cannot sync " + dir_ + "/new", errno));
  }

  // Can be called at any time and repeatedly: each step checks that it has something to undo, and
  // the fields are reset.
  void Discard() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!name_.empty() && tmpFd_ >= 0) ::unlinkat(tmpFd_, name_.c_str(), 0);
    name_.clear();
    buf_.clear();
  }

 private:
  // The message's file in tmp/, for messages.
  std::string FileName() const { return dir_ + "/tmp/" + (name_.empty() ? "(unnamed)" : name_); }

  // An unnamed file takes its name in new/ directly; a clash with a name
  // there (short of impossible) only means another name.
  void LinkIntoNew() {
    std::string name;
    for (int attempt = 0;; ++attempt) {
      name = UniqueName();
      if (LinkAs(name, newFd_)) break;
      if (errno != EEXIST || attempt == 20) Fail(Errno("cannot move the message into " + dir_ + "/new", errno));
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      // Not known to be whole: it must not stay.
      const int e = errno;
      ::unlinkat(newFd_, name.c_str(), 0);
      Fail(Errno("cannot write " + dir_ + "/new/" + name, e));
    }
  }

  // Links the message's unnamed file into Dir (new/) as Name; errno when
  // false.
  bool LinkAs(const std::string& Name, int Dir) {
    if (linkByFd_) {
      if (::linkat(fd_, "", Dir, Name.c_str(), AT_EMPTY_PATH) == 0) return true;
      if (errno != ENOENT) return false;
      linkByFd_ = false;
    }
    return ::linkat(AT_FDCWD, ProcFdPath(fd_).c_str(), Dir, Name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  void RenameIntoNew() {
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
  }

  // Unnamed files can be made in tmp/ and given a name: tried on one, whose
  // name goes again at once.
  bool UnnamedFilesWork() {
    fd_ = OpenUnnamed(tmpFd_);
    if (fd_ < 0) return false;
    const std::string name = UniqueName();
    const bool linked = LinkAs(name, tmpFd_);
    if (linked) ::unlinkat(tmpFd_, name.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
    return linked;
  }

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

  // Creates a named file in tmp/ for the message about to begin (the worker
  // is idle), with the error it meets.
  void OpenHere() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      name_ = UniqueName();
      fd_ = ::openat(tmpFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
      if (errno != EEXIST) {
        name_.clear();
        throw DeliveryError(Errno("cannot create a file in " + dir_ + "/tmp", errno));
      }
    }
    name_.clear();
    throw DeliveryError("cannot find a free name in " + dir_ + "/tmp");
  }

  // On the worker: the next batch of files. A failure only ends the batch;
  // the message that finds none creates its own and reports the error.
  void MakeFilesAhead(size_t Count) noexcept {
    while (ahead_.size() < Count) {
      const int fd = OpenUnnamed(tmpFd_);
      if (fd < 0) return;
      ahead_.push_back(fd);  // within the reserved room
    }
  }

  void Drain() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(Errno("cannot write " + FileName(), errno));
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
                  static_cast<long>(tv.tv_usec), pid_, ++counter, static_cast<unsigned long long>(rng_()));
    return std::string(b) + host_;
  }

  std::string dir_;
  std::string host_;
  long pid_ = 0;
  int tmpFd_ = -1, newFd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string buf_;
  std::mt19937_64 rng_;
  // Unnamed files made ahead: made_ is the caller's to take from, ahead_ the
  // worker's between a Post and the next Wait.
  bool filesAhead_ = false;
  bool linkByFd_ = true;  // until the kernel refuses it
  std::vector<int> made_, ahead_;
  // Messages still to come, as the fetch expects them (unknown: no bound).
  size_t expected_ = SIZE_MAX;
  // Last: ends (after its jobs) before anything they use goes.
  std::unique_ptr<WorkerThread> worker_;
};

}  // namespace

std::unique_ptr<Delivery> MakeMaildirDelivery(const std::string& Dir) { return std::make_unique<MaildirDelivery>(Dir); }

}  // namespace popfetch
