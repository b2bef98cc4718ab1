// The per-account record of messages already delivered, by UIDL.
//
// The file holds one UIDL per line, byte for byte as the server sent it but
// with every byte outside '!'..'~', and '%' and '#', written as %XX (files
// of the earlier, unescaped form are read and rewritten). A delivered message is recorded, once it
// is safely stored, by appending its line with one write, which survives the
// process being stopped or killed at any point; a line cut short by a crash
// is not taken as a record. The records are synced to disk in groups (every
// 200 ms, and when the session ends): a power failure may then forget the
// last few, so those messages would come again, never go missing, because a
// record is only written after its message is on disk. At the end of a session
// the file is rewritten (temporary file, sync, rename) with only the UIDLs
// that the server still lists, so it does not grow without bound. A lock
// keeps two runs from working on one account at once.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UidStore.h"

namespace popfetch {

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Another run holds the account's lock.
class StateBusy : public StateError {
 public:
  using StateError::StateError;
};

// The line form of a unique-id in the file, and back (nullopt for a line
// that is not well-formed).
std::string EscapeUidl(const std::string& Uidl);
std::optional<std::string> UnescapeUidl(const std::string& Line);

class UidlState {
 public:
  UidlState() = default;
  ~UidlState();
  UidlState(const UidlState&) = delete;
  UidlState& operator=(const UidlState&) = delete;

  // Takes the lock and reads the file (a missing file is an empty record).
  // ReadOnly: for queries; no lock, nothing is ever written.
  void Open(const std::string& Path, bool ReadOnly = false);
  bool Contains(std::string_view Uidl) const { return seen_.Contains(Uidl); }
  size_t Size() const { return seen_.Size(); }
  // Appends (syncing the file when the last sync is 200 ms old); throws
  // StateError.
  void Record(const std::string& Uidl);
  // Syncs the records written so far; throws StateError.
  void Sync();
  // Rewrites the file with the recorded UIDLs that are among Listed, in that
  // order; throws StateError (the old file then stays as it was).
  void Compact(const std::vector<std::string>& Listed);
  const std::string& Path() const { return path_; }

 private:
  void Load();
  void OpenForAppend();

  std::string path_;
  bool readOnly_ = false;
  int lockFd_ = -1;
  int fd_ = -1;
  bool tornTail_ = false;
  bool unescapedForm_ = false;
  bool unsynced_ = false;
  std::chrono::steady_clock::time_point lastSync_;
  UidStore seen_;
};

}  // namespace popfetch
