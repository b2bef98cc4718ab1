// The one way the library's sources put state back when a scope ends: a
// count raised for the scope, a mode saved before a handler runs, a
// half-made object taken down when what follows throws.
//
//   ++FDepth;
//   const auto Lower = detail::OnScopeExit([this] { --FDepth; });
//   RunHandlers();                        // may throw, or return
//
//   Opened = OpenIt();
//   auto Undo = detail::OnScopeFailure([&] { CloseIt(Opened); });
//   AnnounceIt();                         // a throw here closes it again
//
// The undo runs when the scope is left, in reverse order of the guards. When
// the scope is left by an exception, the exception on its way is the one
// the caller gets: one that the undo raises then is swallowed. Otherwise an
// exception from the undo passes to the caller as any other would.
// Not installed: a private header of the sources.
#pragma once

#include <exception>
#include <utility>

namespace brelvik::detail {

template <class F>
class TScopeGuard {
 public:
  TScopeGuard(F Undo, bool OnFailureOnly) : FUndo(std::move(Undo)), FOnFailureOnly(OnFailureOnly) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

  ~TScopeGuard() noexcept(false) {
    if (FDismissed) return;
    const bool Unwinding = std::uncaught_exceptions() > FExceptionsBefore;
    if (FOnFailureOnly && !Unwinding) return;
    // One call of the undo (g++ 12 mis-merged two copies of an inlined undo,
    // one on the way of an exception, with the rest of the function).
    try {
      FUndo();
    } catch (...) {
      if (!Unwinding) throw;
    }
  }

  // The undo will not run.
  void Dismiss() noexcept { FDismissed = true; }

 private:
  F FUndo;
  const int FExceptionsBefore = std::uncaught_exceptions();
  const bool FOnFailureOnly;
  bool FDismissed = false;
};

// Undo runs however the scope is left.
template <class F>
[[nodiscard]] TScopeGuard<F> OnScopeExit(F Undo) {
  return TScopeGuard<F>(std::move(Undo), false);
}

// Undo runs only when the scope is left by an exception.
template <class F>
[[nodiscard]] TScopeGuard<F> OnScopeFailure(F Undo) {
  return TScopeGuard<F>(std::move(Undo), true);
}

}  // namespace brelvik::detail
