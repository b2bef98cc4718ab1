// The POP3 client over TLS against Dovecot: TLS from the first byte (pop3s)
// and STLS on the plain port, with logins and byte-exact retrievals, and
// each failure (host name, unknown CA, expired certificate, a plain server
// on the TLS port, a server without STLS) ending with its own error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../integration/pop3/Pop3Peer.h"
#include "Pop3Tls.h"
#include "TestPump.h"

using namespace brelvik;
using namespace brelvik::test;

namespace {

// A macro, not a function: GTEST_SKIP returns from the function it stands in, so a helper would
// end only itself and the test would run on.
#define REQUIRE_TLS_PEER()                                                                           \
  do {                                                                                               \
    if (Env("BRELVIK_POP3S_PORT").empty())                                                           \
      GTEST_SKIP() << "no Dovecot TLS peer (BRELVIK_POP3S_PORT unset): run scripts/test.sh as root"; \
  } while (0)

// One POP3 client with settings that should succeed; a test overrides what it wants different
// before connecting. The handlers capture this, so a Session has to stay where it was built.
struct Session {
  TTlsPop3Cli Cli{nullptr};
  bool Done = false;
  uint16_t Result = 0;
  std::string Body;
  std::vector<std::string> Bodies;

  Session() {
    Cli.OnRequestDone = [this](TObject*, TPop3Request, uint16_t E) {
      Done = true;
      Result = E;
    };
    Cli.OnMessageBegin = [this](TObject*) { Body.clear(); };
    // LastResponse holds the current line during this event. Body joins the lines with "\n" after
    // each, the form compared with the seed.
    Cli.OnMessageLine = [this](TObject*) { Body += Cli.LastResponse() + "\n"; };
    // Filed at the end of the message, so Bodies.back() is the one just retrieved.
    Cli.OnMessageEnd = [this](TObject*) { Bodies.push_back(Body); };
    Cli.Tls().SetCAFile(Env("BRELVIK_TLS_CA"));
    Cli.SetHost("127.0.0.1");
    Cli.SetTlsHostName(Env("BRELVIK_TLS_NAME"));
    Cli.SetUserName(Pop3Peer::User());
    Cli.SetPassWord(Pop3Peer::Password());
    Cli.SetLineLimit(4 * 1024 * 1024);  // the seed has a 2 MiB line
  }
  // Runs one request to its end (bounded).
  uint16_t Run(const std::function<void()>& Start) {
    // Cleared before Start, since a Done left from the previous request would end the pump at
    // once. After a timeout the returned Result is still the previous request's, but the failed
    // expectation is already recorded.
    Done = false;
    Start();
    EXPECT_TRUE(PumpUntil([&] { return Done; }, 15000)) << "request never completed";
    return Result;
  }
  // The steps follow POP3's order: USER and PASS before STAT, and STAT before the count is
  // compared. A failed ASSERT leaves this function but not the calling test, so both tests call it
  // last.
  void LoginAndRetrieveSeed() {
    ASSERT_EQ(Run([&] { Cli.User(); }), 0) << Cli.ErrorMessage();
    ASSERT_EQ(Run([&] { Cli.Pass(); }), 0) << Cli.ErrorMessage();
    ASSERT_EQ(Run([&] { Cli.Stat(); }), 0) << Cli.ErrorMessage();
    const std::vector<SeedMessage> seed = SeedMessages();
    ASSERT_EQ(Cli.MsgCount(), int32_t(seed.size()));
    for (const SeedMessage& m : seed) {
      Cli.SetMsgNum(m.number);
      ASSERT_EQ(Run([&] { Cli.Retr(); }), 0) << Cli.ErrorMessage();
      ASSERT_FALSE(Bodies.empty());
      // EXPECT rather than ASSERT, so one differing message does not hide the results of those
      // after it.
      EXPECT_TRUE(SameBytes(m.bytes, Bodies.back())) << "message " << m.number << " (" << m.tag << ")";
    }
    EXPECT_EQ(Run([&] { Cli.Quit(); }), 0) << Cli.ErrorMessage();
  }
};

TEST(Pop3TlsDovecot, ImplicitTlsLoginAndByteExactRetrieval) {
  REQUIRE_TLS_PEER();
  Session s;
  s.Cli.SetPort(Env("BRELVIK_POP3S_PORT"));
  // With implicit TLS the Connect request covers the handshake and the greeting, which is why both
  // can be checked as soon as it ends.
  s.Cli.SetTlsImplicit(true);
  ASSERT_EQ(s.Run([&] { s.Cli.Connect(); }), 0) << s.Cli.ErrorMessage();
  EXPECT_TRUE(s.Cli.TlsActive());
  EXPECT_NE(s.Cli.LastResponse().find("+OK"), std::string::npos);
  s.LoginAndRetrieveSeed();
}

TEST(Pop3TlsDovecot, StlsThenLoginAndByteExactRetrieval) {
  REQUIRE_TLS_PEER();
  Session s;
  s.Cli.SetPort(Env("BRELVIK_POP3_STLS_PORT"));
  ASSERT_EQ(s.Run([&] { s.Cli.Connect(); }), 0) << s.Cli.ErrorMessage();
  // The greeting came in the clear; TLS starts with the Stls request below.
  EXPECT_FALSE(s.Cli.TlsActive());
  ASSERT_EQ(s.Run([&] { s.Cli.Capa(); }), 0);
  ASSERT_TRUE(s.Cli.HasCapability("STLS"));
  ASSERT_EQ(s.Run([&] { s.Cli.Stls(); }), 0) << s.Cli.ErrorMessage();
  EXPECT_TRUE(s.Cli.TlsActive());
  // The capabilities again, now over TLS (RFC 2595 drops the earlier ones).
  ASSERT_EQ(s.Run([&] { s.Cli.Capa(); }), 0);
  // A server does not offer STLS once TLS is running, so this also shows that the list read in the
  // clear was replaced.
  EXPECT_FALSE(s.Cli.HasCapability("STLS"));
  s.LoginAndRetrieveSeed();
}

// One failure to provoke. The row holds the names of environment variables, not their values, so
// the environment is read when the test runs and not when the table is built. Code is the
// request's expected result and TextPart need only occur somewhere in the error message.
struct FailureCase {
  const char* Name;
  const char* PortVar;
  bool Implicit;
  const char* HostNameVar;  // environment variable naming the host ("" : a fixed wrong one)
  const char* CAVar;
  int32_t Code;
  const char* TextPart;
};

class Pop3TlsDovecotFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Pop3TlsDovecotFailures, EndsWithItsOwnError) {
  REQUIRE_TLS_PEER();
  const FailureCase& k = GetParam();
  Session s;
  s.Cli.SetPort(Env(k.PortVar));
  s.Cli.SetTlsImplicit(k.Implicit);
  // An empty HostNameVar selects the fixed wrong name, so a certificate that is otherwise accepted
  // fails on the name.
  s.Cli.SetTlsHostName(*k.HostNameVar ? Env(k.HostNameVar) : "wrong.brelvik.test");
  // Replaces the CA file set by the Session constructor.
  s.Cli.Tls().SetCAFile(Env(k.CAVar));
  uint16_t e = s.Run([&] { s.Cli.Connect(); });
  // On the plain port Connect should succeed and the failure should come from Stls. If Connect
  // itself fails, its code is kept and compared below.
  if (!k.Implicit && e == 0) e = s.Run([&] { s.Cli.Stls(); });
  EXPECT_EQ(e, k.Code) << s.Cli.ErrorMessage();
  EXPECT_NE(s.Cli.ErrorMessage().find(k.TextPart), std::string::npos) << s.Cli.ErrorMessage();
  EXPECT_FALSE(s.Cli.TlsActive());
  // Nothing is left running: the client is ready for another request.
  EXPECT_TRUE(PumpUntil([&] { return s.Cli.State() == pop3Ready; }, 5000));
}

