// AUTH against scripted servers, byte for byte: every mechanism's lines,
// the initial response only where allowed, continuations in both
// directions (empty ones, "+" alone, a trailing blank), cancellation by the
// application and by the client itself (bad base64, too many rounds, a
// challenge out of turn), servers that ignore the cancellation, response
// codes, refusals before anything is sent, the blocking form, the part on a
// pipelined client, and the part's and the client's lifetimes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AuthTestSupport.h"
#include "Pop3Pipeline.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// The password's 16 characters are long enough for NothingShows to look for its base64 too. At
// each skew the encoding is 24 characters, and 16 remain once the first and last group are cut.
// With a much shorter secret those forms would be dropped, and the clear text alone would be
// searched for.
const std::string kUser = "joe";
const std::string kPassword = "s3cret-pw-0f-joe";
const std::string kToken = "ya29.a0AfH6SMBx-token-of-joe-7Rk2";

// The length argument keeps the NUL, since a plain "\0" literal would convert to an empty string.
// The message is an empty authorization identity, NUL, the user, NUL, the password: 1 + 3 + 1 + 16
// = 21 bytes, so 28 base64 characters.
std::string Plain() { return B64(std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword); }
std::string XOAuth2() {
  // The literal is split after "\x01" on purpose. A hex escape takes as many hex digits as follow
  // it, so joined to "auth" it would swallow the "a".
  return B64("user=" + kUser +
             "\x01"
             "auth=Bearer " +
             kToken + "\x01\x01");
}
// The OAUTHBEARER message names the server's host and port.
std::string Bearer(const std::string& Port) {
  // Host and port are part of the message, so the expected text depends on where the scripted
  // server listens. The "\x01" before "auth" stands apart because "a" is a hex digit. Before
  // "host" and "port" no split is needed, as "h" and "p" are not.
  return B64("n,a=" + kUser + ",\x01host=127.0.0.1\x01port=" + Port +
             "\x01"
             "auth=Bearer " +
             kToken + "\x01\x01");
}
// A marker for the expected lines. The cases are built before a server has a port, so
// ExchangesByteForByte swaps it for Bearer(port) when it compares.
const char* const kBearer = "<the OAUTHBEARER message>";

// Connected to the scripted server, with the credentials and the mechanism
// set; AUTH not started yet.
template <class Client>
void ConnectFor(AuthSession<Client>& T, const std::string& Mechanism, const std::string& User = kUser,
                const std::string& Secret = kPassword) {
  T.StartAndConnect();
  // The credentials are set on the client, not on the part, which takes them from there when AUTH
  // starts.
  T.C.SetUserName(User);
  T.C.SetPassWord(Secret);
  T.A.SetMechanism(Mechanism);
}

// One exchange as a script and its expected outcome. The members from ErrorHas on have defaults,
// so a case for a plain success can stop after Error.
struct ExchangeCase {
  const char* Name;
  const char* Mechanism;
  TSaslInitialResponse Ir;
  bool Listed;                       // the server's capabilities have a SASL line
  std::vector<std::string> Replies;  // one per client line
  std::vector<std::string> Sent;     // the client's lines
  // 0 means logged in, and the client must then be in pop3Transaction. For any other value
  // ClientCloses picks the expected state.
  uint16_t Error;
  // A fragment to be found in the error message. The empty default is found in any text, so it
  // checks nothing.
  const char* ErrorHas = "";
  // Code and Detail are compared whole, unlike ErrorHas. Their empty defaults therefore demand
  // that the part reports no response code and no detail.
  const char* Code = "";
  std::string Detail = {};
  // True where the client must drop the connection itself because the server did not accept the
  // cancellation with an -ERR.
  bool ClientCloses = false;
  std::string User = kUser;
  // Used as the password or token, and also searched for in the log and the error texts, where it
  // must not appear.
  std::string Secret = kPassword;
};

// K with credentials other than joe's password.
ExchangeCase As(const std::string& User, const std::string& Secret, ExchangeCase K) {
  // User and Secret come last in the struct, so setting them in the braces would mean spelling out
  // all the defaults before them. K is a copy, and the caller's case is not touched.
  K.User = User;
  K.Secret = Secret;
  return K;
}

