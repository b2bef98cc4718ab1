// Compact storage of a component's event handlers. A socket publishes over
// a dozen events and a server keeps thousands of sockets, each with two or
// three of them assigned: the handlers live in one block per component that
// holds only the assigned ones (none: no block), and each published event is
// a one-byte member that finds that block.
//
// A handler may assign, replace or clear any event of its own component, its
// own included, and may destroy the component: while handlers from a block
// run, nothing in it is destroyed or moved. A change that needs more room
// then copies the handlers into a new block, and whatever was cleared or
// replaced is destroyed once the last running handler has returned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

namespace brelvik {

// The assigned handlers of one family of events, by index into Fs (each a
// std::function type).
template <class... Fs>
class TEventStore {
 public:
  static constexpr size_t kEvents = sizeof...(Fs);
  template <size_t I>
  using Type = std::tuple_element_t<I, std::tuple<Fs...>>;

  TEventStore() = default;
  TEventStore(const TEventStore&) = delete;
  TEventStore& operator=(const TEventStore&) = delete;
  ~TEventStore() { Release(FBlock); }

  // The handler of event I, or null while it is unassigned.
  template <size_t I>
  const Type<I>* Find() const noexcept {
    const int i = FBlock ? IndexOf(FBlock, uint8_t(I)) : -1;
    return i < 0 ? nullptr : EntryAt<Type<I>>(FBlock, size_t(i));
  }

  // Calls the handler of event I (std::bad_function_call when unassigned).
  template <size_t I, class... A>
  decltype(auto) Call(A&&... Args) const {
    Block* b = FBlock;
    const int i = b ? IndexOf(b, uint8_t(I)) : -1;
    if (i < 0) throw std::bad_function_call();
    const Type<I>& f = *EntryAt<Type<I>>(b, size_t(i));
    Pin pin(const_cast<TEventStore*>(this), b);
    return f(std::forward<A>(Args)...);
  }

  // Assigns event I; an empty handler clears it.
  template <size_t I>
  void Set(Type<I> F) {
    if (!F) return Clear<I>();
    Block* b = FBlock;
    const int i = b ? IndexOf(b, uint8_t(I)) : -1;
    if (i >= 0 && b->Busy == 0) {
      *EntryAt<Type<I>>(b, size_t(i)) = std::move(F);
      return;
    }
    // New, or replacing one that may be running (destroyed once none runs):
    // a free entry of the block, or a new block.
    const int free = b ? IndexOf(b, kFree) : -1;
    void* entry;
    if (free >= 0) {
      entry = RawEntry(b, size_t(free));
      Ids(b)[free] = uint8_t(I);
    } else {
      entry = Regrow(uint8_t(I), i);
    }
    ::new (entry) Type<I>(std::move(F));
    if (i >= 0) MarkDead(b, size_t(i));
  }

  template <size_t I>
  void Clear() noexcept {
    Block* b = FBlock;
    const int i = b ? IndexOf(b, uint8_t(I)) : -1;
    if (i < 0) return;
    if (b->Busy > 0) return MarkDead(b, size_t(i));
    kOps[I].Destroy(RawEntry(b, size_t(i)));
    Ids(b)[i] = kFree;
    if (LiveCount(b) == 0) {
      ::operator delete(b);
      FBlock = nullptr;
    }
  }

 private:
  // Each entry's byte holds its event's index, with kDeadBit set while it
  // holds a handler that was cleared or replaced and may still be running
  // (found no more; destroyed once none runs), or kFree.
  static_assert(kEvents > 0 && kEvents < 0x7F, "event indices are the low seven bits of a byte");
  static constexpr uint8_t kFree = 0xFF;
  static constexpr uint8_t kDeadBit = 0x80;
  static constexpr size_t kEntrySize = std::max({sizeof(Fs)...});
  static constexpr size_t kEntryAlign = std::max({alignof(Fs)...});

  // The header; the entries' bytes (Capacity of them) follow it, then the
  // entries themselves, kEntrySize bytes each.
  struct Block {
    uint16_t Busy;        // handlers from this block now running
    uint8_t Capacity;     // entries
    uint8_t Retired : 1;  // replaced while busy: freed when Busy drops to 0
    uint8_t HasDead : 1;
  };
  static_assert(alignof(Block) <= kEntryAlign);

