// A standard container made by its first insertion. A server keeps thousands
// of sockets, and most of them never hold a queued byte: each of their
// containers then costs one pointer instead of the container itself.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace brelvik {

// The container's usual interface, as far as the socket uses it; an empty
// one reads as an empty container, and clear() frees it again.
template <class C>
class TOnDemand {
 public:
  using value_type = typename C::value_type;
  using iterator = typename C::iterator;
  using const_iterator = typename C::const_iterator;

  bool empty() const noexcept { return !FC || FC->empty(); }
  size_t size() const noexcept { return FC ? FC->size() : 0; }
  iterator begin() noexcept { return FC ? FC->begin() : None().begin(); }
  iterator end() noexcept { return FC ? FC->end() : None().end(); }
  const_iterator begin() const noexcept { return FC ? FC->cbegin() : None().cbegin(); }
  const_iterator end() const noexcept { return FC ? FC->cend() : None().cend(); }
  // As for the container, only when not empty.
  value_type& front() { return FC->front(); }
  value_type& back() { return FC->back(); }
  const value_type& front() const { return FC->front(); }
  const value_type& back() const { return FC->back(); }
  void pop_front() { FC->pop_front(); }
  void pop_back() { FC->pop_back(); }
  void push_back(value_type&& v) { Made().push_back(std::move(v)); }
  void clear() noexcept { FC.reset(); }

 private:
  C& Made() {
    if (!FC) FC = std::make_unique<C>();
    return *FC;
  }
  // What an empty one iterates over; never changed.
  static C& None() noexcept {
    static C none;
    return none;
  }
  std::unique_ptr<C> FC;
};

}  // namespace brelvik
