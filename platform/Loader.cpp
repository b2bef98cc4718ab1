// Module loader: LoadLibraryA / GetProcAddress / FreeLibrary over a table of
// built-in modules. Builds with the tests add seams that make a module
// unavailable or hide one of its exports.
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "WinApi.h"
#include "detail/Modules.h"
#include "detail/Text.h"
#include "testing/TestingSeams.h"

namespace brelvik {
namespace {

struct Module {
  std::string name;
  HMODULE handle = 0;
  std::map<std::string, FARPROC> exports;
  int loadCount = 0;
#if BRELVIK_TESTING_SEAMS
  bool unavailable = false;
  std::set<std::string> hidden;
#endif
};

#if BRELVIK_TESTING_SEAMS
bool Unavailable(const Module& m) { return m.unavailable; }
bool Hidden(const Module& m, const std::string& exportName) { return m.hidden.count(exportName) != 0; }
#else
constexpr bool Unavailable(const Module&) { return false; }
constexpr bool Hidden(const Module&, const std::string&) { return false; }
#endif

struct LoaderState {
  std::mutex mu;
  std::map<std::string, Module> modules;  // by lower-case name
  HMODULE nextHandle = 0x10000000;
};

// Allocated once and never deleted, so the table stays usable while other static objects are
// destroyed at exit.
LoaderState& State() {
  static LoaderState* s = new LoaderState;
  return *s;
}

// Has to run before the caller locks mu: RegisterModule takes the same mutex, which is not
// recursive.
void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] { detail::RegisterWinsockModule(); });
}

Module* ByHandle(LoaderState& st, HMODULE h) {
  for (auto& [k, m] : st.modules)
    if (m.handle == h) return &m;
  return nullptr;
}

}  // namespace

namespace loader {

// Names are compared without case; registering one a second time changes nothing and returns
// false. The exports are copied into the module's own map, so the array is not needed afterwards.
bool RegisterModule(const std::string& name, const Export* exports, size_t count) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  auto key = detail::LowerText(name);
  if (st.modules.count(key)) return false;
  Module m;
  m.name = name;
  // Handles start at 0x10000000 and step by 0x10000, so the second module gets 0x10010000.
  // LoadLibraryA returns 0 for failure.
  m.handle = st.nextHandle;
  st.nextHandle += 0x10000;
  for (size_t i = 0; i < count; ++i) m.exports[exports[i].name] = exports[i].address;
  st.modules.emplace(key, std::move(m));
  return true;
}

int ModuleLoadCount(const std::string& name) {
  EnsureBuiltins();
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  auto it = st.modules.find(detail::LowerText(name));
  return it == st.modules.end() ? 0 : it->second.loadCount;
}

}  // namespace loader

HMODULE LoadLibraryA(const char* lpLibFileName) {
  EnsureBuiltins();
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  auto it = lpLibFileName ? st.modules.find(detail::LowerText(lpLibFileName)) : st.modules.end();
  if (it == st.modules.end() || Unavailable(it->second)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  ++it->second.loadCount;
  return it->second.handle;
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  Module* m = ByHandle(st, hModule);
  if (!m || m->loadCount <= 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string name = lpProcName ? lpProcName : "";
  auto it = m->exports.find(name);
  if (it == m->exports.end() || Hidden(*m, name)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  Module* m = ByHandle(st, hLibModule);
  if (!m || m->loadCount <= 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  --m->loadCount;
  return 1;
}

#if BRELVIK_TESTING_SEAMS
namespace testing_seams {

void SetModuleUnavailable(const std::string& module, bool unavailable) {
  EnsureBuiltins();
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  auto it = st.modules.find(detail::LowerText(module));
  if (it != st.modules.end()) it->second.unavailable = unavailable;
}

void HideExport(const std::string& module, const std::string& exportName, bool hidden) {
  EnsureBuiltins();
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  auto it = st.modules.find(detail::LowerText(module));
  if (it == st.modules.end()) return;
  if (hidden) it->second.hidden.insert(exportName);
  else it->second.hidden.erase(exportName);
}

// Undoes both seams for every module; load counts and handles stay as they are.
void ResetLoaderSeams() {
  EnsureBuiltins();
  auto& st = State();
  std::lock_guard<std::mutex> g(st.mu);
  for (auto& [k, m] : st.modules) {
    m.unavailable = false;
    m.hidden.clear();
  }
}

}  // namespace testing_seams
#endif
}  // namespace brelvik
