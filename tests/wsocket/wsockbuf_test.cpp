// The send queue's link: capacity, filling at the end, consuming from the
// front, and the reset of both positions once the last unread byte is gone.
#include "WSockbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace brelvik;

namespace {

// Exposes the storage pointer, to show when it is kept or replaced.
class Link : public TBuffer {
 public:
  using TBuffer::TBuffer;
  const uint8_t* Storage() const { return FStorage; }
};

// The step of 7 shares no factor with 256, so a byte value comes back only after 256 places and a
// copy shifted by a few bytes fails the comparison. With seed 0 the bytes run 0, 7, 14 and so on;
// index 37 gives 259, stored as 3.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// The length starts at -1, so a usable value has to come from Peek. A null pointer means nothing
// is unread and becomes an empty string. Peek consumes nothing, so the tests may call this between
// other steps without changing the link.
std::string Unread(TBuffer& b) {
  int32_t len = -1;
  auto* p = static_cast<const char*>(b.Peek(len));
  return p ? std::string(p, size_t(len)) : std::string();
}

}  // namespace

TEST(TBufferCreate, CapacityIsTheSizeOr1514ForZeroOrLess) {
  struct Case {
    int32_t size;
    int32_t capacity;
  } cases[] = {{0, 1514}, {-1, 1514}, {-100000, 1514}, {1, 1}, {100, 100}, {1514, 1514}, {65536, 65536}};
  for (const auto& c : cases) {
    Link b(c.size);
    EXPECT_EQ(b.Capacity(), c.capacity) << "size " << c.size;
    EXPECT_EQ(b.WritePos(), 0);
    EXPECT_EQ(b.ReadPos(), 0);
    EXPECT_NE(b.Storage(), nullptr);
    // The whole capacity is usable.
    auto data = Pattern(size_t(c.capacity) + 10);
    // Ten bytes more than fit are offered, so one result proves both limits: for size 1, 11 bytes
    // are offered and exactly 1 is taken.
    EXPECT_EQ(b.Write(data.data(), int32_t(data.size())), c.capacity) << "size " << c.size;
  }
}

TEST(TBufferWrite, TakesWhatFitsAndKeepsTheOrder) {
  Link b(10);
  EXPECT_EQ(b.Write("abcd", 4), 4);
  // Four of ten places are used, so "efghij" goes in and "kl" stays with the caller, who has to
  // send it on by another link.
  EXPECT_EQ(b.Write("efghijkl", 8), 6) << "only the room left is taken";
  EXPECT_EQ(b.WritePos(), 10);
  EXPECT_EQ(b.Write("x", 1), 0) << "a full link takes nothing";
  EXPECT_EQ(b.Write("x", 0), 0);
  EXPECT_EQ(Unread(b), "abcdefghij");
}

TEST(TBufferPeek, GivesTheUnreadBytesWithoutConsumingThem) {
  Link b(16);
  // Starts at 99 so that the 0 expected below must have been written by Peek, even though it
  // returns null.
  int32_t len = 99;
  EXPECT_EQ(b.Peek(len), nullptr);
  EXPECT_EQ(len, 0);
  b.Write("hello world", 11);
  b.Remove(6);
  EXPECT_EQ(Unread(b), "world");
  EXPECT_EQ(Unread(b), "world") << "peeking twice gives the same bytes";
  EXPECT_EQ(b.ReadPos(), 6);
  EXPECT_EQ(b.WritePos(), 11);
}

