// Base64, the mechanism base and the table of mechanisms this build runs.
#include "Pop3Sasl.h"

#include <cctype>
#include <cstdint>

#include "Pop3SaslInternal.h"

namespace brelvik {

namespace {

// The index of a character is its 6-bit value. SextetOf is the inverse, so the two must change
// together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 26 for 'a' and 61 for '9'. '=' also yields -1, so the decoder has to deal with padding
// before it calls this.
int SextetOf(unsigned char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

// The loop ends with the shorter name, and the final test wants both at their end, so "PLAI" does
// not match "PLAIN". The casts matter because toupper is undefined for negative char values.
bool SameName(const std::string& A, const char* B) {
  size_t I = 0;
  for (; I < A.size() && B[I]; ++I)
    if (std::toupper(static_cast<unsigned char>(A[I])) != std::toupper(static_cast<unsigned char>(B[I]))) return false;
  return I == A.size() && B[I] == 0;
}

// Longest text kept from a server's refusal detail.
constexpr size_t kDetailLimit = 512;

}  // namespace

std::string SaslBase64Encode(const std::string& Bytes) {
  std::string Out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  Out.reserve((Bytes.size() + 2) / 3 * 4);
  size_t I = 0;
  for (; I + 2 < Bytes.size(); I += 3) {
    // Going through uint8_t keeps a byte above 127 from being sign-extended over its neighbours.
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const uint32_t V = uint32_t(uint8_t(Bytes[I])) << 16 | uint32_t(uint8_t(Bytes[I + 1])) << 8 | uint8_t(Bytes[I + 2]);
    Out += kAlphabet[V >> 18];
    Out += kAlphabet[(V >> 12) & 63];
    Out += kAlphabet[(V >> 6) & 63];
    Out += kAlphabet[V & 63];
  }
  const size_t Rest = Bytes.size() - I;
  // One or two bytes are left, and the missing ones count as zero bits. "M" alone gives 19 and 16,
  // then two pads: "TQ==".
  if (Rest > 0) {
    uint32_t V = uint32_t(uint8_t(Bytes[I])) << 16;
    if (Rest == 2) V |= uint32_t(uint8_t(Bytes[I + 1])) << 8;
    Out += kAlphabet[V >> 18];
    Out += kAlphabet[(V >> 12) & 63];
    Out += Rest == 2 ? kAlphabet[(V >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

// Text and Bytes must be different strings, since Bytes is cleared before Text is read. An empty
// Text succeeds with empty Bytes.
bool SaslBase64Decode(const std::string& Text, std::string& Bytes) {
  Bytes.clear();
  if (Text.size() % 4 != 0) return false;
  Bytes.reserve(Text.size() / 4 * 3);
  for (size_t I = 0; I < Text.size(); I += 4) {
    const bool Last = I + 4 == Text.size();
    int S[4];
    int Pad = 0;
    for (int K = 0; K < 4; ++K) {
      const unsigned char C = static_cast<unsigned char>(Text[I + K]);
      // Padding counts only in the third or fourth place of the last group; anywhere else '='
      // falls through to SextetOf and is refused.
      if (C == '=' && Last && K >= 2) {
        S[K] = 0;
        ++Pad;
        continue;
      }
      // A character after padding, or outside the alphabet.
      if (Pad > 0 || (S[K] = SextetOf(C)) < 0) {
        // Earlier groups are already decoded into Bytes and may be part of a secret.
        WipeText(Bytes);
        return false;
      }
    }
    // "TWE=" gives 0x4D6100, whose low byte is zero, and decodes to "Ma"; "TWF=" gives 0x4D6140
    // and is refused.
    const uint32_t V = uint32_t(S[0]) << 18 | uint32_t(S[1]) << 12 | uint32_t(S[2]) << 6 | uint32_t(S[3]);
    // Bits the padding drops must be zero, so each text has one reading.
    if ((Pad == 1 && (V & 0xFF) != 0) || (Pad == 2 && (V & 0xFFFF) != 0)) {
      WipeText(Bytes);
      return false;
    }
    Bytes += char(V >> 16);
    if (Pad < 2) Bytes += char((V >> 8) & 0xFF);
    if (Pad < 1) Bytes += char(V & 0xFF);
  }
  return true;
}

TSaslCredentials::~TSaslCredentials() { WipeText(Secret); }

TSaslMechanism::~TSaslMechanism() = default;

// The first reason is kept, as later failures tend to follow from it. The constant false lets a
// caller end with "return Fail(...)".
bool TSaslMechanism::Fail(std::string Why) {
  if (FFailure.empty()) FFailure = std::move(Why);
  return false;
}

void TSaslMechanism::NoteServerDetail(const std::string& Raw) {
  // Shown to people and put in logs: printable bytes only, bounded.
  FServerDetail.clear();
  for (unsigned char C : Raw) {
    if (FServerDetail.size() >= kDetailLimit) break;
    FServerDetail += (C >= 32 && C < 127) ? char(C) : '?';
  }
}

// Built once and not changed afterwards, so the pointers SaslFindMechanism returns into it stay
// valid.
const std::vector<TSaslMechanismInfo>& SaslMechanisms() {
  static const std::vector<TSaslMechanismInfo> Table = [] {
    std::vector<TSaslMechanismInfo> T;
    if (sasl::ScramBuilt()) {
      T.push_back({"SCRAM-SHA-256", false, false});
      T.push_back({"SCRAM-SHA-1", false, false});
    }
    T.push_back({"CRAM-MD5", false, false});
    T.push_back({"PLAIN", false, true});
    T.push_back({"LOGIN", false, true});
    T.push_back({"OAUTHBEARER", true, true});
    T.push_back({"XOAUTH2", true, true});
    return T;
  }();
  return Table;
}

const TSaslMechanismInfo* SaslFindMechanism(const std::string& Name) {
  for (const TSaslMechanismInfo& M : SaslMechanisms())
    if (SameName(Name, M.Name)) return &M;
  return nullptr;
}

// The lookup turns any letter case into the table's spelling, which the exact comparisons below
// rely on. A new mechanism needs both a table entry and a branch here, or the result is nullptr.
std::unique_ptr<TSaslMechanism> SaslCreateMechanism(const std::string& Name, const TSaslCredentials& C) {
  const TSaslMechanismInfo* M = SaslFindMechanism(Name);
  if (!M) return nullptr;
  const std::string N = M->Name;
  if (N == "PLAIN") return sasl::NewPlain(C);
  if (N == "LOGIN") return sasl::NewLogin(C);
  if (N == "CRAM-MD5") return sasl::NewCramMd5(C);
  if (N == "XOAUTH2") return sasl::NewXOAuth2(C);
  if (N == "OAUTHBEARER") return sasl::NewOAuthBearer(C);
  if (N == "SCRAM-SHA-256") return sasl::NewScram("SHA-256", C, {});
  if (N == "SCRAM-SHA-1") return sasl::NewScram("SHA-1", C, {});
  return nullptr;
}

// Does not consult the table, so Hash is passed on exactly as given.
std::unique_ptr<TSaslMechanism> SaslCreateScram(const std::string& Hash, const TSaslCredentials& C,
                                                const std::string& ClientNonce) {
  return sasl::NewScram(Hash, C, ClientNonce);
}

}  // namespace brelvik
