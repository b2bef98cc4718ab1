// The commands against the scripted server: the exact lines sent, the
// parsers of STAT, LIST, UIDL and LAST, the APOP digest, refused command-line
// text, the password mask and the published properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// A logged-in client and a server that answers each further command with
// the next reply of the test.
struct LoggedIn {
  ScriptedServer S;
  ProbeClient C{nullptr};
  Recorder R{C};

  explicit LoggedIn(const std::vector<std::string>& Replies, const std::string& Greeting = "+OK ready <1.2@x>") {
    LoginScript(S, Greeting);
    for (const auto& Reply : Replies) S.On(Reply);
    S.UntilClientCloses();
    S.Start();
    Aim(C, S);
  }
  // Runs one request and waits for its completion; the error word.
  int Run(const std::function<void()>& Start) {
    Start();
    if (!R.WaitDone()) return -1;
    return R.LastError;
  }
  std::string LastCommand() const {
    const auto Cmds = S.Commands();
    return Cmds.empty() ? "" : Cmds.back();
  }
  // The commands read so far (the server reads them a little later).
  bool WaitCommands(size_t N) {
    return test::PumpUntil([&] { return S.Commands().size() >= N; });
  }
};

TEST(Pop3Commands, StatListLastAndUidlParsers) {
  LoggedIn L({"+OK 2 320\r\n", "+OK 2\r\n", "+OK 4294967297 7\r\n", "+OK 3 120\r\n",
              "+OK\r\n1 100\r\n2 200\r\n12 3456\r\n.\r\n", "+OK 5\r\n", "+OK 6 77\r\n", "+OK\r\n", "+OK 7 abc!~xyz\r\n",
              "+OK\r\n1 uid-one\r\n2 tab\tend\r\n3 hi\x7fgh\r\n.\r\n"});
  ASSERT_TRUE(LogIn(L.C, L.R));

  EXPECT_EQ(L.Run([&] { L.C.Stat(); }), 0);
  EXPECT_EQ(L.LastCommand(), "STAT");
  EXPECT_EQ(L.C.MsgCount(), 2);
  EXPECT_EQ(L.C.MsgSize(), 320);
  // One number only: both fields 0, still a success.
  EXPECT_EQ(L.Run([&] { L.C.Stat(); }), 0);
  EXPECT_EQ(L.C.MsgCount(), 0);
  EXPECT_EQ(L.C.MsgSize(), 0);
  // Digit runs accumulate in 32 bits and wrap.
  EXPECT_EQ(L.Run([&] { L.C.Stat(); }), 0);
  EXPECT_EQ(L.C.MsgCount(), 1);
  EXPECT_EQ(L.C.MsgSize(), 7);

  L.C.SetMsgNum(3);
  EXPECT_EQ(L.Run([&] { L.C.List(); }), 0);
  EXPECT_EQ(L.LastCommand(), "LIST 3");
  EXPECT_EQ(L.C.MsgNum(), 3);
  EXPECT_EQ(L.C.MsgSize(), 120);
  EXPECT_TRUE(L.R.Only("ListBegin").empty());

  L.C.SetMsgNum(0);
  EXPECT_EQ(L.Run([&] { L.C.List(); }), 0);
  EXPECT_EQ(L.LastCommand(), "LIST");
  EXPECT_EQ(L.R.Only("List"),
            (std::vector<std::string>{"ListBegin", "ListLine:1,100", "ListLine:2,200", "ListLine:12,3456", "ListEnd"}));
  EXPECT_EQ(L.C.MsgNum(), 12);

  EXPECT_EQ(L.Run([&] { L.C.Last(); }), 0);
  EXPECT_EQ(L.LastCommand(), "LAST");
  EXPECT_EQ(L.C.MsgNum(), 5);
  EXPECT_EQ(L.C.MsgSize(), 0);
  EXPECT_EQ(L.Run([&] { L.C.Last(); }), 0);
  EXPECT_EQ(L.C.MsgNum(), 6);
  EXPECT_EQ(L.C.MsgSize(), 77);
  EXPECT_EQ(L.Run([&] { L.C.Last(); }), 0);
  EXPECT_EQ(L.C.MsgNum(), 0);
  EXPECT_EQ(L.C.MsgSize(), 0);

  L.C.SetMsgNum(7);
  EXPECT_EQ(L.Run([&] { L.C.Uidl(); }), 0);
  EXPECT_EQ(L.LastCommand(), "UIDL 7");
  EXPECT_EQ(L.C.MsgNum(), 7);
  EXPECT_EQ(L.C.MsgUidl(), "abc!~xyz");

  L.C.SetMsgNum(0);
  EXPECT_EQ(L.Run([&] { L.C.Uidl(); }), 0);
  EXPECT_EQ(L.LastCommand(), "UIDL");
  // A tab or a character above code 126 ends the unique-id.
  EXPECT_EQ(L.R.Only("Uidl"), (std::vector<std::string>{"UidlBegin", "UidlLine:1,uid-one", "UidlLine:2,tab",
                                                        "UidlLine:3,hi", "UidlEnd"}));
}

