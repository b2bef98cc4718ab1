// Text rules shared by the stand-ins and the socket unit: ASCII case folding
// (window class, module, host, component, class and property names all
// compare without regard to case; protocol names are compared lower-cased)
// and the identifier rule of component, class and property names.
#pragma once

#include <string>

namespace brelvik::detail {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string LowerText(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = AsciiLower(c);
  return r;
}

inline bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// A letter or underscore, then letters, digits and underscores (ASCII only).
inline bool IsIdent(const std::string& s) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (s.empty() || !start(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!start(s[i]) && !(s[i] >= '0' && s[i] <= '9')) return false;
  return true;
}

}  // namespace brelvik::detail
