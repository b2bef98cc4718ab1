// A whole session against the scripted server: the order of every event,
// completion only through the message queue, and the kind read at delivery.
#include <gtest/gtest.h>

#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

TEST(Pop3Session, EventOrderOfAWholeSession) {
  ScriptedServer S;
  // Send speaks without waiting for the client, while each On first takes one command and then
  // answers it, so the five On steps pair with USER, PASS, STAT, RETR and QUIT in that order.
  S.Send("+OK ready <17.42@host>\r\n")
      .On("+OK user\r\n")
      .On("+OK logged in\r\n")
      .On("+OK 2 320\r\n")
      .On("+OK 120 octets\r\nline one\r\n..dotted\r\n.\r\n")
      .On("+OK bye\r\n")
      .Close();
  S.Start();

  ProbeClient C(nullptr);
  // Attached before Connect, because the expected log starts with the state changes that Connect
  // itself causes.
  Recorder R(C);
  Aim(C, S);
  C.SetUserName("joe");
  C.SetPassWord("secret");

  C.Connect();
  // Never before the starting method has returned.
  EXPECT_EQ(R.Done, 0);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(C.ProtocolState(), pop3WaitingUser);
  EXPECT_EQ(C.ApopStamp(), "<17.42@host>");

  C.User();
  // The count still stands at 1 from the connect: User has returned, but its completion is
  // delivered only when WaitDone dispatches messages.
  EXPECT_EQ(R.Done, 1);
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(C.ProtocolState(), pop3WaitingPass);
  C.Pass();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(C.ProtocolState(), pop3Transaction);
  C.Stat();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(C.MsgCount(), 2);
  EXPECT_EQ(C.MsgSize(), 320);
  C.SetMsgNum(1);
  C.Retr();
  ASSERT_TRUE(R.WaitDone());
  // The log shows "." as the last line received, yet LastResponse is empty once the RETR has
  // completed.
  EXPECT_EQ(C.LastResponse(), "");
  C.Quit();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  // The close arrives apart from QUIT's completion, so it needs its own wait; without it the log
  // could be one entry short when its size is checked.
  ASSERT_TRUE(test::PumpUntil([&] { return R.Has("SessionClosed:0"); }));

  // Response entries hold the raw line and MessageLine entries the unstuffed one, so "..dotted"
  // turns into ".dotted". The list stops at QUIT's ready state because the two entries after it
  // may come in either order.
  const std::vector<std::string> Expected = {
      "State:pop3DnsLookup",
      "State:pop3Connecting",
      "State:pop3WaitingBanner",
      "Response:+OK ready <17.42@host>",
      "Display:< +OK ready <17.42@host>",
      "State:pop3Connected",
      "SessionConnected:0",
      "State:pop3Ready",
      "RequestDone:pop3Connect:0",
      "State:pop3WaitingResponse",
      "Display:> USER joe",
      "Response:+OK user",
      "Display:< +OK user",
      "State:pop3Ready",
      "RequestDone:pop3User:0",
      "State:pop3WaitingResponse",
      "Display:> PASS ********",
      "Response:+OK logged in",
      "Display:< +OK logged in",
      "State:pop3Ready",
      "RequestDone:pop3Pass:0",
      "State:pop3WaitingResponse",
      "Display:> STAT",
      "Response:+OK 2 320",
      "Display:< +OK 2 320",
      "State:pop3Ready",
      "RequestDone:pop3Stat:0",
      "State:pop3WaitingResponse",
      "Display:> RETR 1",
      "Response:+OK 120 octets",
      "Display:< +OK 120 octets",
      "MessageBegin",
      "Response:line one",
      "MessageLine:line one",
      "Response:..dotted",
      "MessageLine:.dotted",
      "Response:.",
      "MessageEnd:.",
      "State:pop3Ready",
      "RequestDone:pop3Retr:0",
      "State:pop3WaitingResponse",
      "Display:> QUIT",
      "Response:+OK bye",
      "Display:< +OK bye",
      "State:pop3Ready",
  };
  // The server's close after QUIT races the posted completion.
  ASSERT_EQ(R.Log.size(), Expected.size() + 2);
  // The size check above keeps this iterator range valid; only the part with a fixed order is
  // compared.
  EXPECT_EQ(std::vector<std::string>(R.Log.begin(), R.Log.begin() + long(Expected.size())), Expected);
  EXPECT_TRUE(R.Has("RequestDone:pop3Quit:0"));
  // The server receives the real password, although the Display entry masks it.
  EXPECT_EQ(S.Commands(), (std::vector<std::string>{"USER joe", "PASS secret", "STAT", "RETR 1", "QUIT"}));
  EXPECT_EQ(S.Failure(), "");
}

}  // namespace