// Builds the list in three steps: logins with the password mechanisms, two cases for each token
// mechanism, then refusals, cancellations and the overlong token.
std::vector<ExchangeCase> Cases() {
  // The server sends this in base64 as a challenge, and ServerDetail must give back exactly this
  // decoded text.
  const std::string Json = R"({"status":"401","schemes":"bearer","scope":"mail"})";
  // The expected CRAM-MD5 answer is a digest over this challenge, keyed with tim's password.
  // Challenge, user, password and answer belong together, and changing one of them breaks the
  // case.
  const std::string Cram = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
  // With saslIrAuto the PLAIN message goes on the AUTH line if the server lists SASL, and
  // otherwise waits for the "+". saslIrNever makes it wait even when listed. LOGIN sends a bare
  // AUTH line even under saslIrAlways, because the server prompts first. The lower-case "plain"
  // must still go out as "AUTH PLAIN".
  std::vector<ExchangeCase> V = {
      {"plain_two_step_without_capabilities",
       "PLAIN",
       saslIrAuto,
       false,
       {"+ ", "+OK Logged in."},
       {"AUTH PLAIN", Plain()},
       0},
      {"plain_initial_response_when_listed",
       "plain",
       saslIrAuto,
       true,
       {"+OK Logged in."},
       {"AUTH PLAIN " + Plain()},
       0},
      {"plain_never_on_the_line", "PLAIN", saslIrNever, true, {"+ ", "+OK"}, {"AUTH PLAIN", Plain()}, 0},
      {"plus_alone_is_an_empty_challenge", "PLAIN", saslIrAuto, false, {"+", "+OK"}, {"AUTH PLAIN", Plain()}, 0},
      {"login_prompts_with_a_trailing_blank",
       "LOGIN",
       saslIrAlways,
       true,
       {"+ VXNlcm5hbWU6 ", "+ UGFzc3dvcmQ6", "+OK Logged in."},
       {"AUTH LOGIN", B64(kUser), B64(kPassword)},
       0},
      As("tim", "tanstaaftanstaaf",
         {"cram_md5_rfc2195",
          "CRAM-MD5",
          saslIrAuto,
          true,
          {"+ " + Cram, "+OK"},
          {"AUTH CRAM-MD5", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"},
          0}),
  };
  // The two token mechanisms alike: the token after the continuation, and a
  // refused token, whose error challenge (the JSON detail) each answers with
  // its own reply before the -ERR: XOAUTH2 an empty line, OAUTHBEARER ^A.
  const struct {
    const char* Mechanism;
    std::string Message;
    // Already in wire form: "AQ==" is base64 for the single byte 0x01. The empty string stands for
    // a blank line, which the server records as a command like the others.
    std::string ReplyToDetail;
    // These pointers are copied into cases that outlive the Tokens array. That works because they
    // point at string literals, so a name built at run time would dangle here.
    const char* Accepted;
    const char* Refused;
  } Tokens[] = {
      {"XOAUTH2", XOAuth2(), "", "xoauth2_token_after_the_continuation", "xoauth2_refused_token"},
      {"OAUTHBEARER", kBearer, "AQ==", "oauthbearer_token_after_the_continuation", "oauthbearer_refused_token"},
  };
  // Listed is true and the mode is saslIrAuto, yet the AUTH line is expected bare. Unlike PLAIN,
  // the token mechanisms hold the token back until the continuation unless saslIrAlways is set.
  for (const auto& T : Tokens) {
    const std::string Auth = std::string("AUTH ") + T.Mechanism;
    V.push_back(As(kUser, kToken, {T.Accepted, T.Mechanism, saslIrAuto, true, {"+ ", "+OK"}, {Auth, T.Message}, 0}));
    // Three replies pair with three client lines: "+ " answers the AUTH line, the encoded detail
    // answers the token, and the -ERR answers the reply to the detail. Leaving out that reply
    // would stall the exchange, as the server waits for a line before it refuses.
    V.push_back(As(kUser, kToken,
                   {T.Refused,
                    T.Mechanism,
                    saslIrAuto,
                    true,
                    {"+ ", "+ " + B64(Json), "-ERR [AUTH] Authentication failed."},
                    {Auth, T.Message, T.ReplyToDetail},
                    500,
                    "-ERR [AUTH] Authentication failed.",
                    "AUTH",
                    Json}));
  }
  // Where the client cancels, its last line is "*" and ErrorHas holds the client's own reason, not
  // the server's reply to the "*". In the overlong case the message is 5 + 3 + 1 + 12 + 200 + 2 =
  // 223 bytes, or 300 base64 characters. It does not go on the AUTH line even under saslIrAlways,
  // and the two-step form is used instead.
  const std::vector<ExchangeCase> Rest = {
      {"sys_temp_passed_on",
       "PLAIN",
       saslIrAuto,
       true,
       {"-ERR [SYS/TEMP] Try again later"},
       {"AUTH PLAIN " + Plain()},
       500,
       "-ERR [SYS/TEMP] Try again later",
       "SYS/TEMP"},
      {"in_use_passed_on",
       "LOGIN",
       saslIrAuto,
       true,
       {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "-ERR [IN-USE] Locked"},
       {"AUTH LOGIN", B64(kUser), B64(kPassword)},
       500,
       "-ERR [IN-USE] Locked",
       "IN-USE"},
      As(kUser, kToken,
         {"mechanism_not_offered",
          "XOAUTH2",
          saslIrAuto,
          false,
          {"-ERR Unsupported authentication mechanism."},
          {"AUTH XOAUTH2"},
          500,
          "-ERR Unsupported authentication mechanism."}),
      {"bad_base64_from_the_server",
       "LOGIN",
       saslIrAuto,
       true,
       {"+ not*base64", "-ERR Authentication cancelled"},
       {"AUTH LOGIN", "*"},
       500,
       "-ERR AUTH cancelled: the server's challenge is not valid base64"},
      {"short_base64_from_the_server",
       "CRAM-MD5",
       saslIrAuto,
       true,
       {"+ PDE4OTYu=", "-ERR Authentication cancelled"},
       {"AUTH CRAM-MD5", "*"},
       500,
       "not valid base64"},
      {"a_third_login_prompt",
       "LOGIN",
       saslIrAuto,
       true,
       {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "+ ", "-ERR Authentication cancelled"},
       {"AUTH LOGIN", B64(kUser), B64(kPassword), "*"},
       500,
       "asked for more than the user name and password"},
      {"a_challenge_where_the_client_speaks_first",
       "PLAIN",
       saslIrNever,
       true,
       {"+ Zm9v", "-ERR cancelled"},
       {"AUTH PLAIN", "*"},
       500,
       "the server sent a challenge where the client speaks first"},
      {"cram_md5_empty_challenge",
       "CRAM-MD5",
       saslIrAuto,
       true,
       {"+ ", "-ERR cancelled"},
       {"AUTH CRAM-MD5", "*"},
       500,
       "challenge is empty"},
      {"server_goes_on_after_the_cancel",
       "LOGIN",
       saslIrAuto,
       true,
       {"+ !!!!", "+ VXNlcm5hbWU6"},
       {"AUTH LOGIN", "*"},
       500,
       "went on after the client cancelled",
       "",
       "",
       true},
      {"server_accepts_after_the_cancel",
       "LOGIN",
       saslIrAuto,
       true,
       {"+ !!!!", "+OK Logged in."},
       {"AUTH LOGIN", "*"},
       500,
       "accepted a login the client cancelled",
       "",
       "",
       true},
      {"refused_on_the_auth_line",
       "LOGIN",
       saslIrAuto,
       true,
       {"-ERR [AUTH] Authentication failed."},
       {"AUTH LOGIN"},
       500,
       "-ERR [AUTH] Authentication failed.",
       "AUTH"},
      As(kUser, std::string(200, 't'),
         {"token_too_long_for_the_auth_line",
          "XOAUTH2",
          saslIrAlways,
          true,
          {"+ ", "+OK"},
          {"AUTH XOAUTH2", B64("user=" + kUser +
                               "\x01"
                               "auth=Bearer " +
                               std::string(200, 't') + "\x01\x01")},
          0}),
  };
  V.insert(V.end(), Rest.begin(), Rest.end());
  // Every negative case keeps the client in the AUTHORIZATION state.
  return V;
}

// Each case gets its own server, client and part, so nothing carries over between cases. A failed
// ASSERT leaves the whole test, and the cases after it do not run.
TEST(Pop3Auth, ExchangesByteForByte) {
  for (const ExchangeCase& K : Cases()) {
    SCOPED_TRACE(K.Name);
    AuthSession<TPop3Cli> T;
    // The greeting is sent unasked and is not counted in Replies. After it, each reply waits for
    // one client line.
    T.S.Send("+OK ready\r\n");
    for (const std::string& Reply : K.Replies) T.S.On(Reply + "\r\n");
    T.S.UntilClientCloses();
    ConnectFor(T, K.Mechanism, K.User, K.Secret);
    T.A.SetInitialResponse(K.Ir);
    // The SASL line stands between two others, so the part has to find it in the list. Without
    // this call the part knows of no SASL line.
    if (K.Listed) T.A.SetServerCapabilities({"TOP", "SASL PLAIN LOGIN CRAM-MD5 XOAUTH2 OAUTHBEARER", "UIDL"});

    // Run gives -1 when no completion arrives. No uint16_t can equal that, so a hang is not
    // mistaken for an error word.
    ASSERT_EQ(T.Run(), int(K.Error)) << T.C.ErrorMessage();
    // AUTH has no request type of its own in the completion event and is reported as pop3Custom.
    EXPECT_EQ(T.R.LastRequest, pop3Custom);
    EXPECT_TRUE(T.WaitCommands(K.Sent.size()));
    std::vector<std::string> Want = K.Sent;
    // The server has its port by now, so the marker can be replaced by the real message.
    for (std::string& W : Want)
      if (W == kBearer) W = Bearer(T.S.PortText());
    // Comparing the whole list also catches an extra line, such as a token sent after a refusal.
    EXPECT_EQ(T.S.Commands(), Want);
    EXPECT_NE(T.C.ErrorMessage().find(K.ErrorHas), std::string::npos) << T.C.ErrorMessage();
    EXPECT_EQ(T.A.ResponseCode(), K.Code);
    EXPECT_EQ(T.A.ServerDetail(), K.Detail);
    EXPECT_FALSE(T.A.RequestPending());
    // Example: in server_accepts_after_the_cancel the server says +OK to the "*". The error is 500
    // and ClientCloses is set, so pop3Disconnected is expected, not pop3Transaction.
    EXPECT_EQ(T.C.ProtocolState(), K.Error == 0     ? pop3Transaction
                                   : K.ClientCloses ? pop3Disconnected
                                                    : pop3WaitingUser);
    if (K.ClientCloses) {
      EXPECT_TRUE(test::PumpUntil([&] { return T.S.ClientClosed(); }));
    }
    EXPECT_TRUE(NothingShows(K.Secret, T.Texts()));
    // The echo masks every response of the client.
    for (const std::string& E : T.R.Only("Display:> "))
      EXPECT_TRUE(E.rfind("Display:> AUTH ", 0) == 0 || E == "Display:> ********" || E == "Display:> " ||
                  E == "Display:> *")
          << E;
  }
}

TEST(Pop3Auth, TheEchoAndTheSessionAfterALogin) {
  AuthSession<TPop3Cli> T;
  T.S.Send("+OK ready\r\n").On("+OK Logged in.\r\n").On("+OK 2 320\r\n").UntilClientCloses();
  ConnectFor(T, "PLAIN");
  T.A.SetServerCapabilities({"SASL PLAIN"});
  // Drops what connecting logged, so that the exact lists below start with the AUTH line.
  T.R.Log.clear();
  ASSERT_EQ(T.Run(), 0);
  // The mechanism stays readable in the echo, and the initial response after it is replaced by a
  // fixed mask that does not give away its length.
  EXPECT_EQ(T.R.Only("Display:"),
            (std::vector<std::string>{"Display:> AUTH PLAIN ********", "Display:< +OK Logged in."}));
  // Two changes in all: the client stays in the waiting state for the whole exchange.
  EXPECT_EQ(T.R.Only("State:"), (std::vector<std::string>{"State:pop3WaitingResponse", "State:pop3Ready"}));
  // The client's own requests go on as before on the same connection.
  T.C.Stat();
  ASSERT_TRUE(T.R.WaitDone());
  EXPECT_EQ(T.R.LastRequest, pop3Stat);
  EXPECT_EQ(T.C.MsgCount(), 2);
  EXPECT_EQ(T.S.Commands().back(), "STAT");
}

// A server of the kind that wants the XOAUTH2 token after its "+" and calls
// a token on the AUTH line a protocol error.
void TwoStepXOAuth2Server(ScriptedServer& S) {
  // Both answers compare the full line. A token on the AUTH line fails the first comparison and
  // gets the protocol error at once.
  S.Send("+OK ready\r\n")
      .Answer([](const std::string& L) { return L == "AUTH XOAUTH2" ? "+ \r\n" : "-ERR Protocol error\r\n"; })
      .Answer([](const std::string& L) { return L == XOAuth2() ? "+OK Logged in.\r\n" : "-ERR Protocol error\r\n"; })
      .UntilClientCloses();
}

TEST(Pop3Auth, ServerInsistingOnTheTwoStepXOAuth2Form) {
  for (TSaslInitialResponse Ir : {saslIrAuto, saslIrNever, saslIrAlways}) {
    SCOPED_TRACE(int(Ir));
    AuthSession<TPop3Cli> T;
    TwoStepXOAuth2Server(T.S);
    ConnectFor(T, "XOAUTH2", kUser, kToken);
    T.A.SetInitialResponse(Ir);
    // SASL is listed here, so saslIrAuto is tested where PLAIN would already send its message on
    // the AUTH line.
    T.A.SetServerCapabilities({"SASL XOAUTH2"});
    // Only asking for the initial response explicitly breaks the login.
    if (Ir == saslIrAlways) {
      EXPECT_EQ(T.Run(), 500);
      EXPECT_EQ(T.C.ErrorMessage(), "-ERR Protocol error");
    } else {
      EXPECT_EQ(T.Run(), 0) << T.C.ErrorMessage();
      EXPECT_EQ(T.C.ProtocolState(), pop3Transaction);
    }
  }
}

TEST(Pop3Auth, CancelledByTheApplicationAtTheNextChallenge) {
  AuthSession<TPop3Cli> T;
  // The gate holds back the prompt until Release. That fixes the order: AUTH line sent, Cancel
  // called, challenge received.
  T.S.Send("+OK ready\r\n").Expect().Gate().Send("+ VXNlcm5hbWU6\r\n").On("-ERR Authentication cancelled\r\n");
  T.S.UntilClientCloses();
  ConnectFor(T, "LOGIN");
  T.A.Auth();
  ASSERT_TRUE(T.WaitCommands(1));
  EXPECT_TRUE(T.A.RequestPending());
  // Nothing is sent at this point, as the client may not speak until the server does. The "*" goes
  // out as the answer to the challenge that Release lets through.
  T.A.Cancel();
  T.S.Release();
  ASSERT_TRUE(T.R.WaitDone());
  EXPECT_EQ(T.R.LastError, 500);
  EXPECT_TRUE(T.A.Cancelled());
  EXPECT_EQ(T.S.Commands(), (std::vector<std::string>{"AUTH LOGIN", "*"}));
  // The two texts differ on purpose: ErrorMessage gives the client's reason, while LastResponse
  // keeps what the server replied to the "*".
  EXPECT_EQ(T.C.ErrorMessage(), "-ERR AUTH cancelled: cancelled by the application");
  EXPECT_EQ(T.C.LastResponse(), "-ERR Authentication cancelled");
  EXPECT_EQ(T.C.ProtocolState(), pop3WaitingUser);
  // Cancel without an exchange does nothing, and the next one is fresh.
  T.A.Cancel();
  EXPECT_FALSE(T.A.RequestPending());
}

// PLAIN has a single message. Once it is sent there is no challenge left to answer with "*", so
// Cancel has no effect and the server's +OK stands.
TEST(Pop3Auth, CancelAfterTheLastResponseLetsTheServerDecide) {
  AuthSession<TPop3Cli> T;
  T.S.Send("+OK ready\r\n").On("+ \r\n").Expect().Gate().Send("+OK Logged in.\r\n").UntilClientCloses();
  ConnectFor(T, "PLAIN");
  T.A.Auth();
  // Waits for the second line, the credentials. After the first line alone, Cancel could still
  // stop the exchange.
  ASSERT_TRUE(T.WaitCommands(2));
  T.A.Cancel();
  T.S.Release();
  ASSERT_TRUE(T.R.WaitDone());
  EXPECT_EQ(T.R.LastError, 0);
  EXPECT_FALSE(T.A.Cancelled());
  EXPECT_EQ(T.C.ProtocolState(), pop3Transaction);
}

TEST(Pop3Auth, RefusedBeforeAnythingIsSent) {
  AuthSession<TPop3Cli> T;
  // The two replies are for USER and PASS further down. No refused AUTH may use one up.
  T.S.Send("+OK ready\r\n").On("+OK\r\n").On("+OK\r\n").UntilClientCloses();
  T.C.SetUserName(kUser);
  T.C.SetPassWord(kPassword);
  // Not connected yet.
  T.A.SetMechanism("PLAIN");
  // Mechanism and credentials are already set, so the missing connection is what makes this throw.
  EXPECT_THROW(T.A.Auth(), Pop3Exception);
  T.StartAndConnect();

  const struct {
    const char* Mechanism;
    // A std::string because one password has a NUL in the middle: a C string would end at "pw",
    // and the case would test nothing.
    std::string Password;
    const char* Says;
  } Refusals[] = {
      {"", kPassword, "AUTH: no mechanism chosen"},
      {"GSSAPI", kPassword, "AUTH: mechanism GSSAPI is not supported by this build"},
      {"PLAIN", std::string("pw\0x", 4), "must not contain NUL"},
      {"XOAUTH2", "", "no access token"},
  };
  for (const auto& Rf : Refusals) {
    T.A.SetMechanism(Rf.Mechanism);
    T.C.SetPassWord(Rf.Password);
    // Written out instead of EXPECT_THROW because the text of the exception is checked as well.
    try {
      T.A.Auth();
      ADD_FAILURE() << Rf.Mechanism << " started";
    } catch (const Pop3Exception& E) {
      EXPECT_NE(std::string(E.Message()).find(Rf.Says), std::string::npos) << E.Message();
    }
    // A refusal must leave the client ready, or the next round would fail for being busy and not
    // for its own reason.
    EXPECT_EQ(T.C.State(), pop3Ready);
  }
  // Busy: a second Auth while the first runs.
  T.C.SetPassWord(kPassword);
  T.A.SetMechanism("LOGIN");
  // USER is under way when Auth is called. Its completion must still arrive afterwards, which
  // shows that the refused Auth did not disturb it.
  T.C.User();
  EXPECT_THROW(T.A.Auth(), Pop3Exception);
  ASSERT_TRUE(T.R.WaitDone());
  T.C.Pass();
  ASSERT_TRUE(T.R.WaitDone());
  ASSERT_EQ(T.C.ProtocolState(), pop3Transaction);
  // Logged in already: as USER is, AUTH is refused with a text of its own.
  T.R.Log.clear();
  EXPECT_THROW(T.A.Auth(), Pop3Exception);
  EXPECT_EQ(T.C.ErrorMessage(), "-ERR AUTH command invalid now");
  EXPECT_TRUE(T.R.Has("Display:-ERR AUTH command invalid now"));
  // Gives a line sent by mistake time to reach the server, so that the exact list below would show
  // it.
  test::PumpFor(50);
  EXPECT_EQ(T.S.Commands(), (std::vector<std::string>{"USER joe", "PASS " + kPassword}));
}

TEST(Pop3Auth, BlockingFormOnTheSyncClient) {
  AuthSession<TSyncPop3Cli> T;
  // Two attempts on one connection: the first pair of replies refuses the login, the second
  // accepts it.
  T.S.Send("+OK ready\r\n").On("+ \r\n").On("-ERR [AUTH] Authentication failed.\r\n");
  T.S.On("+ \r\n").On("+OK Logged in.\r\n").UntilClientCloses();
  T.S.Start();
  Aim(T.C, T.S);
  ASSERT_TRUE(T.C.ConnectSync());
  T.C.SetUserName(kUser);
  T.C.SetPassWord("wrong");
  T.A.SetMechanism("PLAIN");
  EXPECT_FALSE(T.A.AuthSync());
  EXPECT_EQ(T.C.ErrorMessage(), "-ERR [AUTH] Authentication failed.");
  EXPECT_EQ(T.A.ResponseCode(), "AUTH");
  T.C.SetPassWord(kPassword);
  // Connecting and the first attempt may have counted already, so the difference is what matters.
  const size_t Before = T.R.Done;
  EXPECT_TRUE(T.A.AuthSync()) << T.C.ErrorMessage();
  // OnRequestDone fired before the blocking call returned.
  EXPECT_EQ(T.R.Done, int(Before) + 1);
  EXPECT_EQ(T.C.ProtocolState(), pop3Transaction);
  // Swallowed like the client's own: a refusal is false.
  EXPECT_FALSE(T.A.AuthSync());
  EXPECT_EQ(T.C.ErrorMessage(), "-ERR AUTH command invalid now");

  // Any client has the blocking form; one that is not connected refuses,
  // and the refusal is false, not an exception.
  TPop3Cli Async(nullptr);
  TPop3Auth Other(Async);
  EXPECT_FALSE(Other.AuthSync());
}

// The blocking form on clients that have no blocking requests of their own:
// the wait is the one every client can use, and the part on the pipelined
// client reads the server's SASL line from the pipeline part's CAPA.
TEST(Pop3Auth, BlockingFormOnAnyClient) {
  {
    AuthSession<TPop3Cli> T;
    T.S.Send("+OK ready\r\n").On("+ \r\n").On("+OK Logged in.\r\n").UntilClientCloses();
    ConnectFor(T, "PLAIN");
    const int Before = T.R.Done;
    EXPECT_TRUE(T.A.AuthSync()) << T.C.ErrorMessage();
    EXPECT_EQ(T.R.Done, Before + 1) << "OnRequestDone fired before the blocking call returned";
    EXPECT_EQ(T.C.ProtocolState(), pop3Transaction);
    EXPECT_EQ(T.S.Commands(), (std::vector<std::string>{"AUTH PLAIN", Plain()}));
  }
  {
    AuthSession<TPipelinedPop3Cli> T;
    // The first reply is the multi-line answer to CAPA, ended by the line with a single dot. The
    // second refuses the AUTH line.
    T.S.Send("+OK ready\r\n").On("+OK\r\nSASL PLAIN\r\n.\r\n").On("-ERR [AUTH] no.\r\n").UntilClientCloses();
    ConnectFor(T, "PLAIN");
    // AUTH must not start before CAPA has ended: the SASL line it brings is what puts the message
    // on the AUTH line below.
    ASSERT_TRUE(Pop3Synchronize(T.C, [&] { T.C.Capa(); }));
    EXPECT_FALSE(T.A.AuthSync());
    EXPECT_EQ(T.A.ResponseCode(), "AUTH");
    EXPECT_EQ(T.C.ErrorMessage(), "-ERR [AUTH] no.");
    EXPECT_EQ(T.S.Commands(), (std::vector<std::string>{"CAPA", "AUTH PLAIN " + Plain()}));
  }
}

TEST(Pop3Auth, PipelinedClientsCapabilitiesDecideTheInitialResponse) {
  AuthSession<TPipelinedPop3Cli> T;
  T.S.Send("+OK ready\r\n").On("+OK\r\nSASL PLAIN SCRAM-SHA-256\r\nPIPELINING\r\n.\r\n").On("+OK\r\n");
  T.S.UntilClientCloses();
  ConnectFor(T, "PLAIN");
  // Before CAPA has been answered the part must not claim a SASL line.
  EXPECT_FALSE(T.A.ServerListsSasl());
  T.C.Capa();
  ASSERT_TRUE(T.R.WaitDone());
  EXPECT_TRUE(T.A.ServerListsSasl());
  EXPECT_EQ(T.A.ServerMechanisms(), (std::vector<std::string>{"PLAIN", "SCRAM-SHA-256"}));
  // The lookup ignores case, as the server's list has the name in capitals.
  EXPECT_TRUE(T.A.ServerOffers("scram-sha-256"));
  EXPECT_FALSE(T.A.ServerOffers("LOGIN"));
  ASSERT_EQ(T.Run(), 0);
  EXPECT_EQ(T.S.Commands().back(), "AUTH PLAIN " + Plain());
  // Capabilities given by hand win.
  T.A.SetServerCapabilities({"USER"});
  EXPECT_FALSE(T.A.ServerListsSasl());
}

TEST(Pop3Auth, ConnectionClosedInTheMiddle) {
  AuthSession<TPop3Cli> T;
  // The server takes the user name and then closes without a reply, so the exchange is cut off
  // while the client waits for the next prompt.
  T.S.Send("+OK ready\r\n").On("+ VXNlcm5hbWU6\r\n").Expect().Close();
  ConnectFor(T, "LOGIN");
  // The same error word as for any request whose connection closes under it.
  ASSERT_EQ(T.Run(), 10004);
  EXPECT_FALSE(T.A.RequestPending());
  EXPECT_EQ(T.C.ProtocolState(), pop3Disconnected);
  EXPECT_TRUE(T.R.Has("SessionClosed:0"));
}

// The client is built by hand, because in AuthSession the part lives as long as the client and
// could not be destroyed first.
TEST(Pop3Auth, PartDestroyedInTheMiddleAbortsTheConnection) {
  ScriptedServer S;
  S.Send("+OK ready\r\n").On("+ VXNlcm5hbWU6\r\n").UntilClientCloses();
  S.Start();
  TPop3Cli C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  {
    TPop3Auth A(C);
    A.SetMechanism("LOGIN");
    C.SetUserName(kUser);
    A.Auth();
    // Both lines, "AUTH LOGIN" and the user name, have arrived and the server stays silent. The
    // exchange is therefore surely open when the part goes out of scope.
    ASSERT_TRUE(test::PumpUntil([&] { return S.Commands().size() >= 2; }));
    EXPECT_TRUE(A.RequestPending());
  }
  // No one could answer the server: the connection is gone, the request
  // ended, and the client works on.
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 10004);
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_TRUE(test::PumpUntil([&] { return S.ClientClosed(); }));
}

