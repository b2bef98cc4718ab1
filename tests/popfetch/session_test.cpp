// The session's login against scripted servers: the client's copy of the
// password is wiped on every way out of the login, refused, cut off or
// accepted alike.
#include <gtest/gtest.h>

#include <cstdio>

#include "JobLoop.h"
#include "Pop3Session.h"
#include "Pop3TestSupport.h"

using namespace popfetch;
using brelvik::pop3_test::ScriptedServer;

namespace {

// One way a login can end: the method, the server's replies from the login on, and whether Login
// must return or throw.
struct LoginEnd {
  const char* name;
  AuthMethod auth;
  std::function<void(ScriptedServer&)> script;  // after the greeting and CAPA
  bool accepted;
};

// googletest finds this by the argument's namespace and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const LoginEnd& k, std::ostream* os) { *os << k.name; }

class LoginWipesThePassword : public ::testing::TestWithParam<LoginEnd> {};

TEST_P(LoginWipesThePassword, OnEveryWayOut) {
  const LoginEnd& k = GetParam();
  ScriptedServer s;
  // The angle brackets in the greeting hold the timestamp that an APOP digest is made from, so the
  // Apop case depends on them. CAPA is refused here, and ReadCapabilities has to get past that
  // before any login is tried.
  s.Send("+OK ready <1.2@scripted>\r\n").On("-ERR no CAPA\r\n");
  k.script(s);
  s.Start();
  Account a;
  a.connection.host = "127.0.0.1";
  a.connection.port = s.PortText();
  a.connection.timeoutSeconds = 10;
  a.user = "joe";
  a.auth = k.auth;
  FILE* sink = std::tmpfile();
  // The block ends the session and the reporter before sink is closed, because the reporter was
  // given it for both of its streams.
  ASSERT_NE(sink, nullptr);
  {
    Reporter r(Reporter::Settings{}, sink, sink);
    Pop3Session session(a, r);
    JobLoop::RunToEnd(session.Connect(nullptr));
    JobLoop::RunToEnd(session.ReadCapabilities());
    bool accepted = true;
    // A SessionError is the one expected failure. Anything else leaves the test body and fails the
    // case, while both normal ends go on to the same wipe check.
    try {
      JobLoop::RunToEnd(session.Login(Secret("a-password-long-enough-for-the-heap")));
    } catch (const SessionError&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, k.accepted);
    EXPECT_TRUE(session.Client().PassWord().empty()) << "the client still holds the password";
  }
  std::fclose(sink);
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits. In PassRefused, USER gets +OK and PASS gets -ERR, so Login throws and accepted is false.
INSTANTIATE_TEST_SUITE_P(
    Ends, LoginWipesThePassword,
    ::testing::Values(
        LoginEnd{"Accepted", AuthMethod::User, [](ScriptedServer& s) { s.On("+OK\r\n").On("+OK\r\n"); }, true},
        LoginEnd{"PassRefused", AuthMethod::User, [](ScriptedServer& s) { s.On("+OK\r\n").On("-ERR [AUTH] no\r\n"); },
                 false},
        LoginEnd{"UserRefused", AuthMethod::User, [](ScriptedServer& s) { s.On("-ERR who?\r\n"); }, false},
        LoginEnd{"BusyServer", AuthMethod::User,
                 [](ScriptedServer& s) { s.On("+OK\r\n").On("-ERR [IN-USE] later\r\n"); }, false},
        LoginEnd{"ClosedDuringPass", AuthMethod::User, [](ScriptedServer& s) { s.On("+OK\r\n").Expect().Close(); },
                 false},
        LoginEnd{"ApopRefused", AuthMethod::Apop, [](ScriptedServer& s) { s.On("-ERR no\r\n"); }, false}),
    [](const ::testing::TestParamInfo<LoginEnd>& i) { return std::string(i.param.name); });

}  // namespace
