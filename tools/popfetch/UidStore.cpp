#include "UidStore.h"

#include <algorithm>
#include <stdexcept>

namespace popfetch {

namespace {
// The tail is merged once it holds this many, or a sixteenth of the index:
// a merge costs one pass over the index, so adding n ids costs O(n) in
// merges overall while a look-up searches two sorted ranges.
constexpr size_t kTailMin = 256;
}  // namespace

UidStore::Entry UidStore::Append(std::string_view Uid) {
  // Offsets are 32-bit: far beyond any listing popfetch accepts (32 MiB).
  if (bytes_.size() + Uid.size() > UINT32_MAX) throw std::length_error("unique-id store full");
  const Entry E{uint32_t(bytes_.size()), uint32_t(Uid.size())};
  bytes_.append(Uid);
  return E;
}

size_t UidStore::Find(const std::vector<Entry>& Sorted, std::string_view Uid) const {
  auto It = std::lower_bound(Sorted.begin(), Sorted.end(), Uid,
                             [this](const Entry& E, std::string_view U) { return View(E) < U; });
  return It != Sorted.end() && View(*It) == Uid ? size_t(It - Sorted.begin()) : npos;
}

size_t UidStore::FindInIndex(std::string_view Uid) const {
  // Ids are mostly asked for in the order of a listing, and a server's ids
  // often sort in that order: the one after the last found comes first.
  if (next_ < index_.size() && View(index_[next_]) == Uid) return next_++;
  const size_t At = Find(index_, Uid);
  if (At != npos) next_ = At + 1;
  return At;
}

bool UidStore::In(const std::vector<Entry>& Sorted, std::string_view Uid) const { return Find(Sorted, Uid) != npos; }

bool UidStore::Contains(std::string_view Uid) const { return FindInIndex(Uid) != npos || In(tail_, Uid); }

size_t UidStore::Position(std::string_view Uid) const {
  if (const size_t At = FindInIndex(Uid); At != npos) return At;
  const size_t At = Find(tail_, Uid);
  return At == npos ? npos : index_.size() + At;
}

bool UidStore::Insert(std::string_view Uid) {
  if (Contains(Uid)) return false;
  const Entry E = Append(Uid);
  auto Less = [this](const Entry& A, const Entry& B) { return View(A) < View(B); };
  tail_.insert(std::upper_bound(tail_.begin(), tail_.end(), E, Less), E);
  if (tail_.size() >= std::max(kTailMin, index_.size() / 16)) MergeTail();
  return true;
}

void UidStore::Add(std::string_view Uid) { index_.push_back(Append(Uid)); }

void UidStore::Reserve(size_t Ids, size_t Bytes) {
  index_.reserve(index_.size() + Ids);
  bytes_.reserve(bytes_.size() + Bytes);
}

void UidStore::Seal() {
  auto Less = [this](const Entry& A, const Entry& B) { return View(A) < View(B); };
  auto Same = [this](const Entry& A, const Entry& B) { return View(A) == View(B); };
  index_.insert(index_.end(), tail_.begin(), tail_.end());
  tail_.clear();
  // A file that this store wrote lists its ids in the server's order, which
  // is often the ids' own.
  if (!std::is_sorted(index_.begin(), index_.end(), Less)) std::sort(index_.begin(), index_.end(), Less);
  index_.erase(std::unique(index_.begin(), index_.end(), Same), index_.end());
  index_.shrink_to_fit();
}

void UidStore::MergeTail() {
  if (tail_.empty()) return;
  auto Less = [this](const Entry& A, const Entry& B) { return View(A) < View(B); };
  const size_t Middle = index_.size();
  index_.insert(index_.end(), tail_.begin(), tail_.end());
  std::inplace_merge(index_.begin(), index_.begin() + std::ptrdiff_t(Middle), index_.end(), Less);
  tail_.clear();
}

void UidStore::Clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  index_.clear();
  index_.shrink_to_fit();
  tail_.clear();
}

}  // namespace popfetch