TEST(Pop3Auth, ClientDestroyedFirstLeavesThePartIdle) {
  // Held by pointer so that the client can be destroyed while the part lives on.
  auto C = std::make_unique<TPop3Cli>(nullptr);
  TPop3Auth A(*C);
  EXPECT_EQ(A.Client(), C.get());
  C.reset();
  EXPECT_EQ(A.Client(), nullptr);
  EXPECT_FALSE(A.RequestPending());
  A.SetMechanism("PLAIN");
  EXPECT_THROW(A.Auth(), Pop3Exception);
  // Must simply return. There is no result to check, and touching the destroyed client here would
  // be the failure.
  A.Cancel();
}

// Pending is a matter of the part and not of the client: both parts share one connection, yet just
// the one that started the exchange reports it. The -ERR for the first part leaves the connection
// usable for the second.
TEST(Pop3Auth, TwoPartsOnOneClientKeepTheirRequestsApart) {
  AuthSession<TPop3Cli> T;
  T.S.Send("+OK ready\r\n").On("-ERR no\r\n").On("+ \r\n").On("+OK\r\n").UntilClientCloses();
  T.StartAndConnect();
  TPop3Auth Second(T.C);
  T.C.SetUserName(kUser);
  T.C.SetPassWord(kPassword);
  T.A.SetMechanism("LOGIN");
  Second.SetMechanism("PLAIN");
  ASSERT_EQ(T.Run(), 500);
  Second.Auth();
  EXPECT_TRUE(Second.RequestPending());
  EXPECT_FALSE(T.A.RequestPending());
  ASSERT_TRUE(T.R.WaitDone());
  EXPECT_EQ(T.R.LastError, 0);
}

}  // namespace

