// One link of a socket's send queue: a fixed-capacity byte array filled at
// its end and consumed from its front.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brelvik {

// Capacity of a link made with a size of 0 or less, and of a socket's send
// links unless SetSendLinkSize says otherwise: one Ethernet frame.
inline constexpr int32_t kDefaultLinkSize = 1514;

class TBuffer {
 public:
  // Size 0 or less makes a link of kDefaultLinkSize bytes.
  explicit TBuffer(int32_t Size);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  void SetBufSize(int32_t NewSize);
  // Appends up to Len bytes; returns how many were taken.
  int32_t Write(const void* Data, int32_t Len);
  // Copies and consumes up to Len unread bytes; returns how many.
  int32_t Read(void* Data, int32_t Len);
  // The unread bytes, without consuming them (null and Len 0 when none).
  void* Peek(int32_t& Len);
  // Consumes up to Len unread bytes; returns how many.
  int32_t Remove(int32_t Len);
  // Overwrites the whole storage with zeros and empties the link, for a link
  // that held secrets.
  void Wipe();

  int32_t Capacity() const { return FCapacity; }
  int32_t WritePos() const { return FWritePos; }
  int32_t ReadPos() const { return FReadPos; }

 protected:
  uint8_t* FStorage = nullptr;
  int32_t FCapacity = 0;
  int32_t FWritePos = 0;
  int32_t FReadPos = 0;
};

// Overwrites N bytes with zeros in a way the compiler cannot drop as dead
// stores (for memory that held a password).
void WipeBytes(void* P, size_t N);

}  // namespace brelvik
