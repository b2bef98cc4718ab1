// Line cutting: replies split anywhere, several lines in one read, the
// buffer's edge, lines longer than the buffer and the limit, 0 bytes,
// dot-unstuffing and a server that goes away in the middle of a body.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// The greeting arrives in two pieces cut at every position, CR LF included:
// the second piece is held back until the client has read the first.
TEST(Pop3Receive, GreetingSplitAtEveryPositionIsReassembled) {
  const std::string Greeting = "+OK hi <a@b>\r\n";
  for (size_t Cut = 1; Cut < Greeting.size(); ++Cut) {
    SCOPED_TRACE("cut at " + std::to_string(Cut));
    ScriptedServer S;
    S.Send(Greeting.substr(0, Cut)).Gate().Send(Greeting.substr(Cut)).UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    Aim(C, S);
    C.Connect();
    ASSERT_TRUE(WaitRead(C, int32_t(Cut)));
    EXPECT_EQ(R.Done, 0);
    EXPECT_TRUE(R.Only("Response:").empty());
    S.Release();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, 0);
    EXPECT_EQ(R.Only("Response:"), (std::vector<std::string>{"Response:+OK hi <a@b>"}));
    EXPECT_EQ(C.ApopStamp(), "<a@b>");
    EXPECT_EQ(C.RxCount(), 0);
  }
}

// A body whose lines all come in one read, and one that comes a byte at a
// time, give the same events in the same order.
TEST(Pop3Receive, SeveralLinesInOneReadAndOneByteAtATime) {
  const std::string Body = "+OK\r\nfirst\r\n\r\nthird line\r\n.\r\n";
  for (bool ByteWise : {false, true}) {
    SCOPED_TRACE(ByteWise ? "byte at a time" : "one read");
    ScriptedServer S;
    LoginScript(S).Expect();
    if (ByteWise) {
      for (char Ch : Body) S.Send(std::string(1, Ch)).Gate();
    } else {
      S.Send(Body);
    }
    S.UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    const int32_t Before = C.CtrlSocket()->ReadCount();
    const size_t LogStart = R.Log.size();
    const int DoneBefore = R.Done;
    C.SetMsgNum(4);
    C.Retr();
    if (ByteWise) {
      for (size_t I = 1; I <= Body.size(); ++I) {
        ASSERT_TRUE(WaitRead(C, Before + int32_t(I)));
        S.Release();
      }
    }
    ASSERT_TRUE(R.WaitCount(DoneBefore + 1));
    EXPECT_EQ(R.LastError, 0);
    const std::vector<std::string> Expected = {"State:pop3WaitingResponse",
                                               "Display:> RETR 4",
                                               "Response:+OK",
                                               "Display:< +OK",
                                               "MessageBegin",
                                               "Response:first",
                                               "MessageLine:first",
                                               "Response:",
                                               "MessageLine:",
                                               "Response:third line",
                                               "MessageLine:third line",
                                               "Response:.",
                                               "MessageEnd:.",
                                               "State:pop3Ready",
                                               "RequestDone:pop3Retr:0"};
    EXPECT_EQ(std::vector<std::string>(R.Log.begin() + long(LogStart), R.Log.end()), Expected);
  }
}

// 4093 characters and CR LF fill the buffer to 4095 bytes exactly.
TEST(Pop3Receive, LineThatFillsTheBufferExactly) {
  const std::string Line = "+" + std::string(4092, 'x');
  ScriptedServer S;
  S.Send(Line + "\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  C.Connect();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
  EXPECT_EQ(C.LastResponse(), Line);
  EXPECT_EQ(C.ProtocolState(), pop3WaitingUser);
}

std::string Pattern(size_t Len, char Seed) {
  std::string S(Len, ' ');
  for (size_t I = 0; I < Len; ++I) S[I] = char('a' + (I * 7 + size_t(Seed)) % 26);
  return S;
}

// Lines of 10 KB, 100 KB and 2 MB (the last one with its CR at the very end
// of a buffer-full) come through whole and unchanged, with no limit and with
// a limit they fit.
TEST(Pop3Receive, LinesLongerThanTheBufferAreDeliveredWhole) {
  const std::vector<std::string> Lines = {Pattern(10 * 1024, 1), "short", Pattern(100 * 1024, 2),
                                          Pattern(2 * 1024 * 1024, 3), Pattern(4094, 4) + "\r" + Pattern(10, 5)};
  for (int32_t Limit : {0, 4 * 1024 * 1024}) {
    SCOPED_TRACE("limit " + std::to_string(Limit));
    std::string Body = "+OK\r\n";
    for (const auto& L : Lines) Body += L + "\r\n";
    Body += ".\r\n";
    ScriptedServer S;
    LoginScript(S).Expect().Send(Body).On("+OK\r\n").UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    C.SetLineLimit(Limit);
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    C.Retr();
    ASSERT_TRUE(R.WaitDone(20000));
    EXPECT_EQ(R.LastError, 0);
    ASSERT_EQ(R.Lines.size(), Lines.size());
    for (size_t I = 0; I < Lines.size(); ++I) EXPECT_TRUE(R.Lines[I] == Lines[I]) << "line " << I;
    // The connection is still in step: the next command works.
    C.Noop();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, 0);
  }
}

