// HMAC-MD5 as RFC 2104 defines it: MD5((K ^ opad) || MD5((K ^ ipad) || text)),
// with K padded to the block with zeros (or replaced by MD5(K) when longer).
#include "HmacMD5.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <stdexcept>

namespace brelvik {

namespace {

constexpr int32_t kBlock = 64;

void Digest(TMD5Hash& Out, const void* A, int32_t ALen, const void* B, int32_t BLen) {
  TMD5Ctx Ctx;
  MD5Init(Ctx);
  MD5Update(Ctx, A, ALen);
  MD5Update(Ctx, B, BLen);
  MD5Final(Out, Ctx);  // wipes the context
}

}  // namespace

TMD5Hash HmacMD5(const void* Key, int32_t KeyLen, const void* Data, int32_t DataLen) {
  if (KeyLen < 0 || DataLen < 0) throw std::invalid_argument("HmacMD5: negative length");
  uint8_t Pad[kBlock] = {};
  if (KeyLen > kBlock) {
    TMD5Hash Short;
    Digest(Short, Key, KeyLen, nullptr, 0);
    std::memcpy(Pad, Short.data(), Short.size());
    explicit_bzero(Short.data(), Short.size());
  } else if (KeyLen > 0) {
    std::memcpy(Pad, Key, size_t(KeyLen));
  }
  for (uint8_t& B : Pad) B ^= 0x36;
  TMD5Hash Inner;
  Digest(Inner, Pad, kBlock, Data, DataLen);
  // ipad ^ opad turns the inner pad into the outer one without the key again.
  for (uint8_t& B : Pad) B ^= 0x36 ^ 0x5c;
  TMD5Hash Mac;
  Digest(Mac, Pad, kBlock, Inner.data(), int32_t(Inner.size()));
  explicit_bzero(Pad, sizeof Pad);
  explicit_bzero(Inner.data(), Inner.size());
  return Mac;
}

TMD5Hash HmacMD5(const std::string& Key, const std::string& Data) {
  return HmacMD5(Key.data(), int32_t(Key.size()), Data.data(), int32_t(Data.size()));
}

std::string HmacMD5Hex(const std::string& Key, const std::string& Data) {
  static const char Digits[] = "0123456789abcdef";
  TMD5Hash Mac = HmacMD5(Key, Data);
  std::string Hex;
  Hex.reserve(32);
  for (uint8_t B : Mac) {
    Hex += Digits[B >> 4];
    Hex += Digits[B & 15];
  }
  explicit_bzero(Mac.data(), Mac.size());
  return Hex;
}

}  // namespace brelvik
