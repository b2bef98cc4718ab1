// The TLS example of docs/pop3.md, as the page has it, against the test
// Dovecot: implicit TLS on its pop3s port and STLS on its plain one, then a
// server that does not offer STLS (no password may go out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pop3DocExamples.h"
#include "Pop3Peer.h"

using namespace brelvik;
using namespace brelvik::test;
using namespace pop3_docs;

namespace {

struct Way {
  const char* Name;
  const char* PortVar;
  bool Implicit;
  bool LogsIn;
};

class Pop3DocsTls : public ::testing::TestWithParam<Way> {};

TEST_P(Pop3DocsTls, LoginOverTls) {
  REQUIRE_POP3_PEER();
  if (Env("BRELVIK_POP3S_PORT").empty()) GTEST_SKIP() << "no Dovecot TLS peer";
  const Way& K = GetParam();
  TSyncPop3Cli Pop3(nullptr);
  std::vector<std::string> Sent;
  Pop3.OnDisplay = [&](TObject*, const std::string& M) {
    if (M.rfind("> ", 0) == 0) Sent.push_back(M);
  };
  TPop3Tls Tls(Pop3);
  TPop3Pipeline Capabilities(Pop3);
  Pop3.SetHost(Pop3Peer::Host());
  Pop3.SetPort(Env(K.PortVar));
  Pop3.SetUserName(Pop3Peer::User());
  Pop3.SetPassWord(Pop3Peer::Password());
  Tls.SetHostName(Env("BRELVIK_TLS_NAME"));
  Tls.Tls().SetCAFile(Env("BRELVIK_TLS_CA"));
  EXPECT_EQ(LoginOverTls(Pop3, Tls, Capabilities, K.Implicit), K.LogsIn) << Pop3.ErrorMessage();
  if (K.LogsIn) {
    EXPECT_TRUE(Tls.Active());
    EXPECT_EQ(Pop3.ProtocolState(), pop3Transaction);
    EXPECT_TRUE(Pop3.QuitSync());
  } else {
    for (const std::string& S : Sent) EXPECT_EQ(S.find("PASS"), std::string::npos) << S;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Pop3DocsTls,
                         ::testing::Values(Way{"Implicit", "BRELVIK_POP3S_PORT", true, true},
                                           Way{"Stls", "BRELVIK_POP3_STLS_PORT", false, true},
                                           Way{"NoStlsOffered", "BRELVIK_POP3_PORT", false, false}),
                         [](const ::testing::TestParamInfo<Way>& i) { return std::string(i.param.Name); });

}  // namespace
