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
// that the server still lists, so it does not grow without bound (a file
// with nothing to drop and every line in its written form, as after the
// usual run that finds nothing new, is left unwritten). A lock
// keeps two runs from working on one account at once.
//
// For keep_days a record may be preceded by a line "#@SECONDS", the time of
// its delivery (seconds since 1970), appended in the same write. Lines
// starting with '#' are comments to readers that know no dates, so a file
// with dates still reads there; records without a date count as delivered
// when this run first read them, so they are never deleted early. Dates are
// written only when asked for (SetKeepDates) and kept through a rewrite.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Errors.h"
#include "Listing.h"
#include "UidStore.h"

namespace popfetch {

// The state file could not be read or written.
class StateError : public PopfetchError {
 public:
  explicit StateError(const std::string& What, ExitCode Code = kExitDelivery) : PopfetchError(Code, What) {}
};
// Another run holds the account's lock: a temporary failure.
class StateBusy : public StateError {
 public:
  explicit StateBusy(const std::string& What) : StateError(What, kExitNetwork) {}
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
  // Record delivery dates (keep_days is set); before Open.
  void SetKeepDates(bool On) { keepDates_ = On; }
  bool Contains(std::string_view Uidl) const { return seen_.Contains(Uidl); }
  size_t Size() const { return seen_.Size(); }
  // When the message was delivered (seconds since 1970): the recorded date,
  // or for a record without one the time it was read; 0 when not recorded.
  int64_t DeliveredAt(std::string_view Uidl) const;
  // Appends (syncing the file when the last sync is 200 ms old); throws
  // StateError.
  void Record(const std::string& Uidl);
  // Syncs the records written so far; throws StateError.
  void Sync();
  // Rewrites the file with the recorded UIDLs that are among Listed, in that
  // order; throws StateError (the old file then stays as it was). A file
  // whose every record is listed and already in its written form is kept
  // as it is (its records may then stand in another order).
  void Compact(const std::vector<std::string_view>& Listed);
  // The same with the ids of a listing's messages (without a copy of them).
  void Compact(const std::vector<ServerMessage>& Listed);
  const std::string& Path() const { return path_; }

 private:
  void Load();
  void OpenForAppend();
  // Compact for the ids that ForEachId(Visit) hands to Visit, in order.
  template <class EachId>
  void CompactIds(const EachId& ForEachId);

  std::string path_;
  bool readOnly_ = false;
  int lockFd_ = -1;
  int fd_ = -1;
  bool tornTail_ = false;
  bool unescapedForm_ = false;
  bool unsynced_ = false;
  // The file holds more than its records in their written form: duplicates,
  // comments, damaged lines, other spellings, or (with dates) records
  // without a date. Compact then rewrites it even when nothing is dropped.
  bool rewrite_ = false;
  std::chrono::steady_clock::time_point lastSync_;
  UidStore seen_;
  bool keepDates_ = false;
  std::unordered_map<std::string, int64_t> delivered_;  // the recorded delivery dates
  int64_t loadedAt_ = 0;                                // for records without a date
};

}  // namespace popfetch
