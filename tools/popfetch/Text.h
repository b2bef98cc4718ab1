// Small text helpers of the fetcher: trimming, sizes and durations with
// units, paths under the home folder, and human-readable figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace popfetch {

std::string Trim(const std::string& s);
std::string ToLower(std::string s);

// "20000", "500k", "10M", "1G" (binary units, case-insensitive, optional
// trailing "B"/"iB"); nullopt for anything else or an overflowing value.
std::optional<uint64_t> ParseSize(const std::string& s);
// A whole number in [Min, Max]; nullopt otherwise.
std::optional<long> ParseNumber(const std::string& s, long Min, long Max);
// "yes"/"no", "on"/"off", "true"/"false", "1"/"0".
std::optional<bool> ParseBool(const std::string& s);

// A leading "~/" (or a lone "~") becomes $HOME.
std::string ExpandHome(const std::string& path);
// $XDG_CONFIG_HOME or ~/.config, $XDG_STATE_HOME or ~/.local/state.
std::string ConfigHome();
std::string StateHome();

// A name safe as one path component: bytes outside [A-Za-z0-9._@+-] become
// '_', and a leading dot is replaced, so the result never climbs or hides.
std::string SafeFileComponent(const std::string& s);

// "532 B", "20.1 KiB", "3.4 MiB".
std::string FormatBytes(uint64_t n);
// "0.42 s", "12 s", "3:05", "1:02:03".
std::string FormatDuration(double seconds);
// Which bytes of outside text pass as they are; the others become \xNN.
enum class Escaping {
  kAscii,     // messages: only ' '..'~'
  kTerminal,  // text shown as data (listings, headers): TAB and bytes from 128 up
              // (UTF-8 stays readable) too; other control bytes and DEL do not
};
// Printable form of outside text: at most Max bytes of input, "..." after a
// cut.
std::string Printable(const std::string& s, size_t Max = 200, Escaping How = Escaping::kAscii);

}  // namespace popfetch
