// The Dovecot peer as the POP3 tests see it: the facts scripts/peers/dovecot.sh
// exports, a mailbox of each test's own filled from the seed, and the seed
// messages (the stored files every retrieval is compared with).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brelvik::test {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Skips the test unless the Dovecot peer runs (scripts/test.sh as root).
#define REQUIRE_POP3_PEER()                                                                     \
  do {                                                                                          \
    if (::brelvik::test::Env("BRELVIK_POP3_PORT").empty())                                      \
      GTEST_SKIP() << "no Dovecot peer (BRELVIK_POP3_PORT unset): run scripts/test.sh as root"; \
  } while (0)

struct Pop3Peer {
  static std::string Host() { return "127.0.0.1"; }
  static std::string Port() { return Env("BRELVIK_POP3_PORT"); }
  static std::string User() { return Env("BRELVIK_POP3_USER"); }
  static std::string Password() { return Env("BRELVIK_POP3_PASSWORD"); }
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One stored message of the seed, in message order.
struct SeedMessage {
  int number;         // POP3 message number in a fresh mailbox
  std::string tag;    // what it is for: plain, dots, nul, long, twomb, empty
  std::string bytes;  // the file as stored (LF line ends)
  // Size as the server counts it: every LF goes out as CR LF.
  int32_t WireSize() const { return int32_t(bytes.size() + std::count(bytes.begin(), bytes.end(), '\n')); }
};

inline std::vector<SeedMessage> SeedMessages() {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(Env("BRELVIK_POP3_SEED")) / "new"))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<SeedMessage> out;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = files[i].filename().string();
    out.push_back({int(i + 1), name.substr(name.rfind('.') + 1), ReadFile(files[i])});
  }
  return out;
}

inline const SeedMessage& SeedByTag(const std::vector<SeedMessage>& seed, const std::string& tag) {
  for (auto& m : seed)
    if (m.tag == tag) return m;
  static const SeedMessage none{0, "", ""};
  ADD_FAILURE() << "no seed message tagged " << tag;
  return none;
}

// Account name of a mailbox of the running test's own.
inline std::string BoxName(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string n = Env("BRELVIK_POP3_BOX_PREFIX") + info->test_suite_name() + "-" + info->name() + suffix;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return n;
}

inline std::filesystem::path BoxMaildir(const std::string& box) {
  return std::filesystem::path(Env("BRELVIK_POP3_HOMES")) / box / "Maildir";
}

// (Re)creates the mailbox of account `box` from the seed, owned by the mail
// user. No session may be open on it.
inline void FillBoxFromSeed(const std::string& box) {
  namespace fs = std::filesystem;
  fs::path home = fs::path(Env("BRELVIK_POP3_HOMES")) / box;
  fs::remove_all(home);
  fs::create_directories(home);
  fs::copy(Env("BRELVIK_POP3_SEED"), home / "Maildir", fs::copy_options::recursive);
  uid_t uid = uid_t(std::stoul(Env("BRELVIK_POP3_UID")));
  gid_t gid = gid_t(std::stoul(Env("BRELVIK_POP3_GID")));
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  for (auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::chown(e.path().c_str(), uid, gid), 0);
}

// Messages stored in a Maildir (new and cur), index files left out.
inline size_t StoredMessageCount(const std::filesystem::path& maildir) {
  size_t n = 0;
  for (const char* sub : {"new", "cur"})
    for (auto& e : std::filesystem::directory_iterator(maildir / sub))
      if (e.is_regular_file()) ++n;
  return n;
}

// Byte-exact comparison that reports where two big texts part.
inline ::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto around = [](const std::string& s, size_t at) {
    std::string part = s.substr(at < 20 ? 0 : at - 20, 40), out;
    for (unsigned char c : part) {
      if (c >= 32 && c < 127) out += char(c);
      else {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
      }
    }
    return out;
  };
  return ::testing::AssertionFailure() << "sizes " << want.size() << " (stored) and " << got.size()
                                       << " (received), first difference at byte " << i << ": stored \""
                                       << around(want, i) << "\", received \"" << around(got, i) << "\"";
}

}  // namespace brelvik::test
