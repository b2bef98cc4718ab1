#include "Descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace popfetch {

namespace {

// For what is open before the accounts start, and the standard streams.
constexpr rlim_t kReserve = 32;

}  // namespace

size_t MakeRoomForAccounts(size_t Wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Wanted;
  const rlim_t need = kReserve + rlim_t(Wanted) * kDescriptorsPerAccount;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min(need, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need) return Wanted;
  const rlim_t room = lim.rlim_cur > kReserve ? (lim.rlim_cur - kReserve) / kDescriptorsPerAccount : 0;
  return std::max<size_t>(1, size_t(room));
}

}  // namespace popfetch