  // What a block does with an entry without knowing its type.
  struct Ops {
    void (*Destroy)(void*) noexcept;
    void (*Relocate)(void* To, void* From) noexcept;  // moves, then destroys From
    void (*Copy)(void* To, const void* From);
  };
  template <class F>
  static constexpr Ops OpsOf() {
    static_assert(std::is_nothrow_move_constructible_v<F>);
    return {[](void* p) noexcept { static_cast<F*>(p)->~F(); },
            [](void* to, void* from) noexcept {
              ::new (to) F(std::move(*static_cast<F*>(from)));
              static_cast<F*>(from)->~F();
            },
            [](void* to, const void* from) { ::new (to) F(*static_cast<const F*>(from)); }};
  }
  static constexpr Ops kOps[] = {OpsOf<Fs>()...};

  static constexpr size_t HeaderBytes(size_t Capacity) {
    return (sizeof(Block) + Capacity + kEntryAlign - 1) / kEntryAlign * kEntryAlign;
  }
  static uint8_t* Ids(Block* b) noexcept { return reinterpret_cast<uint8_t*>(b) + sizeof(Block); }
  static void* RawEntry(Block* b, size_t i) noexcept {
    return reinterpret_cast<char*>(b) + HeaderBytes(b->Capacity) + i * kEntrySize;
  }
  template <class F>
  static F* EntryAt(Block* b, size_t i) noexcept {
    return std::launder(static_cast<F*>(RawEntry(b, i)));
  }
  static int IndexOf(Block* b, uint8_t Id) noexcept {
    const uint8_t* ids = Ids(b);
    for (size_t i = 0; i < b->Capacity; ++i)
      if (ids[i] == Id) return int(i);
    return -1;
  }
  static size_t LiveCount(Block* b) noexcept {
    const uint8_t* ids = Ids(b);
    return size_t(std::count_if(ids, ids + b->Capacity, [](uint8_t id) { return id < kDeadBit; }));
  }
  static void MarkDead(Block* b, size_t i) noexcept {
    Ids(b)[i] |= kDeadBit;
    b->HasDead = 1;
  }

  // Destroys every handler of a block that none runs from, and frees it.
  static void Free(Block* b) noexcept {
    const uint8_t* ids = Ids(b);
    for (size_t i = 0; i < b->Capacity; ++i)
      if (ids[i] != kFree) kOps[ids[i] & ~kDeadBit].Destroy(RawEntry(b, i));
    ::operator delete(b);
  }

  // Makes a block with room for one more live handler, of event Id, and
  // returns its entry (for the caller to construct); the live handlers of
  // the present block are copied over while they may run (the old block is
  // then freed by the last one returning) or moved, Skip (the one Id
  // replaces) left out.
  void* Regrow(uint8_t Id, int Skip) {
    Block* old = FBlock;
    const size_t live = old ? LiveCount(old) - (Skip >= 0 ? 1 : 0) : 0;
    const size_t capacity = live + 1;
    auto* n = static_cast<Block*>(::operator new(HeaderBytes(capacity) + capacity * kEntrySize));
    n->Busy = 0;
    n->Capacity = uint8_t(capacity);
    n->Retired = 0;
    n->HasDead = 0;
    uint8_t* ids = Ids(n);
    std::fill(ids, ids + capacity, kFree);
    const bool busy = old && old->Busy > 0;
    if (old) {
      const uint8_t* oldIds = Ids(old);
      size_t k = 0;
      try {
        for (size_t i = 0; i < old->Capacity; ++i) {
          const uint8_t id = oldIds[i];
          if (id >= kDeadBit || int(i) == Skip) continue;
          if (busy) kOps[id].Copy(RawEntry(n, k), RawEntry(old, i));
          else kOps[id].Relocate(RawEntry(n, k), RawEntry(old, i));
          ids[k++] = id;
        }
      } catch (...) {
        Free(n);  // the copies made so far
        throw;
      }
      if (busy) {
        old->Retired = 1;
      } else {
        // Every live handler has moved out, and no entry is dead (those go
        // when the last handler returns); only a replaced one is left.
        if (Skip >= 0) kOps[oldIds[Skip]].Destroy(RawEntry(old, size_t(Skip)));
        ::operator delete(old);
      }
    }
    ids[live] = Id;
    FBlock = n;
    return RawEntry(n, live);
  }