TEST(TBufferConsume, ReadAndRemoveTakeAtMostWhatIsUnread) {
  Link b(16);
  b.Write("0123456789", 10);
  char out[16] = {};
  EXPECT_EQ(b.Read(out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "012");
  EXPECT_EQ(b.Remove(2), 2);
  EXPECT_EQ(Unread(b), "56789");
  EXPECT_EQ(b.Read(out, 0), 0);
  EXPECT_EQ(b.Remove(0), 0);
  // Of the 10 bytes written, 3 were read and 2 removed, so a request for 100 is cut to the 5 that
  // remain.
  EXPECT_EQ(b.Read(out, 100), 5) << "no more than is unread";
  EXPECT_EQ(std::string(out, 5), "56789");
  EXPECT_EQ(b.Read(out, 1), 0);
  EXPECT_EQ(b.Remove(1), 0);
}

// Consuming the last unread byte, whichever way, makes the full capacity
// available again; consuming less leaves the space before the read position
// unused.
TEST(TBufferConsume, LastUnreadByteResetsBothPositions) {
  struct Case {
    const char* how;
    bool useRead;
    int32_t firstTake;  // consumed in a first step, then the rest
  } cases[] = {{"Read all at once", true, 1514},
               {"Remove all at once", false, 1514},
               {"Read in two steps", true, 1000},
               {"Remove in two steps", false, 1000},
               {"Remove more than unread", false, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Link b(0);
    auto data = Pattern(1514);
    ASSERT_EQ(b.Write(data.data(), 1514), 1514);
    ASSERT_EQ(b.Write(data.data(), 1), 0);
    std::vector<uint8_t> out(5000);
    // Both ways of consuming go through this one call, so they must pass identical checks. Read
    // copies into a buffer of 5000 bytes, enough for the largest request in the table.
    auto take = [&](int32_t n) { return c.useRead ? b.Read(out.data(), n) : b.Remove(n); };
    int32_t first = take(c.firstTake);
    // The request is capped at the 1514 unread bytes: 5000 yields 1514 and empties the link at
    // once, while 1000 leaves 514 for the second step.
    EXPECT_EQ(first, c.firstTake < 1514 ? c.firstTake : 1514);
    if (first < 1514) {
      EXPECT_EQ(b.ReadPos(), first) << "not reset while bytes remain";
      // The write position still equals the capacity after 1000 bytes are gone, so there is no
      // room at the end and nothing is moved down to make some.
      EXPECT_EQ(b.Write(data.data(), 10), 0) << "space before the read position is not reused";
      EXPECT_EQ(take(1514 - first), 1514 - first);
    }
    EXPECT_EQ(b.ReadPos(), 0);
    EXPECT_EQ(b.WritePos(), 0);
    int32_t len = 1;
    EXPECT_EQ(b.Peek(len), nullptr);
    EXPECT_EQ(b.Write(data.data(), 1514), 1514) << "whole capacity again";
  }
}

TEST(TBufferConsume, PartlyConsumedLinkTakesOnlyCapacityMinusWritePos) {
  Link b(100);
  auto data = Pattern(100);
  ASSERT_EQ(b.Write(data.data(), 60), 60);
  ASSERT_EQ(b.Remove(50), 50);
  // Only 10 bytes are unread here, yet 40 is the limit. The source continues at offset 60, so the
  // unread part must equal the pattern from 50 to 99, which the comparison at the end checks.
  EXPECT_EQ(b.Write(data.data() + 60, 100), 40) << "capacity 100 - write position 60";
  EXPECT_EQ(b.WritePos(), 100);
  int32_t len = 0;
  auto* p = static_cast<const uint8_t*>(b.Peek(len));
  ASSERT_EQ(len, 50);
  EXPECT_EQ(std::memcmp(p, data.data() + 50, 50), 0);
}

TEST(TBufferSetBufSize, KeepsUnreadBytesAndPositions) {
  Link b(8);
  b.Write("abcdefgh", 8);
  b.Remove(3);
  b.SetBufSize(20);
  EXPECT_EQ(b.Capacity(), 20);
  EXPECT_EQ(b.ReadPos(), 3);
  EXPECT_EQ(b.WritePos(), 8);
  EXPECT_EQ(Unread(b), "defgh");
  // Room is the new capacity 20 less the write position 8, so 12 letters, "i" to "t", are taken.
  // Growing does not reclaim the 3 consumed bytes at the front.
  EXPECT_EQ(b.Write("ijklmnopqrstuvwxyz", 18), 12);
  EXPECT_EQ(Unread(b), "defghijklmnopqrst");
}

TEST(TBufferSetBufSize, EmptyLinkGetsTheNewSizeSameSizeChangesNothing) {
  Link b(8);
  const uint8_t* before = b.Storage();
  b.SetBufSize(8);
  EXPECT_EQ(b.Storage(), before) << "same size: storage kept";
  b.SetBufSize(0);
  EXPECT_EQ(b.Capacity(), 1514);
  b.SetBufSize(-3);
  EXPECT_EQ(b.Capacity(), 1514);
  // Shrinking from 1514 to 3 goes through because the write position is 0 and no data stands in
  // the way.
  b.SetBufSize(3);
  EXPECT_EQ(b.Capacity(), 3);
  EXPECT_EQ(b.Write("abcdef", 6), 3);
}

// A size below the bytes already written would cut unread data: the link
// keeps at least what it holds.
TEST(TBufferSetBufSize, NeverShrinksBelowTheWrittenBytes) {
  Link b(10);
  b.Write("0123456789", 10);
  b.Remove(4);
  b.SetBufSize(5);
  // The floor is the write position, 10, and not the 6 unread bytes: the positions are kept, so
  // the consumed front part still needs its space.
  EXPECT_EQ(b.Capacity(), 10);
  EXPECT_EQ(Unread(b), "456789");
}