namespace {

// A mechanism of the application's own: one message, the user name.
class TEchoName : public TSaslMechanism {
 public:
  // Copies the user name, so the mechanism does not depend on how long the credentials object
  // lives.
  explicit TEchoName(const TSaslCredentials& C) : FUser(C.UserName) {}
  const char* Name() const override { return "X-ECHO"; }
  // False makes the part send a bare AUTH line and wait for the server's challenge.
  bool ClientFirst() const override { return false; }
  // Works on decoded text on both sides, as the part does the base64. The challenge "hi" gives
  // "hi:joe", and the client's line is the encoding of that. Returning true means that there is an
  // answer to send.
  bool Respond(const std::string& Challenge, std::string& Response) override {
    Response = Challenge + ":" + FUser;
    return true;
  }

 private:
  std::string FUser;
};

TEST(Pop3Auth, MechanismsOfTheApplicationsOwn) {
  AuthSession<TPop3Cli> T;
  T.S.Send("+OK ready\r\n").On("+ " + B64("hi") + "\r\n").On("+OK\r\n").UntilClientCloses();
  T.StartAndConnect();
  T.C.SetUserName(kUser);
  // Refused are an empty name, lower case, a blank, a line break and 21 characters; SASL names
  // have at most 20. With the line break, "QUIT" would go out as a command of its own.
  for (const char* Bad : {"", "x-echo", "X ECHO", "X\r\nQUIT", "ABCDEFGHIJKLMNOPQRSTU"})
    EXPECT_THROW(T.A.AddMechanism(Bad, [](const TSaslCredentials& C) { return std::make_unique<TEchoName>(C); }),
                 std::invalid_argument)
        << Bad;
  T.A.AddMechanism("X-ECHO", [](const TSaslCredentials& C) { return std::make_unique<TEchoName>(C); });
  // Registering demands capitals, but choosing a mechanism ignores case. The AUTH line carries the
  // registered spelling.
  T.A.SetMechanism("x-echo");
  ASSERT_EQ(T.Run(), 0) << T.C.ErrorMessage();
  EXPECT_EQ(T.S.Commands(), (std::vector<std::string>{"AUTH X-ECHO", B64("hi:joe")}));
}

}  // namespace
