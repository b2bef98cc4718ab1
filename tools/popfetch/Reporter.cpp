#include "Reporter.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "Text.h"

namespace popfetch {

namespace {

// Milliseconds of the coarse monotonic clock.
int64_t CoarseMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Reporter::Reporter(Settings S, FILE* Out, FILE* Err, ProgressLine* Line)
    : s_(S), out_(Out), err_(Err), line_(Line ? Line : &ownLine_) {
  if (s_.quiet || s_.verbose) s_.progress = false;
}

Reporter::~Reporter() {
  if (active_) ProgressEnd();
  if (line_ == &ownLine_) ClearLine();
}

std::string Reporter::Prefix() const { return label_.empty() ? "popfetch: " : "popfetch: " + label_ + ": "; }

void Reporter::ClearLine() {
  if (!line_->drawn) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  line_->drawn = false;
}

void Reporter::Error(const std::string& Msg) {
  ClearLine();
  std::fprintf(err_, "%s%s\n", Prefix().c_str(), Msg.c_str());
  std::fflush(err_);
  if (!line_->active.empty()) Draw();
}

void Reporter::Warning(const std::string& Msg) {
  if (s_.quiet) return;
  ClearLine();
  std::fprintf(err_, "%swarning: %s\n", Prefix().c_str(), Msg.c_str());
  std::fflush(err_);
  if (!line_->active.empty()) Draw();
}

void Reporter::Note(const std::string& Msg) {
  if (!s_.verbose) return;
  std::fprintf(err_, "%s%s\n", Prefix().c_str(), Msg.c_str());
  std::fflush(err_);
}

std::string Reporter::MaskSecrets(const std::string& Line) {
  for (const char* word : {"> PASS", "> RPOP", "> pass", "> rpop"}) {
    std::string w = word;
    // The word must end there: "> PASS x" becomes "> PASS ********", while "> PASSX" stays as it
    // is. The fixed mask does not show the argument's length.
    if (Line.compare(0, w.size(), w) == 0 && (Line.size() == w.size() || Line[w.size()] == ' ')) return w + " ********";
  }
  return Line;
}

void Reporter::Trace(const std::string& Line) {
  if (!s_.verbose) return;
  const std::string label = s_.labelTraces && !label_.empty() ? label_ + ": " : std::string();
  std::fprintf(err_, "%s%s\n", label.c_str(), Printable(MaskSecrets(Line), 4096).c_str());
  std::fflush(err_);
}

void Reporter::Summary(const std::string& Line) {
  if (s_.quiet) return;
  ClearLine();
  std::fprintf(out_, "%s\n", Line.c_str());
  std::fflush(out_);
}

void Reporter::Output(const std::string& Text) {
  ClearLine();
  std::fputs(Text.c_str(), out_);
  std::fflush(out_);
}

void Reporter::ProgressBegin(size_t Messages, uint64_t Bytes) {
  if (active_) ProgressEnd();
  state_ = ProgressState{};
  state_.label = label_;
  state_.totalMessages = Messages;
  state_.totalBytes = Bytes;
  start_ = std::chrono::steady_clock::now();
  lastDrawMs_ = CoarseMs();
  // Nothing to fetch, nothing to draw.
  active_ = s_.progress && Messages > 0;
  if (!active_) return;
  line_->active.push_back(this);
  Draw();
}

void Reporter::ProgressAdvance(size_t DoneMessages, uint64_t DoneBytes) {
  if (!active_) return;
  state_.doneMessages = DoneMessages;
  state_.doneBytes = DoneBytes;
  // At most ten redraws a second, but always the last message. It is asked
  // for every line: the coarse clock (steps of a few ms) costs a fraction.
  const int64_t now = CoarseMs();
  if (now - lastDrawMs_ < 100 && DoneMessages < state_.totalMessages) return;
  lastDrawMs_ = now;
  Draw();
}

void Reporter::ProgressEnd() {
  if (!active_) return;
  auto& active = line_->active;
  if (active.size() > 1) {
    // The others go on: the shared line shows them without this one.
    active.erase(std::find(active.begin(), active.end(), this));
    active_ = false;
    Draw();
    return;
  }
  // The last one leaves its final state on the terminal.
  Draw();
  active.clear();
  active_ = false;
  if (line_->drawn) {
    std::fputs("\n", err_);
    std::fflush(err_);
    line_->drawn = false;
  }
}

void Reporter::Draw() {
  if (line_->active.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  ProgressState shown;
  for (const Reporter* r : line_->active) {
    const double elapsed = std::chrono::duration<double>(now - r->start_).count();
    if (line_->active.size() == 1) {
      shown = r->state_;
      shown.elapsedSeconds = elapsed;
      break;
    }
    shown.doneMessages += r->state_.doneMessages;
    shown.totalMessages += r->state_.totalMessages;
    shown.doneBytes += r->state_.doneBytes;
    shown.totalBytes += r->state_.totalBytes;
    shown.elapsedSeconds = std::max(shown.elapsedSeconds, elapsed);
  }
  if (line_->active.size() > 1) shown.label = std::to_string(line_->active.size()) + " accounts";
  int width = 80;
  winsize ws{};
  if (::ioctl(::fileno(err_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  std::fprintf(err_, "\r%s\033[K", RenderProgress(shown, width).c_str());
  std::fflush(err_);
  line_->drawn = true;
}

}  // namespace popfetch
