// A password in memory: wiped when it goes away, never printed.
#pragma once

#include <string.h>

#include <string>
#include <utility>

namespace popfetch {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string v) : value_(std::move(v)) {}
  Secret(const Secret& o) : value_(o.value_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      Wipe();
      value_ = o.value_;
    }
    return *this;
  }
  ~Secret() { Wipe(); }
  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }

 private:
  void Wipe() {
    if (!value_.empty()) explicit_bzero(value_.data(), value_.size());
    value_.clear();
  }
  std::string value_;
};

// Wipes a string that held a secret on its way into a Secret.
inline void WipeString(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace popfetch
