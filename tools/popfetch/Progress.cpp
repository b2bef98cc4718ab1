/*
 * Builds the progress line as plain text from a snapshot, printing nothing and keeping no state.
 * The figures are made first and padded to a fixed room, the bar takes the columns left over, and
 * the result is trimmed and cut to fit.
 */
#include "Progress.h"

#include <cstdio>

#include "Text.h"

namespace popfetch {

namespace {

std::string Mib(uint64_t done, uint64_t total) {
  char b[64];
  // The total alone picks the unit, so it does not change as done grows: 1258291 of 4194304 bytes
  // gives 1.2/4.0 MiB.
  if (total < 1024 * 1024) std::snprintf(b, sizeof b, "%.0f/%.0f KiB", double(done) / 1024, double(total) / 1024);
  else std::snprintf(b, sizeof b, "%.1f/%.1f MiB", double(done) / 1048576, double(total) / 1048576);
  return b;
}

}  // namespace

std::string RenderProgress(const ProgressState& S, int Width) {
  if (Width < 20) Width = 20;
  const double fraction = S.totalBytes ? double(S.doneBytes) / double(S.totalBytes)
                                       : (S.totalMessages ? double(S.doneMessages) / double(S.totalMessages) : 1.0);
  // A fraction above 1 would make room - filled negative below, and a huge size_t.
  const double f = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
  std::string counts = std::to_string(S.doneMessages) + "/" + std::to_string(S.totalMessages);
  std::string bytes = Mib(S.doneBytes, S.totalBytes);
  std::string rate, left;
  // Requiring some bytes keeps r above zero for the division.
  if (S.elapsedSeconds > 0.2 && S.doneBytes > 0) {
    double r = double(S.doneBytes) / S.elapsedSeconds;
    rate = FormatBytes(uint64_t(r)) + "/s";
    if (S.totalBytes > S.doneBytes) left = FormatDuration(double(S.totalBytes - S.doneBytes) / r) + " left";
  }
  std::string tail = "  " + counts + "  " + bytes;
  if (!rate.empty()) tail += "  " + rate;
  if (!left.empty()) tail += "  " + left;
  std::string label = S.label.empty() ? std::string() : Printable(S.label, 24) + " ";
  // The bar keeps its width while the figures beside it come and go, so the
  // line does not jump; it gives way first when the terminal is narrow.
  constexpr int kTailRoom = 50;
  if (int(tail.size()) < kTailRoom) tail.resize(size_t(kTailRoom), ' ');
  // Width 80 and the label "work " leave 80 - 1 - 5 - 50 - 2 = 22 cells, the 2 being the brackets;
  // half done fills 11.
  int room = Width - 1 - int(label.size()) - kTailRoom - 2;
  if (room > 40) room = 40;
  std::string bar;
  if (room >= 5) {
    int filled = int(f * room + 0.5);
    bar = "[" + std::string(size_t(filled), '#') + std::string(size_t(room - filled), '-') + "]";
  }
  std::string line = label + bar + tail;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (int(line.size()) > Width - 1) line.resize(size_t(Width - 1));
  return line;
}

}  // namespace popfetch