TEST(Pop3Commands, LinesSentForEveryCommand) {
  LoggedIn L({"+OK\r\n.\r\n", "+OK\r\n.\r\n", "+OK\r\n.\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n.\r\n"});
  ASSERT_TRUE(LogIn(L.C, L.R, "  joe \t", " pw  "));
  L.C.SetMsgNum(0);
  EXPECT_EQ(L.Run([&] { L.C.Retr(); }), 0);
  L.C.SetMsgNum(2);
  L.C.SetMsgLines(0);
  EXPECT_EQ(L.Run([&] { L.C.Top(); }), 0);
  L.C.SetMsgNum(-3);
  L.C.SetMsgLines(5);
  EXPECT_EQ(L.Run([&] { L.C.Top(); }), 0);
  L.C.SetMsgNum(9);
  EXPECT_EQ(L.Run([&] { L.C.Dele(); }), 0);
  EXPECT_EQ(L.Run([&] { L.C.Noop(); }), 0);
  EXPECT_EQ(L.Run([&] { L.C.RSet(); }), 0);
  L.C.SetMsgNum(-1);
  EXPECT_EQ(L.Run([&] { L.C.List(); }), 0);
  EXPECT_EQ(L.S.Commands(), (std::vector<std::string>{"USER joe", "PASS pw", "RETR 0", "TOP 2 0", "TOP -3 5", "DELE 9",
                                                      "NOOP", "RSET", "LIST"}));
  // Every line went out with CR LF and nothing else.
  const std::string Raw = L.S.RawInput();
  EXPECT_EQ(Raw, "USER joe\r\nPASS pw\r\nRETR 0\r\nTOP 2 0\r\nTOP -3 5\r\nDELE 9\r\nNOOP\r\nRSET\r\nLIST\r\n");
}

TEST(Pop3Commands, ReplyVerdictLooksAtTheFirstCharacterOnly) {
  LoggedIn L({"+\r\n", "+anything\r\n", "OK\r\n", "\r\n", "-ERR no\r\n", "-ERR second\r\n"});
  ASSERT_TRUE(LogIn(L.C, L.R));
  EXPECT_EQ(L.Run([&] { L.C.Noop(); }), 0);
  EXPECT_EQ(L.Run([&] { L.C.Noop(); }), 0);
  EXPECT_EQ(L.C.ErrorMessage(), "");
  EXPECT_EQ(L.Run([&] { L.C.Noop(); }), 500);
  EXPECT_EQ(L.C.ReplyVerdict(), 500);
  EXPECT_EQ(L.C.ErrorMessage(), "OK");
  EXPECT_EQ(L.Run([&] { L.C.Noop(); }), 500);
  // A negative RETR: no body events, protocol state kept, the first error
  // text kept.
  EXPECT_EQ(L.Run([&] { L.C.Retr(); }), 500);
  EXPECT_TRUE(L.R.Only("MessageBegin").empty());
  EXPECT_EQ(L.C.ProtocolState(), pop3Transaction);
  EXPECT_EQ(L.C.ErrorMessage(), "OK");
  EXPECT_EQ(L.C.LastResponse(), "-ERR no");
  EXPECT_EQ(L.C.Outcome(), 500);
}

// RFC 1939's example: user mrose, timestamp <1896.697170952@dbc.mtview.ca.us>,
// secret "tanstaafl". The expected digest is that of coreutils md5sum over
// "<1896.697170952@dbc.mtview.ca.us>tanstaafl"; the value printed in the
// RFC's example (c4c9334b...) is not the MD5 of that text.
TEST(Pop3Commands, ApopDigestMatchesTheRfcExample) {
  ScriptedServer S;
  S.Send("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n").On("+OK maildrop has 1 message\r\n");
  S.UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.SetUserName("mrose");
  C.SetPassWord("tanstaafl");
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  C.APop();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3APop);
  EXPECT_EQ(R.LastError, 0);
  EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"APOP mrose a6f0dd348916c9ee9539661f94c75203"}));
}