// Past the limit the request fails with a clear text and the connection is
// dropped; nothing of the line is handed on. A line exactly at the limit
// still passes, and so does one that never ends once it is over the limit.
TEST(Pop3Receive, LinePastTheLimitFailsTheRequestAndDropsTheConnection) {
  struct Case {
    const char* Name;
    int32_t Limit;
    size_t Len;
    bool Terminated;
    bool Passes;
  };
  const Case Cases[] = {
      {"at the limit, short", 100, 100, true, true},
      {"one past the limit, short", 100, 101, true, false},
      {"at the limit, long", 20000, 20000, true, true},
      {"past the limit, long", 20000, 20001, true, false},
      {"default limit, 2 MB line", 1024 * 1024, 2 * 1024 * 1024, true, false},
      {"default limit, no line end ever", 1024 * 1024, 3 * 1024 * 1024, false, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    std::string Body = "+OK\r\n" + Pattern(K.Len, 9);
    if (K.Terminated) Body += "\r\nafter\r\n.\r\n";
    ScriptedServer S;
    LoginScript(S).Expect().Send(Body).UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    if (K.Limit != 1024 * 1024) C.SetLineLimit(K.Limit);
    EXPECT_EQ(C.LineLimit(), K.Limit);
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    C.Retr();
    ASSERT_TRUE(R.WaitDone(20000));
    if (K.Passes) {
      EXPECT_EQ(R.LastError, 0);
      ASSERT_EQ(R.Lines.size(), 2u);
      EXPECT_EQ(R.Lines[0].size(), K.Len);
      continue;
    }
    EXPECT_EQ(R.LastRequest, pop3Retr);
    EXPECT_EQ(R.LastError, 500);
    EXPECT_EQ(C.Outcome(), 500);
    const std::string Text =
        "-ERR Line too long: more than " + std::to_string(K.Limit) + " bytes without a line end, connection closed";
    EXPECT_EQ(C.ErrorMessage(), Text);
    EXPECT_TRUE(R.Has("Display:" + Text));
    EXPECT_TRUE(R.Lines.empty());
    EXPECT_TRUE(R.Has("SessionClosed:0"));
    EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
    EXPECT_EQ(C.State(), pop3Ready);
    EXPECT_TRUE(test::PumpUntil([&] { return S.ClientClosed(); }));
  }
}

// With SplitLongLines, message lines past the limit come in pieces that
// join up to the line byte for byte: the dot-unstuffing and the end test see
// a line's start only, a CR at a piece's edge stays with its LF, and memory
// stays near the limit. Short lines, the status line and the connection are
// untouched, so the next command still works.
TEST(Pop3Receive, SplitLongLinesHandsLongMessageLinesOnInPieces) {
  constexpr int32_t Limit = 1000;
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;  // as stored; the server stuffs them
  };
  const Case Cases[] = {
      {"short lines pass whole", {"a", "", "b"}},
      {"just past the limit", {Pattern(Limit + 1, 1)}},
      {"ten megabytes", {Pattern(10 << 20, 2), "after"}},
      {"dot at the start, stuffed", {"." + Pattern(5000, 3)}},
      {"a lone dot at the end of a long line", {Pattern(5000, 4) + ".", "."}},
      {"a dot line right after a long one", {Pattern(3000, 5), ".", ".."}},
      {"CR inside and at a piece's edge", {Pattern(4094, 6) + "\r" + Pattern(4094, 7) + "\r", "x\ry"}},
      {"zero bytes in a long line", {std::string(6000, '\0')}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    std::string Body = "+OK\r\n";
    for (const auto& L : K.Lines) Body += (L.rfind('.', 0) == 0 ? "." : "") + L + "\r\n";
    Body += ".\r\n";
    ScriptedServer S;
    LoginScript(S).Expect().Send(Body).On("+OK\r\n").UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    C.SetLineLimit(Limit);
    C.SetSplitLongLines(true);
    std::vector<std::string> Joined(1);
    size_t Pieces = 0, Largest = 0;
    C.OnMessageLine = [&](TObject*) {
      Joined.back() += C.LastResponse();
      Largest = std::max(Largest, C.LastResponse().size());
      if (C.LineContinues()) ++Pieces;
      else Joined.emplace_back();
    };
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    C.Retr();
    ASSERT_TRUE(R.WaitDone(20000));
    EXPECT_EQ(R.LastError, 0);
    Joined.pop_back();
    ASSERT_EQ(Joined.size(), K.Lines.size());
    for (size_t I = 0; I < K.Lines.size(); ++I) EXPECT_TRUE(Joined[I] == K.Lines[I]) << "line " << I;
    EXPECT_LE(Largest, size_t(Limit) + 4096);
    // A line that ends within the buffer's reach may still come whole.
    if (K.Lines[0].size() > size_t(Limit) + 4096) {
      EXPECT_GT(Pieces, 0u);
    }
    C.Noop();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, 0) << "still in step";
  }
}

