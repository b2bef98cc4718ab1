// new and delete on malloc and free, every freed block shown to the watch
// first.
#include "FreedBlockWatch.h"

using brelvik::test::FreedBlockWatch;

// The replacements pair malloc with free themselves; the compiler, seeing
// both, need not warn about them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) { return FreedBlockWatch::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t& t) noexcept { return FreedBlockWatch::Allocate(n, t); }
void operator delete(void* p) noexcept { FreedBlockWatch::Free(p); }
void operator delete(void* p, std::size_t) noexcept { FreedBlockWatch::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { FreedBlockWatch::Free(p); }
