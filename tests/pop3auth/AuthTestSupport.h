// Shared by the AUTH tests: a client with the part attached, aimed at a
// scripted server, and what a test checks on every exchange (no secret in
// the echo or the error texts).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pop3Auth.h"
#include "Pop3TestSupport.h"

namespace brelvik::pop3_test {

inline std::string B64(const std::string& S) { return SaslBase64Encode(S); }

// None of the texts a person or a log could see holds Secret, in the clear
// or in base64 (as part of a larger message it is checked by its own
// encoding at each of the three alignments).
inline ::testing::AssertionResult NothingShows(const std::string& Secret, const std::vector<std::string>& Texts) {
  std::vector<std::string> Forms{Secret};
  for (size_t Skew = 0; Skew < 3; ++Skew) {
    // The groups wholly inside the secret, whatever comes before or after.
    const std::string Enc = B64(std::string(Skew, 'x') + Secret);
    if (Enc.size() > 12) Forms.push_back(Enc.substr(4, Enc.size() - 8));
  }
  for (const std::string& T : Texts)
    for (const std::string& F : Forms)
      if (!F.empty() && T.find(F) != std::string::npos)
        return ::testing::AssertionFailure() << "a secret shows in: " << T;
  return ::testing::AssertionSuccess();
}

template <class Client>
struct AuthSession {
  ScriptedServer S;
  Client C{nullptr};
  Recorder R{C};
  TPop3Auth A{C};

  void StartAndConnect() {
    S.Start();
    Aim(C, S);
    C.Connect();
    ASSERT_TRUE(R.WaitDone());
    ASSERT_EQ(R.LastError, 0);
  }
  // Starts Auth and waits for its completion; the error word (-1: none).
  int Run() {
    A.Auth();
    if (!R.WaitDone()) return -1;
    return R.LastError;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> T = R.Log;
    T.push_back(C.ErrorMessage());
    T.push_back(C.LastResponse());
    return T;
  }
  bool WaitCommands(size_t N) {
    return test::PumpUntil([&] { return S.Commands().size() >= N; });
  }
};

}  // namespace brelvik::pop3_test
