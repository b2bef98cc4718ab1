#include "WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  if (RegularOnly && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    f.status = WholeFile::kNotRegular;
    return f;
  }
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
