#include "WSockbuf.h"

#include <cstring>

namespace brelvik {

TBuffer::TBuffer(int32_t Size) { SetBufSize(Size); }

TBuffer::~TBuffer() { delete[] FStorage; }

void TBuffer::SetBufSize(int32_t NewSize) {
  if (NewSize <= 0) NewSize = kDefaultLinkSize;
  if (NewSize == FCapacity) return;
  if (FWritePos == FReadPos) {
    // Allocated first: if that fails, the link keeps its old storage and
    // capacity instead of a capacity without storage.
    auto* fresh = new uint8_t[size_t(NewSize)];
    delete[] FStorage;
    FStorage = fresh;
    FCapacity = NewSize;
    return;
  }
  // Unread bytes are kept; a size below what was written would lose them.
  if (NewSize < FWritePos) NewSize = FWritePos;
  auto* fresh = new uint8_t[size_t(NewSize)];
  // Consumed bytes are copied too, so both positions stay valid: with 100 written and 40 read, a
  // request for 50 yields capacity 100.
  std::memcpy(fresh, FStorage, size_t(FWritePos));
  delete[] FStorage;
  FStorage = fresh;
  FCapacity = NewSize;
}

int32_t TBuffer::Write(const void* Data, int32_t Len) {
  // Only space behind the write position counts: at capacity 1514 with 1500 written, a Len of 20
  // stores 14.
  int32_t room = FCapacity - FWritePos;
  if (room <= 0 || Len <= 0) return 0;
  int32_t n = Len <= room ? Len : room;
  std::memcpy(FStorage + FWritePos, Data, size_t(n));
  FWritePos += n;
  return n;
}

int32_t TBuffer::Read(void* Data, int32_t Len) {
  int32_t avail = FWritePos - FReadPos;
  if (avail <= 0 || Len <= 0) return 0;
  int32_t n = Len <= avail ? Len : avail;
  std::memcpy(Data, FStorage + FReadPos, size_t(n));
  FReadPos += n;
  if (FReadPos == FWritePos) FReadPos = FWritePos = 0;
  return n;
}

void* TBuffer::Peek(int32_t& Len) {
  int32_t avail = FWritePos - FReadPos;
  if (avail <= 0) {
    Len = 0;
    return nullptr;
  }
  Len = avail;
  // Points into the storage itself, so a resize invalidates it.
  return FStorage + FReadPos;
}

int32_t TBuffer::Remove(int32_t Len) {
  int32_t avail = FWritePos - FReadPos;
  if (avail <= 0 || Len <= 0) return 0;
  int32_t n = Len < avail ? Len : avail;
  FReadPos += n;
  if (FReadPos == FWritePos) FReadPos = FWritePos = 0;
  return n;
}

void TBuffer::Wipe() {
  // Covers the full capacity because consumed bytes remain in the array.
  WipeBytes(FStorage, size_t(FCapacity));
  FReadPos = FWritePos = 0;
}

void WipeBytes(void* P, size_t N) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(P);
  for (size_t i = 0; i < N; ++i) p[i] = 0;
}

}  // namespace brelvik