// The password's blanks are part of the digest (unlike the PASS line). The
// digest is coreutils md5sum's of "<9.9@h> two words ", not the library's.
TEST(Pop3Commands, ApopDigestKeepsThePasswordsBlanks) {
  ScriptedServer S;
  S.Send("+OK <9.9@h>\r\n").On("+OK\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.SetUserName(" bob ");
  C.SetPassWord(" two words ");
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  C.APop();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"APOP bob 933544df46adcf369a1362383ebb9b6b"}));
}

TEST(Pop3Commands, GreetingTimestamp) {
  struct Case {
    const char* Greeting;
    const char* Stamp;
  };
  // A stamp from an earlier greeting is kept when the new one has none.
  const Case Cases[] = {{"+OK ready <17.42>", "<17.42>"},
                        {"+OK a > b < c", "<17.42>"},
                        {"+OK no stamp", "<17.42>"},
                        {"+OK <x> <y>", "<x>"},
                        {"+OK <<a>>", "<<a>"}};
  ProbeClient C(nullptr);
  Recorder R(C);
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Greeting);
    ScriptedServer S;
    S.Send(std::string(K.Greeting) + "\r\n").On("+OK\r\n").Close();
    S.Start();
    Aim(C, S);
    C.Connect();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(C.ApopStamp(), K.Stamp);
    C.Quit();
    ASSERT_TRUE(R.WaitDone());
    ASSERT_TRUE(test::PumpUntil([&] { return !C.SessionOpen(); }));
  }
}

// CR, LF or NUL in a text that would go into a command line is refused
// before anything is sent, and the text of the refusal never shows the value.
TEST(Pop3Commands, CommandLineTextWithLineBreaksOrNulIsRefused) {
  struct Case {
    const char* Name;
    std::string User;
    std::string Pass;
    std::function<void(TCustomPop3Cli&)> Call;
  };
  const std::string Nul("a\0b", 3);
  const std::vector<Case> Cases = {
      {"USER with CR LF", "joe\r\nDELE 1", "pw", [](TCustomPop3Cli& C) { C.User(); }},
      {"USER with LF", "joe\nx", "pw", [](TCustomPop3Cli& C) { C.User(); }},
      {"USER with NUL", Nul, "pw", [](TCustomPop3Cli& C) { C.User(); }},
      {"PASS with CR", "joe", "se\rcret", [](TCustomPop3Cli& C) { C.Pass(); }},
      {"PASS with NUL", "joe", Nul, [](TCustomPop3Cli& C) { C.Pass(); }},
      {"RPOP with LF", "joe", "se\ncret", [](TCustomPop3Cli& C) { C.RPop(); }},
      {"APOP with CR LF in the name", "joe\r\nQUIT", "pw", [](TCustomPop3Cli& C) { C.APop(); }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    ScriptedServer S;
    S.Send("+OK <1@h>\r\n").On("+OK\r\n").UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    Aim(C, S);
    C.Connect();
    ASSERT_TRUE(R.WaitDone());
    C.SetUserName(K.User);
    C.SetPassWord(K.Pass);
    try {
      K.Call(C);
      ADD_FAILURE() << "no exception";
    } catch (const Pop3Exception& E) {
      const std::string Text = E.Message();
      EXPECT_NE(Text.find("must not contain CR, LF or NUL"), std::string::npos) << Text;
      EXPECT_EQ(Text.find(K.Pass), std::string::npos);
      EXPECT_EQ(Text.find(K.User), std::string::npos);
    }
    EXPECT_EQ(C.State(), pop3Ready);
    // Nothing went out: the next command is the first line the server sees.
    C.SetUserName("ok");
    C.User();
    ASSERT_TRUE(R.WaitDone());
    ASSERT_TRUE(test::PumpUntil([&] { return !S.RawInput().empty(); }));
    EXPECT_EQ(S.RawInput(), "USER ok\r\n");
  }
}

// The password shows neither in the echo (a fixed mask, whatever its
// length), nor in any error text, nor in the text form.
TEST(Pop3Commands, PasswordIsNeverShown) {
  for (const std::string Secret : {"x", "a-much-longer-secret-password"}) {
    SCOPED_TRACE(Secret);
    ScriptedServer S;
    S.Send("+OK\r\n").On("+OK\r\n").On("-ERR [AUTH] Authentication failed.\r\n").On("-ERR no rpop\r\n");
    S.UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    Aim(C, S);
    C.SetUserName("joe");
    C.SetPassWord(Secret);
    C.Connect();
    ASSERT_TRUE(R.WaitDone());
    C.User();
    ASSERT_TRUE(R.WaitDone());
    C.Pass();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, 500);
    C.RPop();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_TRUE(R.Has("Display:> PASS ********"));
    EXPECT_TRUE(R.Has("Display:> RPOP ********"));
    for (const auto& E : R.Log) EXPECT_EQ(E.find(Secret), std::string::npos) << E;
    EXPECT_EQ(C.ErrorMessage().find(Secret), std::string::npos);
    EXPECT_EQ(C.LastResponse().find(Secret), std::string::npos);
    EXPECT_EQ(WriteComponentText(C).find(Secret), std::string::npos);
    ASSERT_TRUE(test::PumpUntil([&] { return S.Commands().size() == 3; }));
    EXPECT_EQ(S.Commands()[1], "PASS " + Secret);
  }
}

