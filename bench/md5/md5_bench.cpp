// MD5 throughput: this library against OpenSSL on the same 256 MiB buffer,
// both fed in 16 KiB updates, alternating runs, best of each.
//
// usage: md5_bench [repetitions]   (default 5, at most 100)

#include <MD5.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

// 256 << 20 is 268435456 bytes, exactly 16384 updates of 16384 bytes. Both hash loops pass a full
// UpdateBytes every time, so the total must stay a multiple of it.
constexpr size_t TotalBytes = size_t(256) << 20;
constexpr size_t UpdateBytes = 16384;

// Reads exactly 16 bytes and writes the high nibble first, so 0xAF becomes "AF".
std::string Hex(const uint8_t* D) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  for (int I = 0; I < 16; ++I) {
    S += Digits[D[I] >> 4];
    S += Digits[D[I] & 15];
  }
  return S;
}

std::string HashOurs(const std::vector<uint8_t>& Buf) {
  brelvik::TMD5Ctx Ctx;
  brelvik::MD5Init(Ctx);
  for (size_t Off = 0; Off < Buf.size(); Off += UpdateBytes)
    brelvik::MD5Update(Ctx, Buf.data() + Off, static_cast<int32_t>(UpdateBytes));
  brelvik::TMD5Hash D;
  brelvik::MD5Final(D, Ctx);
  return Hex(D.data());
}

std::string HashOpenSSL(const std::vector<uint8_t>& Buf) {
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so one branch serves both failures. The text returned is no
  // digest and therefore fails the comparison in main.
  if (Ctx == nullptr || EVP_DigestInit_ex(Ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(Ctx);
    return "OpenSSL init failed";
  }
  for (size_t Off = 0; Off < Buf.size(); Off += UpdateBytes) EVP_DigestUpdate(Ctx, Buf.data() + Off, UpdateBytes);
  uint8_t D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_DigestFinal_ex(Ctx, D, &N);
  EVP_MD_CTX_free(Ctx);
  return N == 16 ? Hex(D) : "OpenSSL digest length";
}

struct Timing {
  // Larger than any real run, so the first result replaces it.
  double Seconds = 1e30;
  uint64_t Ticks = 0;  // TSC ticks of the best run, 0 where unavailable
  std::string Digest;
};

uint64_t ReadTicks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// Times one call of Hash and keeps seconds and ticks together from the fastest run. The digest is
// replaced on every run, so main compares those of the last repetition.
template <class Fn>
void Run(Timing& Best, Fn Hash, const std::vector<uint8_t>& Buf) {
  const auto T0 = std::chrono::steady_clock::now();
  const uint64_t C0 = ReadTicks();
  std::string D = Hash(Buf);
  const uint64_t C1 = ReadTicks();
  const double S = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
  if (S < Best.Seconds) {
    Best.Seconds = S;
    Best.Ticks = C1 - C0;
  }
  Best.Digest = std::move(D);
}

// With 256 MiB hashed, a best run of 0.5 s gives 512 MiB/s.
double MiBps(const Timing& T) { return double(TotalBytes) / double(1 << 20) / T.Seconds; }

}  // namespace

int main(int argc, char** argv) {
  int Reps = 5;
  if (argc > 1) Reps = std::atoi(argv[1]);
  // atoi yields 0 for text that is not a number, so that ends here too.
  if (Reps < 1 || Reps > 100) {
    std::fprintf(stderr, "usage: %s [repetitions 1..100]\n", argv[0]);
    return 2;
  }

  std::vector<uint8_t> Buf(TotalBytes);
  uint32_t S = 12345;
  // The fixed seed gives the same data in every process. The top byte is taken because the low
  // bits of such a generator repeat after short periods.
  for (auto& B : Buf) {
    S = S * 1664525u + 1013904223u;
    B = static_cast<uint8_t>(S >> 24);
  }

  Timing Ours, Ssl;
  for (int R = 0; R < Reps; ++R) {
    Run(Ours, HashOurs, Buf);
    Run(Ssl, HashOpenSSL, Buf);
  }

  std::printf("MD5, %zu MiB in %zu-byte updates, best of %d\n", TotalBytes >> 20, UpdateBytes, Reps);
  std::printf("  brelvik : %8.1f MiB/s  %s\n", MiBps(Ours), Ours.Digest.c_str());
  std::printf("  OpenSSL : %8.1f MiB/s  %s\n", MiBps(Ssl), Ssl.Digest.c_str());
  std::printf("  ratio brelvik/OpenSSL: %.3f\n", MiBps(Ours) / MiBps(Ssl));
  // ReadTicks gives 0 on other processors, and then this line is left out.
  if (Ours.Ticks != 0 && Ssl.Ticks != 0)
    std::printf("  TSC ticks/byte: brelvik %.3f, OpenSSL %.3f\n", double(Ours.Ticks) / double(TotalBytes),
                double(Ssl.Ticks) / double(TotalBytes));

  // Compared after printing, so the figures appear even when the exit status is 1.
  if (Ours.Digest != Ssl.Digest) {
    std::fprintf(stderr, "digest mismatch\n");
    return 1;
  }
  return 0;
}
