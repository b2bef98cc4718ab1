#include "UidlState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "WholeFile.h"
#include "detail/ScopeGuard.h"

namespace popfetch {

namespace {

// Unique-ids may hold any byte but CR LF: the file keeps each one on a line
// of its own, with every byte outside '!'..'~' (and '%' and '#') as %XX.
// A file without this header is of the earlier form ("one a line", ids cut
// at the first byte outside '!'..'~' and written as they were): it is read
// as such and rewritten in this form.
constexpr const char* kHeader = "# popfetch: UIDLs of delivered messages, one a line, %XX-escaped\n";

// The line before a record that says when its message was delivered.
constexpr const char* kDatePrefix = "#@";

std::string DateLine(int64_t When) { return kDatePrefix + std::to_string(When) + "\n"; }

// A line that EscapeUidl writes as it stands (no '%' in it).
bool InWrittenForm(std::string_view line) {
  for (unsigned char c : line)
    if (c < 0x21 || c > 0x7E || c == '#') return false;
  return true;
}

std::string Errno(const std::string& what, int e) { return what + ": " + std::strerror(e); }

void MakeParents(const std::string& path) {
  // Starts at 1 to skip a leading slash. For "/a/b/state" it makes "/a" and "/a/b"; the last part
  // has no slash after it and is left alone.
  for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; ++p) {
    std::string d = path.substr(0, p);
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) throw StateError(Errno("cannot create " + d, errno));
  }
}

std::string DirOf(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

void WriteAll(int fd, const std::string& data, const std::string& what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StateError(Errno("cannot write " + what, errno));
    off += size_t(n);
  }
}

}  // namespace

std::string EscapeUidl(const std::string& Uidl) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Uidl.size());
  for (unsigned char c : Uidl) {
    if (c >= 0x21 && c <= 0x7E && c != '%' && c != '#') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> UnescapeUidl(const std::string& Line) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(Line.size());
  for (size_t i = 0; i < Line.size(); ++i) {
    if (Line[i] != '%') {
      out += Line[i];
      continue;
    }
    if (i + 2 >= Line.size()) return std::nullopt;
    const int hi = hex(Line[i + 1]), lo = hex(Line[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

UidlState::~UidlState() {
  // A failed sync goes unreported here; call Sync first to learn of it. The lock is closed last,
  // so another run cannot start while these records are being synced.
  if (fd_ >= 0 && unsynced_) ::fdatasync(fd_);
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void UidlState::Open(const std::string& Path, bool ReadOnly) {
  path_ = Path;
  readOnly_ = ReadOnly;
  if (!ReadOnly) {
    MakeParents(Path);
    const std::string lockPath = Path + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) throw StateError(Errno("cannot open " + lockPath, errno));
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw StateBusy("another popfetch run is working on this account (" + lockPath + ")");
      throw StateError(Errno("cannot lock " + lockPath, errno));
    }
  }
  Load();
  if (ReadOnly) return;
  if (tornTail_ || unescapedForm_) {
    // A crash cut the last line short, or the file is of the earlier form:
    // write it anew, so that the next record starts on a line of its own
    // and every line has the same form.
    std::vector<std::string_view> all;
    all.reserve(seen_.Size());
    seen_.ForEach([&all](std::string_view U) { all.push_back(U); });
    Compact(all);
  } else {
    OpenForAppend();
  }
}

int64_t UidlState::DeliveredAt(std::string_view Uidl) const {
  if (!seen_.Contains(Uidl)) return 0;
  auto it = delivered_.find(std::string(Uidl));
  return it == delivered_.end() ? loadedAt_ : it->second;
}

void UidlState::Load() {
  seen_.Clear();
  delivered_.clear();
  tornTail_ = false;
  loadedAt_ = int64_t(std::time(nullptr));
  const WholeFile f = ReadWholeFile(path_);
  if (f.status == WholeFile::kOpenFailed && f.error == ENOENT) return;
  if (f.status != WholeFile::kRead) throw StateError(Errno("cannot read the state file " + path_, f.error));
  const std::string& text = f.text;
  // Only a file that starts with the header holds escaped ids; an empty
  // file is of no form yet.
  const bool escaped = text.compare(0, std::strlen(kHeader), kHeader) == 0;
  unescapedForm_ = !escaped && !text.empty();
  rewrite_ = false;
  size_t pos = escaped ? std::strlen(kHeader) : 0;
  // At most a record a line, each no longer than its line.
  seen_.Reserve(size_t(std::count(text.begin() + std::ptrdiff_t(pos), text.end(), '\n')), text.size() - pos);
  size_t added = 0;
  int64_t date = 0;          // from the "#@" line just before, if any
  bool datePending = false;  // a date line not yet followed by its record
  auto note = [&](std::string_view uidl) {
    if (date > 0) delivered_[std::string(uidl)] = date;
    else if (keepDates_) rewrite_ = true;  // a rewrite gives it a date
    seen_.Add(uidl);
    ++added;
    date = 0;
    datePending = false;
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      tornTail_ = true;
      break;
    }
    const std::string_view line = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    if (escaped && line.compare(0, 2, kDatePrefix) == 0) {
      const std::string digits(line.substr(2));
      char* end = nullptr;
      const long long v = std::strtoll(digits.c_str(), &end, 10);
      date = end && *end == '\0' && v > 0 ? int64_t(v) : 0;
      if (datePending || date == 0 || std::to_string(v) != digits) rewrite_ = true;
      datePending = true;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      rewrite_ = true;
      continue;
    }
    // Most ids need no unescaping: taken as they are, without a copy.
    if (!escaped || line.find('%') == std::string_view::npos) {
      if (!InWrittenForm(line)) rewrite_ = true;
      note(line);
      continue;
    }
    // A line that is not a well-formed record (damaged by hand, say) stands
    // for no message: the message then counts as new, never as seen.
    if (auto uidl = UnescapeUidl(std::string(line))) {
      if (EscapeUidl(*uidl) != line) rewrite_ = true;
      note(*uidl);
    } else {
      rewrite_ = true;
    }
    date = 0;
    datePending = false;
  }
  if (datePending) rewrite_ = true;
  seen_.Seal();
  if (seen_.Size() != added) rewrite_ = true;  // an id recorded twice
}

void UidlState::OpenForAppend() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw StateError(Errno("cannot open the state file " + path_, errno));
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size == 0) WriteAll(fd_, kHeader, path_);
}

