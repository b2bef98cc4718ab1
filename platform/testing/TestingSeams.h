// Test seams of the platform stand-ins: switches that make the loader, the
// clock and Windows Sockets misbehave on purpose, and a trace of the package
// loader. They exist only in builds made with the tests or fuzz targets
// (BRELVIK_TESTING_SEAMS, set by the top-level CMakeLists.txt), which do not
// install: the shipped library has neither these functions nor the checks
// behind them. Tests reach this header through the brelvik::testing target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brelvik::testing_seams {

// Loader: make a module unavailable, hide one of its exports, undo both.
void SetModuleUnavailable(const std::string& module, bool unavailable);
void HideExport(const std::string& module, const std::string& exportName, bool hidden);
void ResetLoaderSeams();

// Added to every GetTickCount result, so that tests can put the wrap-around near.
void SetTickOffset(uint32_t offset);
// A machine busy with other work, made certain: every GetTickCount finds this
// many milliseconds more gone than really went (0: normal behaviour).
void SetTickStep(uint32_t milliseconds);

// Windows Sockets: make WSAStartup fail with this code (0: normal behaviour).
void SetStartupError(int code);
// Delays every asynchronous look-up by this many milliseconds before it runs.
void SetLookupDelay(int milliseconds);
// Number of sockets open in the stand-in (for leak checks).
int OpenSocketCount();

// Packages: called with each unit's name just before the loader runs its
// initialization (true) or finalization (false). Empty: no trace.
void SetUnitTrace(std::function<void(const std::string& Unit, bool Initializing)> Trace);

}  // namespace brelvik::testing_seams
