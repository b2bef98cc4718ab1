// Everything popfetch prints: errors and warnings on stderr, the protocol
// trace with --verbose, the progress line on a terminal, the summary and the
// query results on stdout. --quiet leaves only the errors (and the results a
// query was asked for).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Progress.h"

namespace popfetch {

class Reporter;

// The terminal's progress line, shared by the reporters of accounts that
// run at the same time: it shows the active ones together ("3 accounts").
struct ProgressLine {
  bool drawn = false;
  std::vector<const Reporter*> active;
};

class Reporter {
 public:
  struct Settings {
    bool quiet = false;
    bool verbose = false;
    bool progress = false;  // draw the progress line (stderr is a terminal)
    // Trace lines begin with the account's name: several accounts' sessions
    // run side by side and their lines interleave.
    bool labelTraces = false;
  };
  // Line: the progress line this reporter shares with others (nullptr: its
  // own).
  explicit Reporter(Settings S, FILE* Out = stdout, FILE* Err = stderr, ProgressLine* Line = nullptr);
  ~Reporter();

  bool Verbose() const { return s_.verbose; }
  bool Quiet() const { return s_.quiet; }
  void SetAccount(const std::string& Label) { label_ = Label; }

  void Error(const std::string& Msg);
  void Warning(const std::string& Msg);
  // Remarks about the run (capabilities, choices made): with --verbose only.
  void Note(const std::string& Msg);
  // One line of the protocol trace ("> " sent, "< " received); a password
  // that reaches it anyway is masked.
  void Trace(const std::string& Line);
  void Summary(const std::string& Line);
  // Results asked for (--list, --status, --headers): printed even with --quiet.
  void Output(const std::string& Text);

  void ProgressBegin(size_t Messages, uint64_t Bytes);
  void ProgressAdvance(size_t DoneMessages, uint64_t DoneBytes);
  void ProgressEnd();

  // The trace form of a command line: PASS and RPOP arguments masked.
  static std::string MaskSecrets(const std::string& Line);

 private:
  std::string Prefix() const;
  void ClearLine();
  void Draw();

  Settings s_;
  FILE* out_;
  FILE* err_;
  std::string label_;
  ProgressLine ownLine_;
  ProgressLine* line_;
  bool active_ = false;
  ProgressState state_;
  std::chrono::steady_clock::time_point start_;
  int64_t lastDrawMs_ = 0;  // CoarseMs
};

}  // namespace popfetch
