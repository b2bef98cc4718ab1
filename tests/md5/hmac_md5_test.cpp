// HMAC-MD5 against the published vectors: RFC 2104's three, RFC 2202's
// further four (a key longer than the block, data longer than the block),
// the CRAM-MD5 example of RFC 2195, and OpenSSL's HMAC where it is built in.
#include <HmacMD5.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#if defined(BRELVIK_TEST_WITH_OPENSSL)
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

using namespace brelvik;

namespace {

struct Vector {
  const char* Name;
  std::string Key;
  std::string Data;
  const char* Mac;
};

std::string Repeat(char C, size_t N) { return std::string(N, C); }

std::string Counting(int From, int To) {
  std::string S;
  for (int I = From; I <= To; ++I) S += char(I);
  return S;
}

const Vector kVectors[] = {
    {"rfc2104_1", Repeat('\x0b', 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"rfc2104_2", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {"rfc2104_3", Repeat('\xaa', 16), Repeat('\xdd', 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"rfc2202_4", Counting(1, 25), Repeat('\xcd', 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"rfc2202_5", Repeat('\x0c', 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {"rfc2202_6", Repeat('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"rfc2202_7", Repeat('\xaa', 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    // RFC 2195: the secret of user "tim" and the server's challenge.
    {"rfc2195", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
};

TEST(HmacMD5, PublishedVectors) {
  for (const Vector& V : kVectors) EXPECT_EQ(HmacMD5Hex(V.Key, V.Data), V.Mac) << V.Name;
}

TEST(HmacMD5, KeysAtTheBlockBoundaryAndEmptyInputs) {
  // 64 bytes is used as it is, 65 is digested first: the two must differ
  // from each other and agree with the pointer form.
  for (size_t Len : {0u, 1u, 63u, 64u, 65u, 200u}) {
    const std::string Key = Repeat('k', Len);
    const TMD5Hash A = HmacMD5(Key, "");
    const TMD5Hash B = HmacMD5(Key.data(), int32_t(Key.size()), nullptr, 0);
    EXPECT_EQ(A, B) << Len;
  }
  EXPECT_NE(HmacMD5Hex(Repeat('k', 64), "x"), HmacMD5Hex(Repeat('k', 65), "x"));
  EXPECT_THROW(HmacMD5("k", -1, "x", 1), std::invalid_argument);
  EXPECT_THROW(HmacMD5("k", 1, "x", -1), std::invalid_argument);
}

#if defined(BRELVIK_TEST_WITH_OPENSSL)
TEST(HmacMD5, AgreesWithOpenSsl) {
  for (size_t KeyLen : {0u, 5u, 64u, 65u, 131u}) {
    for (size_t DataLen : {0u, 1u, 55u, 56u, 64u, 1000u}) {
      std::string Key, Data;
      for (size_t I = 0; I < KeyLen; ++I) Key += char(I * 7 + 3);
      for (size_t I = 0; I < DataLen; ++I) Data += char(I * 13 + 1);
      unsigned char Want[EVP_MAX_MD_SIZE];
      unsigned int WantLen = 0;
      HMAC(EVP_md5(), Key.data(), int(Key.size()), reinterpret_cast<const unsigned char*>(Data.data()), Data.size(),
           Want, &WantLen);
      ASSERT_EQ(WantLen, 16u);
      const TMD5Hash Got = HmacMD5(Key, Data);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(Got.data()), 16), std::string((const char*)Want, 16))
          << KeyLen << "/" << DataLen;
    }
  }
}
#endif

}  // namespace