// Splitting is for message text only: a status line or a listing line past
// the limit still fails the request and drops the connection.
TEST(Pop3Receive, SplitLongLinesKeepsTheLimitForOtherReplies) {
  struct Case {
    const char* Name;
    std::string Reply;
    std::function<void(TCustomPop3Cli&)> Start;
  };
  const Case Cases[] = {
      {"RETR status line", "+OK " + Pattern(3000, 1) + "\r\nx\r\n.\r\n", [](TCustomPop3Cli& C) { C.Retr(); }},
      {"UIDL line", "+OK\r\n1 " + Pattern(3000, 2) + "\r\n.\r\n",
       [](TCustomPop3Cli& C) {
         C.SetMsgNum(0);
         C.Uidl();
       }},
      {"LIST line", "+OK\r\n1 " + Pattern(3000, 3) + "\r\n.\r\n",
       [](TCustomPop3Cli& C) {
         C.SetMsgNum(0);
         C.List();
       }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    ScriptedServer S;
    LoginScript(S).Expect().Send(K.Reply).UntilClientCloses();
    S.Start();
    ProbeClient C(nullptr);
    Recorder R(C);
    C.SetLineLimit(1000);
    C.SetSplitLongLines(true);
    Aim(C, S);
    ASSERT_TRUE(LogIn(C, R));
    EXPECT_FALSE(C.LineLimitExceeded());
    K.Start(C);
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, 500);
    EXPECT_TRUE(C.LineLimitExceeded());
    EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
    EXPECT_TRUE(R.Lines.empty());
  }
}

// A 0 byte is data like any other, in a reply line and in a body line.
TEST(Pop3Receive, ZeroBytesPassUnchanged) {
  const std::string Greeting = std::string("+OK a\0b <c\0d>", 13);
  const std::string BodyLine = std::string("x\0\0y", 4);
  ScriptedServer S;
  S.Send(Greeting + "\r\n").On("+OK\r\n").On("+OK\r\n").Expect();
  S.Send("+OK\r\n" + BodyLine + "\r\n" + std::string("\0", 1) + "\r\n.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  EXPECT_EQ(C.ApopStamp(), std::string("<c\0d>", 5));
  C.Retr();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 0);
  ASSERT_EQ(R.Lines.size(), 2u);
  EXPECT_EQ(R.Lines[0], BodyLine);
  EXPECT_EQ(R.Lines[1], std::string("\0", 1));
}

// Only CR LF ends a line; '..' loses one dot, '.x' keeps its dot, '.' ends.
TEST(Pop3Receive, DotUnstuffingAndLoneLineEndCharacters) {
  ScriptedServer S;
  LoginScript(S).Expect();
  S.Send("+OK\r\n..\r\n..x\r\n.x\r\n...\r\na\rb\nc\r\n\n\r\n.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.Retr();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.Lines, (std::vector<std::string>{".", ".x", ".x", "..", "a\rb\nc", "\n"}));
  EXPECT_EQ(C.LastResponse(), "");
  // OnResponse saw the lines as they came.
  EXPECT_TRUE(R.Has("Response:..x"));
}

// The server goes away in the middle of a body: the request ends with the
// close's error word, the recorded result stays, and no line is made up of
// the unfinished rest.
TEST(Pop3Receive, ServerClosesMidBody) {
  ScriptedServer S;
  LoginScript(S).Expect().Send("+OK\r\nwhole line\r\nhalf a li").Close();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.Retr();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastRequest, pop3Retr);
  EXPECT_EQ(R.LastError, 10004);
  EXPECT_EQ(C.Outcome(), 0);
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"whole line"}));
  EXPECT_FALSE(R.Has("MessageEnd:."));
  EXPECT_EQ(C.ProtocolState(), pop3Disconnected);
  const auto Closed = std::find(R.Log.begin(), R.Log.end(), "SessionClosed:0");
  const auto Done = std::find(R.Log.begin(), R.Log.end(), "RequestDone:pop3Retr:10004");
  EXPECT_LT(Closed, Done);
}

// A body line handled after the session was lost ends the request with the
// client's own text.
TEST(Pop3Receive, BodyLineAfterTheSessionWasLost) {
  ScriptedServer S;
  LoginScript(S).Expect().Send("+OK\r\n").Gate().Send("line\r\n.\r\n").UntilClientCloses();
  S.Start();
  ProbeClient C(nullptr);
  Recorder R(C);
  Aim(C, S);
  ASSERT_TRUE(LogIn(C, R));
  C.Retr();
  ASSERT_TRUE(test::PumpUntil([&] { return R.Has("MessageBegin"); }));
  C.ForgetSession();
  S.Release();
  ASSERT_TRUE(R.WaitDone());
  EXPECT_EQ(R.LastError, 500);
  EXPECT_EQ(C.ErrorMessage(), "-ERR Disconneced unexpectedly");
  EXPECT_TRUE(R.Has("Display:-ERR Disconneced unexpectedly"));
  EXPECT_TRUE(R.Lines.empty());
}

}  // namespace
