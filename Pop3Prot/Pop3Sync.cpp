// The blocking POP3 client: each blocking method starts its request and
// waits for it with Pop3WaitUntilReady (Pop3Wait.cpp).
#include "Pop3Sync.h"

#include <algorithm>
#include <climits>
#include <string>

namespace brelvik {

TSyncPop3Cli::TSyncPop3Cli(TComponent* AOwner) : TPop3Cli(AOwner) {}

const TClassInfo& TSyncPop3Cli::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo ci("TSyncPop3Cli", &TPop3Cli::StaticClassInfo(),
                  [](TComponent* AOwner) -> TComponent* { return new TSyncPop3Cli(AOwner); });
    ci.Integer("Timeout", &TSyncPop3Cli::Timeout, &TSyncPop3Cli::SetTimeout);
    ci.Boolean("MultiThreaded", &TSyncPop3Cli::MultiThreaded, &TSyncPop3Cli::SetMultiThreaded);
    return ci;
  }();
  return info;
}

TPop3WaitOptions TSyncPop3Cli::WaitOptions() const {
  TPop3WaitOptions Options;
  // Seconds to milliseconds without overflow; values beyond INT32_MAX ms
  // wait that long.
  Options.TimeoutMs = FTimeout > 0 ? int32_t(std::min<int64_t>(int64_t(FTimeout) * 1000, INT32_MAX)) : 0;
  Options.MultiThreaded = FMultiThreaded;
  return Options;
}

bool TSyncPop3Cli::WaitUntilReady() {
  const TPop3WaitOptions Options = WaitOptions();
  FWaitDeadline = int32_t(GetTickCount() + DWORD(Options.TimeoutMs));
  return Pop3WaitUntilReady(*this, Options).Succeeded;
}

bool TSyncPop3Cli::Synchronize(TPop3NextProc Starter) {
  // As Pop3Synchronize, through the virtual WaitUntilReady, so that a
  // descendant's wait is used.
  FOwn.FDoneError = 0;
  try {
    if (Starter) Starter();
    return WaitUntilReady();
  } catch (...) {
    return false;
  }
}

// Each through the virtual request, so an override in a descendant is used.
bool TSyncPop3Cli::ConnectSync() {
  return Synchronize([this] { Connect(); });
}
bool TSyncPop3Cli::OpenSync() {
  return Synchronize([this] { Open(); });
}
bool TSyncPop3Cli::UserSync() {
  return Synchronize([this] { User(); });
}
bool TSyncPop3Cli::PassSync() {
  return Synchronize([this] { Pass(); });
}
bool TSyncPop3Cli::RPopSync() {
  return Synchronize([this] { RPop(); });
}
bool TSyncPop3Cli::APopSync() {
  return Synchronize([this] { APop(); });
}
bool TSyncPop3Cli::QuitSync() {
  return Synchronize([this] { Quit(); });
}
bool TSyncPop3Cli::StatSync() {
  return Synchronize([this] { Stat(); });
}
bool TSyncPop3Cli::ListSync() {
  return Synchronize([this] { List(); });
}
bool TSyncPop3Cli::RetrSync() {
  return Synchronize([this] { Retr(); });
}
bool TSyncPop3Cli::TopSync() {
  return Synchronize([this] { Top(); });
}
bool TSyncPop3Cli::DeleSync() {
  return Synchronize([this] { Dele(); });
}
bool TSyncPop3Cli::NoopSync() {
  return Synchronize([this] { Noop(); });
}
bool TSyncPop3Cli::LastSync() {
  return Synchronize([this] { Last(); });
}
bool TSyncPop3Cli::RSetSync() {
  return Synchronize([this] { RSet(); });
}
bool TSyncPop3Cli::UidlSync() {
  return Synchronize([this] { Uidl(); });
}
bool TSyncPop3Cli::AbortSync() {
  return Synchronize([this] { Abort(); });
}

}  // namespace brelvik