void UidlState::Record(const std::string& Uidl) {
  if (readOnly_) throw StateError("the state file " + path_ + " was opened for reading only");
  if (Uidl.empty()) throw StateError("an empty UIDL cannot be recorded");
  if (seen_.Contains(Uidl)) return;
  // One write: a crash leaves either the whole line or a torn one that the
  // next load ignores.
  const int64_t now = int64_t(std::time(nullptr));
  WriteAll(fd_, (keepDates_ ? DateLine(now) : std::string()) + EscapeUidl(Uidl) + "\n", path_);
  seen_.Insert(Uidl);
  if (keepDates_) delivered_[Uidl] = now;
  unsynced_ = true;
  if (std::chrono::steady_clock::now() - lastSync_ >= std::chrono::milliseconds(200)) Sync();
}

void UidlState::Sync() {
  if (fd_ < 0 || !unsynced_) return;
  if (::fdatasync(fd_) != 0) throw StateError(Errno("cannot sync the state file " + path_, errno));
  unsynced_ = false;
  lastSync_ = std::chrono::steady_clock::now();
}

void UidlState::Compact(const std::vector<std::string_view>& Listed) {
  CompactIds([&Listed](auto&& Visit) {
    for (std::string_view u : Listed) Visit(u);
  });
}

void UidlState::Compact(const std::vector<ServerMessage>& Listed) {
  CompactIds([&Listed](auto&& Visit) {
    for (const ServerMessage& m : Listed) Visit(m.uidl());
  });
}

template <class EachId>
void UidlState::CompactIds(const EachId& ForEachId) {
  if (readOnly_) return;
  Sync();
  if (!rewrite_ && !tornTail_ && !unescapedForm_) {
    // Nothing to drop when every record is listed: the file would be
    // written again with the same lines, so it is left alone (no write, no
    // sync). A bit a record tells the listed ones apart from ids listed twice.
    std::vector<bool> listed(seen_.Size());
    size_t found = 0;
    ForEachId([&](std::string_view u) {
      const size_t at = seen_.Position(u);
      if (at != UidStore::npos && !listed[at]) {
        listed[at] = true;
        ++found;
      }
    });
    if (found == seen_.Size()) return;
  }
  std::string text = kHeader;
  UidStore kept;
  ForEachId([&](std::string_view v) {
    if (seen_.Contains(v) && kept.Insert(v)) {
      const std::string u(v);
      if (keepDates_ || delivered_.count(u)) text += DateLine(DeliveredAt(u));
      text.append(EscapeUidl(u)).push_back('\n');
    }
  });
  const std::string tmp = path_ + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw StateError(Errno("cannot write " + tmp, errno));
  {
    // A copy that could not be written whole goes again.
    const auto removeCopy = brelvik::detail::OnScopeFailure([&tmp] { ::unlink(tmp.c_str()); });
    const auto close = brelvik::detail::OnScopeExit([fd] { ::close(fd); });
    WriteAll(fd, text, tmp);
    if (::fsync(fd) != 0) throw StateError(Errno("cannot sync " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw StateError(Errno("cannot replace the state file " + path_, e));
  }
  int dfd = ::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  seen_ = std::move(kept);
  std::unordered_map<std::string, int64_t> dates;
  seen_.ForEach([&](std::string_view v) {
    const std::string u(v);
    if (keepDates_ || delivered_.count(u)) dates[u] = DeliveredAt(u);
  });
  delivered_ = std::move(dates);
  tornTail_ = false;
  unescapedForm_ = false;
  rewrite_ = false;
  OpenForAppend();
}

}  // namespace popfetch
