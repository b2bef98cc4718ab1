// A set of unique-ids kept compactly: the ids end to end in one buffer and
// a sorted index of where each one is, 8 bytes an id beyond its text,
// instead of a node, a string and often a heap block of its own per id.
// Look-ups are binary searches, after a try of the id that follows the
// last one found (a listing asked in order often finds each there); ids added one at a time go to a small
// sorted tail, merged into the index when it has grown, so adding stays
// cheap on average.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace popfetch {

class UidStore {
 public:
  bool Contains(std::string_view Uid) const;
  // Where Uid stands among the ids, from 0 to Size() - 1 (stable until the
  // next change), or npos.
  static constexpr size_t npos = size_t(-1);
  size_t Position(std::string_view Uid) const;
  // False when Uid is there already.
  bool Insert(std::string_view Uid);
  // Adds without a look-up; Seal must come before the next look-up. For
  // filling the store from a file at once.
  void Add(std::string_view Uid);
  // Room for Ids more ids of Bytes bytes in all, so that filling the store
  // from a file takes no more than it keeps.
  void Reserve(size_t Ids, size_t Bytes);
  // Sorts what Add gave and drops the ids given twice.
  void Seal();
  size_t Size() const { return index_.size() + tail_.size(); }
  void Clear();
  // Every id, in no particular order.
  template <class F>
  void ForEach(F&& Visit) const {
    for (const Entry& E : index_) Visit(View(E));
    for (const Entry& E : tail_) Visit(View(E));
  }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  std::string_view View(Entry E) const { return std::string_view(bytes_).substr(E.offset, E.length); }
  Entry Append(std::string_view Uid);
  bool In(const std::vector<Entry>& Sorted, std::string_view Uid) const;
  size_t Find(const std::vector<Entry>& Sorted, std::string_view Uid) const;
  size_t FindInIndex(std::string_view Uid) const;
  void MergeTail();

  std::string bytes_;
  std::vector<Entry> index_;  // sorted by id
  std::vector<Entry> tail_;   // sorted by id, merged into index_ when large
  // Where in index_ the id after the last one found stands: a look-up tries
  // it first. Changed by look-ups, so a store is for one thread at a time.
  mutable size_t next_ = 0;
};

}  // namespace popfetch