TEST(Pop3Published, DefaultsPropertiesAndTextForm) {
  TPop3Cli C(nullptr);
  EXPECT_STREQ(C.ClassName(), "TPop3Cli");
  EXPECT_EQ(C.Port(), "pop3");
  EXPECT_EQ(C.Host(), "");
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  EXPECT_EQ(C.State(), pop3Ready);
  EXPECT_EQ(C.LineLimit(), 1024 * 1024);
  EXPECT_EQ(C.MsgNum(), 0);
  EXPECT_EQ(C.Tag(), 0);
  ASSERT_NE(C.CtrlSocket(), nullptr);

  std::vector<std::string> Names;
  for (const TPropInfo* P : C.ClassInfo().PublishedProperties()) Names.push_back(P->Name);
  const std::vector<std::string> Expected = {"Name",
                                             "Tag",
                                             "Host",
                                             "Port",
                                             "UserName",
                                             "PassWord",
                                             "ErrorMessage",
                                             "LastResponse",
                                             "ProtocolState",
                                             "MsgCount",
                                             "MsgSize",
                                             "MsgLines",
                                             "MsgNum",
                                             "MsgUidl",
                                             "OnDisplay",
                                             "OnMessageBegin",
                                             "OnMessageEnd",
                                             "OnMessageLine",
                                             "OnListBegin",
                                             "OnListEnd",
                                             "OnListLine",
                                             "OnUidlBegin",
                                             "OnUidlEnd",
                                             "OnUidlLine",
                                             "OnStateChange",
                                             "OnRequestDone",
                                             "OnResponse",
                                             "OnSessionConnected",
                                             "OnSessionClosed",
                                             "State",
                                             "LineLimit"};
  EXPECT_EQ(Names, Expected);
  const TPropInfo* State = C.ClassInfo().FindProperty("State");
  ASSERT_NE(State, nullptr);
  EXPECT_TRUE(State->ReadOnly);
  EXPECT_EQ(State->Get(C), "pop3Ready");
  // The client's own tag stands in for the component's.
  EXPECT_EQ(C.ClassInfo().FindProperty("Tag")->TypeName, "Integer");

  C.SetName("Pop1");
  C.SetHost("mail.test");
  C.SetUserName("joe");
  C.SetPassWord("hidden");
  C.SetMsgLines(4);
  C.SetTag(9);
  C.SetLineLimit(5000);
  const std::string Text = WriteComponentText(C);
  EXPECT_EQ(Text.find("PassWord"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("hidden"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Host = 'mail.test'"), std::string::npos) << Text;

  TPop3Cli Back(nullptr);
  ReadComponentText(Text, Back);
  EXPECT_EQ(Back.Host(), "mail.test");
  EXPECT_EQ(Back.UserName(), "joe");
  EXPECT_EQ(Back.MsgLines(), 4);
  EXPECT_EQ(Back.Tag(), 9);
  EXPECT_EQ(Back.LineLimit(), 5000);
  EXPECT_EQ(Back.PassWord(), "");
  // A stored password is still read.
  ReadComponentText("object Pop1: TPop3Cli\n  PassWord = 'given'\nend\n", Back);
  EXPECT_EQ(Back.PassWord(), "given");
  // A read-only property cannot be set from a text.
  EXPECT_THROW(ReadComponentText("object Pop1: TPop3Cli\n  State = pop3Abort\nend\n", Back), EReadError);

  std::unique_ptr<TComponent> Made(TPop3Cli::StaticClassInfo().Create(nullptr));
  EXPECT_STREQ(Made->ClassName(), "TPop3Cli");
}

}  // namespace
