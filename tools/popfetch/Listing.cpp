#include "Listing.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace popfetch {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits at Pos into Value, within Max; false when there is none or
// it does not fit (Pos then stops anywhere).
bool ReadNumber(const std::string& s, size_t& pos, uint64_t max, uint64_t& value) {
  if (pos >= s.size() || !IsDigit(s[pos])) return false;
  value = 0;
  // value * 10 + d stays within max while value < max / 10, or equals it
  // with d no more than max's last digit (no division per digit).
  const uint64_t tenth = max / 10, last = max % 10;
  for (; pos < s.size() && IsDigit(s[pos]); ++pos) {
    const uint64_t d = uint64_t(s[pos] - '0');
    if (value > tenth || (value == tenth && d > last)) return false;
    value = value * 10 + d;
  }
  return true;
}

// The message number that starts a listing line (after blanks), with its
// reason when it is no usable number.
bool ReadMessageNumber(const std::string& s, size_t& pos, int32_t& number, std::string& why) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  if (pos >= s.size() || !IsDigit(s[pos])) {
    why = "no message number";
    return false;
  }
  uint64_t v = 0;
  if (!ReadNumber(s, pos, uint64_t(std::numeric_limits<int32_t>::max()), v)) {
    why = "a message number beyond 32 bits";
    return false;
  }
  if (v == 0) {
    why = "message number 0";
    return false;
  }
  number = int32_t(v);
  return true;
}

}  // namespace

bool ParseListLine(const std::string& Line, int32_t& Number, uint64_t& Size, std::string& Why) {
  size_t pos = 0;
  if (!ReadMessageNumber(Line, pos, Number, Why)) return false;
  if (pos >= Line.size() || !IsBlank(Line[pos])) {
    Why = "no size after the message number";
    return false;
  }
  while (pos < Line.size() && IsBlank(Line[pos])) ++pos;
  if (pos >= Line.size() || !IsDigit(Line[pos])) {
    Why = "no size after the message number";
    return false;
  }
  if (!ReadNumber(Line, pos, std::numeric_limits<uint64_t>::max(), Size)) {
    Why = "a size beyond 64 bits";
    return false;
  }
  // What follows the size is the server's own business, after a blank.
  if (pos < Line.size() && !IsBlank(Line[pos])) {
    Why = "no blank after the size";
    return false;
  }
  return true;
}

bool ParseUidlLine(const std::string& Line, int32_t& Number, std::string_view& Uidl, std::string& Why) {
  size_t pos = 0;
  if (!ReadMessageNumber(Line, pos, Number, Why)) return false;
  Uidl = {};
  if (pos == Line.size()) return true;
  if (!IsBlank(Line[pos])) {
    Why = "no blank after the message number";
    return false;
  }
  Uidl = std::string_view(Line).substr(pos + 1);
  return true;
}

bool ParseUidlLine(const std::string& Line, int32_t& Number, std::string& Uidl, std::string& Why) {
  std::string_view view;
  if (!ParseUidlLine(Line, Number, view, Why)) return false;
  Uidl.assign(view);
  return true;
}

namespace {

// Number(i) and Id(i) give line i of a UIDL listing of Count lines.
template <class NumberOf, class IdOf>
size_t AssignIds(std::vector<ServerMessage>& Messages, size_t Count, NumberOf Number, IdOf Id) {
  // A number listed twice has no trustworthy id, and an id on two lines
  // (whatever their numbers) names no message for sure. Two sorted indexes
  // into the listing answer both, 8 bytes a line, without a node per line:
  // equal ids stand side by side, so one pass marks the shared ones.
  // Servers list in number order, and many give ids that sort the same way:
  // then the lines are their own index, and neither is built.
  bool inOrder = true, idsInOrder = true;
  for (size_t i = 1; i < Count && inOrder; ++i) inOrder = Number(uint32_t(i - 1)) <= Number(uint32_t(i));
  for (size_t i = 1; i < Count && idsInOrder; ++i) idsInOrder = Id(uint32_t(i - 1)) <= Id(uint32_t(i));
  std::vector<uint32_t> byNumber(inOrder ? 0 : Count), byId(idsInOrder ? 0 : Count);
  std::iota(byNumber.begin(), byNumber.end(), 0u);
  std::iota(byId.begin(), byId.end(), 0u);
  std::sort(byNumber.begin(), byNumber.end(), [&](uint32_t a, uint32_t b) { return Number(a) < Number(b); });
  auto line = [&](size_t k) { return inOrder ? uint32_t(k) : byNumber[k]; };
  std::sort(byId.begin(), byId.end(), [&](uint32_t a, uint32_t b) { return Id(a) < Id(b); });
  auto lineById = [&](size_t k) { return idsInOrder ? uint32_t(k) : byId[k]; };
  std::vector<bool> shared(Count);
  for (size_t i = 1; i < Count; ++i)
    if (Id(lineById(i)) == Id(lineById(i - 1))) shared[lineById(i)] = shared[lineById(i - 1)] = true;
  size_t without = 0;
  // Where the previous message's lines began: messages in number order
  // (as the session keeps them) find theirs by walking on from there.
  size_t hint = 0;
  int32_t previous = 0;
  for (ServerMessage& m : Messages) {
    m.SetUidl({});
    m.identified = false;
    // The first line at or after m's number, in number order.
    size_t from = m.number >= previous ? hint : 0;
    while (from < Count && from < hint + 2 && Number(line(from)) < m.number) ++from;
    if (from < Count && Number(line(from)) < m.number) {
      size_t count = Count - from;
      while (count > 0) {
        const size_t half = count / 2;
        if (Number(line(from + half)) < m.number) {
          from += half + 1;
          count -= half + 1;
        } else {
          count = half;
        }
      }
    }
    hint = from;
    previous = m.number;
    size_t to = from;
    while (to < Count && Number(line(to)) == m.number) ++to;
    if (to - from == 1) {
      const uint32_t l = line(from);
      m.SetUidl(Id(l));
      m.identified = !m.uidl().empty() && !shared[l];
    }
    if (!m.identified) ++without;
  }
  return without;
}

}  // namespace

size_t AssignUidls(std::vector<ServerMessage>& Messages,
                   const std::vector<std::pair<int32_t, std::string_view>>& Uidls) {
  return AssignIds(
      Messages, Uidls.size(), [&](uint32_t i) { return Uidls[i].first; }, [&](uint32_t i) { return Uidls[i].second; });
}

size_t AssignUidls(std::vector<ServerMessage>& Messages, std::string_view Text, const std::vector<UidlSpan>& Lines) {
  return AssignIds(
      Messages, Lines.size(), [&](uint32_t i) { return Lines[i].number; },
      [&](uint32_t i) { return Text.substr(Lines[i].offset, Lines[i].length); });
}

}  // namespace popfetch
