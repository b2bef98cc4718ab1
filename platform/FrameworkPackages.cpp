// Packages: loading runs the units' initialization once per process and
// makes the package's resources available, the last unload runs the
// finalization in reverse order; installing also calls the units' Register.
#include <algorithm>
#include <exception>
#include <mutex>

#include "Framework.h"
#include "detail/Packages.h"
#include "detail/ScopeGuard.h"
#include "detail/Text.h"
#include "testing/TestingSeams.h"

namespace brelvik {

namespace {

using detail::SameText;

struct LoadedPackage {
  const TPackageInfo* Info;
  HMODULE Handle;
  int Loads;
};

// Recursive: a unit's initialization may load a package of its own.
std::recursive_mutex& PackageLock() {
  static std::recursive_mutex m;
  return m;
}

std::vector<LoadedPackage>& Loaded() {
  static std::vector<LoadedPackage> loaded;
  return loaded;
}

#if BRELVIK_TESTING_SEAMS
std::function<void(const std::string&, bool)>& UnitTrace() {
  static std::function<void(const std::string&, bool)> trace;
  return trace;
}
#endif

// Handles are never reused, so a stale one cannot unload another package.
HMODULE gNextHandle = 0x7000;

LoadedPackage* FindByName(const std::string& Name) {
  for (LoadedPackage& p : Loaded())
    if (SameText(p.Info->Name, Name)) return &p;
  return nullptr;
}

LoadedPackage* FindByHandle(HMODULE Module) {
  for (LoadedPackage& p : Loaded())
    if (p.Handle == Module) return &p;
  return nullptr;
}

// The tests' record of which unit the loader initializes or finalizes when.
#if BRELVIK_TESTING_SEAMS
void Trace(const std::string& Unit, bool Initializing) {
  if (UnitTrace()) UnitTrace()(Unit, Initializing);
}
#else
void Trace(const std::string&, bool) {}
#endif

// Finalizes units [0, Count) in reverse order. Every unit gets its turn;
// the first exception passes once all have run.
void FinalizeUnits(const TPackageInfo& Info, size_t Count) {
  std::exception_ptr first;
  for (size_t i = Count; i-- > 0;) {
    const TPackageUnit& u = Info.Units[i];
    try {
      Trace(u.Name, false);
      if (u.Finalization) u.Finalization();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void InitializeUnits(const TPackageInfo& Info) {
  size_t done = 0;
  // The units already initialized are finalized again when one fails; the
  // initialization's own failure is the one to report.
  const auto undo = detail::OnScopeFailure([&] { FinalizeUnits(Info, done); });
  for (; done < Info.Units.size(); ++done) {
    const TPackageUnit& u = Info.Units[done];
    Trace(u.Name, true);
    if (u.Initialization) u.Initialization();
  }
}

}  // namespace

HMODULE LoadPackage(const TPackageInfo& Package) {
  std::lock_guard<std::recursive_mutex> lock(PackageLock());
  if (LoadedPackage* p = FindByName(Package.Name)) {
    if (p->Info != &Package) throw EPackageError("A package named " + Package.Name + " is already loaded");
    ++p->Loads;
    return p->Handle;
  }
  for (const std::string& r : Package.Requires)
    if (!SameText(r, FrameworkPackageName) && !FindByName(r))
      throw EPackageError("Cannot load package " + Package.Name + ": it requires package " + r +
                          ", which is not loaded");
  InitializeUnits(Package);
  const HMODULE handle = ++gNextHandle;
  Loaded().push_back({&Package, handle, 1});
  return handle;
}

void UnloadPackage(HMODULE Module) {
  std::lock_guard<std::recursive_mutex> lock(PackageLock());
  LoadedPackage* p = FindByHandle(Module);
  if (!p) throw EPackageError("Package handle " + std::to_string(Module) + " is not loaded");
  if (--p->Loads > 0) return;
  const TPackageInfo& info = *p->Info;
  // Out of the table first: its resources and palette entries are gone
  // before any unit's finalization runs.
  Loaded().erase(Loaded().begin() + (p - Loaded().data()));
  detail::WithdrawPaletteEntries(Module);
  FinalizeUnits(info, info.Units.size());
}

HMODULE InstallPackage(const TPackageInfo& Package) {
  std::lock_guard<std::recursive_mutex> lock(PackageLock());
  const HMODULE handle = LoadPackage(Package);
  HMODULE& installing = detail::InstallingPackage();
  const HMODULE outer = installing;
  installing = handle;
  // A registration that fails unloads the package again (its own failure is
  // the one to report), after the installing package is put back; the
  // guards run in reverse order.
  const auto unload = detail::OnScopeFailure([&] { UnloadPackage(handle); });
  const auto restore = detail::OnScopeExit([&] { installing = outer; });
  for (const TPackageUnit& u : Package.Units)
    if (u.Register) u.Register();
  return handle;
}

int PackageLoadCount(const std::string& Name) {
  std::lock_guard<std::recursive_mutex> lock(PackageLock());
  const LoadedPackage* p = FindByName(Name);
  return p ? p->Loads : 0;
}

std::string_view FindResourceData(HMODULE Module, uint16_t Type, const std::string& Name) {
  std::lock_guard<std::recursive_mutex> lock(PackageLock());
  for (const LoadedPackage& p : Loaded()) {
    if (Module != 0 && p.Handle != Module) continue;
    for (const TPackageResource& r : p.Info->Resources)
      if (r.Type == Type && SameText(r.Name, Name)) return r.Data;
  }
  return {};
}

std::string_view PaletteBitmap(const std::string& ClassName) {
  std::string upper = ClassName;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return FindResourceData(0, RT_BITMAP, upper);
}

#if BRELVIK_TESTING_SEAMS
void testing_seams::SetUnitTrace(std::function<void(const std::string& Unit, bool Initializing)> Trace) {
  std::lock_guard<std::recursive_mutex> lock(PackageLock());
  UnitTrace() = std::move(Trace);
}
#endif

}  // namespace brelvik