  // A handler from b has returned.
  void Unpin(Block* b) noexcept {
    if (--b->Busy > 0) return;
    if (b->Retired) return Free(b);
    if (!b->HasDead) return;
    // b is still the store's block: what was cleared or replaced while it
    // was busy goes now.
    b->HasDead = 0;
    uint8_t* ids = Ids(b);
    for (size_t i = 0; i < b->Capacity; ++i)
      if (ids[i] != kFree && (ids[i] & kDeadBit)) {
        kOps[ids[i] & ~kDeadBit].Destroy(RawEntry(b, i));
        ids[i] = kFree;
      }
    if (LiveCount(b) == 0) {
      ::operator delete(b);
      FBlock = nullptr;
    }
  }

  struct Pin {
    TEventStore* Store;
    Block* B;
    Pin(TEventStore* s, Block* b) noexcept : Store(s), B(b) { ++b->Busy; }
    ~Pin() { Store->Unpin(B); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
  };

  static void Release(Block* b) noexcept {
    if (!b) return;
    if (b->Busy > 0) {
      b->Retired = 1;  // the last returning handler frees it
      return;
    }
    Free(b);
  }

  Block* FBlock = nullptr;
};

// One published event: a member of one byte that reads, assigns and calls
// the handler kept for it in the Store that its owner holds just before its
// events (the owner checks that layout: see TSocketEvents). It reads like the
// handler itself: assigned when true, callable, convertible to the handler
// type (copy it out to keep it), assigned from a handler, nullptr or
// another event of the same type.
template <class Store, size_t I>
class TEventSlot;

// std::function's converting constructor takes anything callable with the
// handler's parameter types as its target, and an event is callable; it
// would then try to copy the event itself, which is no value. So calling an
// event with exactly those types as rvalues (what that constructor tests) is
// not offered: copying an event into a handler then takes its handler, and
// calls as handlers make them (Sender a derived pointer or an lvalue) work.
template <class Handler>
struct TEventCallGuard;
template <class R, class... P>
struct TEventCallGuard<std::function<R(P...)>> {
  void operator()(P&&...) const = delete;
};

template <class T>
inline constexpr bool kIsEventSlot = false;
template <class S, size_t J>
inline constexpr bool kIsEventSlot<TEventSlot<S, J>> = true;

template <class Store, size_t I>
class TEventSlot : private TEventCallGuard<typename Store::template Type<I>> {
 public:
  using Handler = typename Store::template Type<I>;

  TEventSlot() = default;
  // An event belongs to its component; what is copied is its handler.
  TEventSlot(const TEventSlot&) = delete;
  TEventSlot& operator=(const TEventSlot& Other) {
    if (this != &Other) Events().template Set<I>(Handler(Other.Get()));
    return *this;
  }
  template <class S, size_t J>
  TEventSlot& operator=(const TEventSlot<S, J>& Other) {
    Events().template Set<I>(Handler(Other.Get()));
    return *this;
  }
  template <class G,
            class = std::enable_if_t<!kIsEventSlot<std::remove_cvref_t<G>> && std::is_constructible_v<Handler, G&&>>>
  TEventSlot& operator=(G&& H) {
    Events().template Set<I>(Handler(std::forward<G>(H)));
    return *this;
  }
  TEventSlot& operator=(std::nullptr_t) noexcept {
    Events().template Clear<I>();
    return *this;
  }

  explicit operator bool() const noexcept { return Events().template Find<I>() != nullptr; }
  friend bool operator==(const TEventSlot& S, std::nullptr_t) noexcept { return !S; }

  // The handler, or an empty one. The reference is valid until the event is
  // next assigned or cleared.
  const Handler& Get() const noexcept {
    const Handler* h = Events().template Find<I>();
    return h ? *h : Empty();
  }
  operator const Handler&() const noexcept { return Get(); }

  using TEventCallGuard<Handler>::operator();
  template <class... A>
  decltype(auto) operator()(A&&... Args) const {
    return Events().template Call<I>(std::forward<A>(Args)...);
  }

 private:
  static const Handler& Empty() noexcept {
    static const Handler none;
    return none;
  }
  Store& Events() const noexcept {
    auto* p = const_cast<char*>(reinterpret_cast<const char*>(this)) - sizeof(Store) - I;
    return *std::launder(reinterpret_cast<Store*>(p));
  }
};

}  // namespace brelvik
