/*
 * Parses and formats the small values popfetch exchanges with people and its environment. The
 * parsers trim their input, accept it only as a whole and return nullopt otherwise, so callers can
 * tell a bad value from zero. Paths are built from environment variables with fallbacks under the
 * home folder. The functions keep no state between calls.
 */
#include "Text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace popfetch {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

std::string ToLower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads digits, then a unit: "10M" gives 10 and "m", so 10485760. Fractions fail, as "1.5k" leaves
// ".5k" for the unit.
std::optional<uint64_t> ParseSize(const std::string& text) {
  std::string s = ToLower(Trim(text));
  size_t i = 0;
  uint64_t v = 0;
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    uint64_t d = uint64_t(s[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: 1844674407370955161
    // may still take a final 5, but not a 6.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++i;
  }
  // Trimmed again so that a space before the unit is allowed, as in "10 MB".
  std::string unit = Trim(s.substr(i));
  uint64_t mult = 1;
  if (unit.empty() || unit == "b") mult = 1;
  else if (unit == "k" || unit == "kb" || unit == "kib") mult = 1024;
  else if (unit == "m" || unit == "mb" || unit == "mib") mult = 1024 * 1024;
  else if (unit == "g" || unit == "gb" || unit == "gib") mult = 1024ull * 1024 * 1024;
  else return std::nullopt;
  // The product can overflow even when the digits fit: with "g", 17179869183 is the largest number
  // accepted.
  if (v > UINT64_MAX / mult) return std::nullopt;
  return v * mult;
}

std::optional<long> ParseNumber(const std::string& text, long Min, long Max) {
  std::string s = Trim(text);
  if (s.empty()) return std::nullopt;
  // strtol alone would accept a leading '+'; here only digits and a first '-' pass.
  for (size_t i = 0; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && !(i == 0 && s[i] == '-')) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // errno catches values beyond long; a lone "-" converts nothing, leaving end on the '-', and is
  // refused too.
  if (errno != 0 || *end != '\0' || v < Min || v > Max) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(const std::string& text) {
  std::string s = ToLower(Trim(text));
  if (s == "yes" || s == "on" || s == "true" || s == "1") return true;
  if (s == "no" || s == "off" || s == "false" || s == "0") return false;
  return std::nullopt;
}

static std::string Home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::string(h) : std::string("/");
}

// Only the caller's own home is expanded; "~name/x" comes back unchanged.
std::string ExpandHome(const std::string& path) {
  if (path == "~") return Home();
  if (path.rfind("~/", 0) == 0) {
    std::string h = Home();
    // Avoids a double slash: the rest still starts with '/', so a home of "/" turns "~/x" into
    // "/x".
    if (!h.empty() && h.back() == '/') h.pop_back();
    return h + path.substr(1);
  }
  return path;
}

static std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // Relative values are invalid under the XDG rules and are ignored.
  if (v && v[0] == '/') return v;
  return ExpandHome(fallback);
}

std::string ConfigHome() { return XdgDir("XDG_CONFIG_HOME", "~/.config"); }
std::string StateHome() { return XdgDir("XDG_STATE_HOME", "~/.local/state"); }

// Different inputs can give the same result: "a/b" and "a:b" both become "a_b".
std::string SafeFileComponent(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) || c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
    out += ok ? char(c) : '_';
  }
  if (out.empty()) out = "_";
  // Checked after the replacement above: "../a" becomes ".._a" there and "_._a" here.
  if (out[0] == '.') out[0] = '_';
  return out;
}

std::string FormatBytes(uint64_t n) {
  char buf[64];
  if (n < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1024ull * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", double(n) / 1024);
  else if (n < 1024ull * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MiB", double(n) / (1024.0 * 1024));
  else std::snprintf(buf, sizeof buf, "%.2f GiB", double(n) / (1024.0 * 1024 * 1024));
  return buf;
}

std::string FormatDuration(double seconds) {
  char buf[64];
  if (seconds < 0) seconds = 0;
  if (seconds < 10) {
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  } else if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  } else {
    // Rounded to whole seconds before the form is chosen, so 3599.6 becomes 3600 and prints as
    // "1:00:00", not "60:00".
    long t = long(seconds + 0.5);
    if (t < 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, (t / 60) % 60, t % 60);
  }
  return buf;
}

std::string Printable(const std::string& s, size_t Max, Escaping How) {
  std::string out;
  size_t n = s.size() < Max ? s.size() : Max;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The unsigned copy matters: with a signed char, bytes from 128 up would be negative and fail
    // c >= 128.
    const bool passes = (c >= 32 && c < 127) || (How == Escaping::kTerminal && (c == '\t' || c >= 128));
    if (passes) {
      out += char(c);
    } else {
      char b[8];
      // Each escaped byte takes four characters, ESC giving \x1b, so the result can be longer than
      // Max.
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  if (s.size() > Max) out += "...";
  return out;
}

}  // namespace popfetch
