#include "WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace popfetch {

WholeFile ReadWholeFile(const std::string& Path, size_t Limit, bool RegularOnly) {
  WholeFile f;
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    f.status = WholeFile::kOpenFailed;
    f.error = errno;
    return f;
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (RegularOnly && known && !S_ISREG(st.st_mode)) {
    ::close(fd);
    f.status = WholeFile::kNotRegular;
    return f;
  }
  // Room for the whole file at once (a state file of many ids is large):
  // no growth by doubling. The size is a hint; the reads decide.
  if (known && S_ISREG(st.st_mode) && st.st_size > 0)
    f.text.reserve(size_t(std::min<uint64_t>(uint64_t(st.st_size), Limit == std::string::npos ? SIZE_MAX : Limit + 1)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f.status = WholeFile::kReadFailed;
      f.error = errno;
      break;
    }
    if (n == 0) break;
    f.text.append(buf, size_t(n));
    if (f.text.size() > Limit) {
      f.status = WholeFile::kTooLarge;
      break;
    }
  }
  ::close(fd);
  if (f.status != WholeFile::kRead) f.text.clear();
  return f;
}

}  // namespace popfetch