// The two cases on BRELVIK_POP3_PORT differ in Implicit. With true, Connect starts a handshake
// against a server speaking plain text and ends with TlsErrHandshake. With false, Connect gives 0
// and the refused STLS gives 500 with the server's "-ERR" text. The lambda turns Name into the
// test's suffix, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3TlsDovecotFailures,
    ::testing::Values(FailureCase{"WrongHostName", "BRELVIK_POP3S_PORT", true, "", "BRELVIK_TLS_CA", TlsErrHostMismatch,
                                  "does not match the host name wrong.brelvik.test"},
                      FailureCase{"UnknownCA", "BRELVIK_POP3S_PORT", true, "BRELVIK_TLS_NAME", "BRELVIK_TLS_OTHER_CA",
                                  TlsErrUntrusted, "not trusted"},
                      FailureCase{"ExpiredCertificate", "BRELVIK_POP3S_PORT", true, "BRELVIK_TLS_EXPIRED_NAME",
                                  "BRELVIK_TLS_CA", TlsErrExpired, "certificate has expired"},
                      FailureCase{"PlainServerOnTheTlsPort", "BRELVIK_POP3_PORT", true, "BRELVIK_TLS_NAME",
                                  "BRELVIK_TLS_CA", TlsErrHandshake, "TLS handshake failed"},
                      FailureCase{"StlsWrongHostName", "BRELVIK_POP3_STLS_PORT", false, "", "BRELVIK_TLS_CA",
                                  TlsErrHostMismatch, "does not match the host name"},
                      FailureCase{"StlsNotOffered", "BRELVIK_POP3_PORT", false, "BRELVIK_TLS_NAME", "BRELVIK_TLS_CA",
                                  500, "-ERR"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.Name); });

}  // namespace
