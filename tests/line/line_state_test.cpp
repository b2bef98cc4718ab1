// The line-mode state is made by its first use: a socket that only moves raw
// bytes, or whose line settings are only ever set to their defaults (as a
// component text does), carries none, and reads every setting as its default.

#include <gtest/gtest.h>

#include <string>

#include "line_support.h"

using namespace brelvik;
using brelvik::test::PeerConnection;
using brelvik::test::PumpUntil;

namespace {

void ExpectLineDefaults(test::ProbeSocket& S) {
  EXPECT_FALSE(S.LineMode());
  EXPECT_EQ(S.LineEnd(), "\r\n");
  EXPECT_FALSE(S.LineEcho());
  EXPECT_FALSE(S.LineEdit());
  EXPECT_EQ(S.LineLimit(), 1048576);
  EXPECT_EQ(S.HeldCount(), 0);
}

TEST(LineState, RawTrafficAndDefaultSettingsMakeNone) {
  PeerConnection C;
  test::ProbeSocket& S = *C.Sock;
  S.SetLineMode(false);
  S.SetLineEnd("\r\n");
  S.SetLineEcho(false);
  S.SetLineEdit(false);
  S.SetLineLimit(1048576);
  {
    test::ProbeSocket Written(nullptr);
    ReadComponentText(WriteComponentText(Written), S);
  }
  EXPECT_FALSE(S.HasLineState());
  ExpectLineDefaults(S);

  std::string Got;
  bool Closed = false;
  S.OnDataAvailable = [&](TObject*, uint16_t) { Got += S.ReceiveStr(); };
  S.OnSessionClosed = [&](TObject*, uint16_t) { Closed = true; };
  ASSERT_TRUE(C.Open());
  C.PeerSend("ab\r\ncd");
  ASSERT_TRUE(PumpUntil([&] { return Got == "ab\r\ncd"; })) << Got;
  C.ClosePeer();
  ASSERT_TRUE(PumpUntil([&] { return Closed; }));
  EXPECT_FALSE(S.HasLineState());
  ExpectLineDefaults(S);
}

TEST(LineState, FirstSettingKeepsTheOtherDefaults) {
  test::ProbeSocket S(nullptr);
  S.SetLineLimit(100);
  EXPECT_TRUE(S.HasLineState());
  EXPECT_EQ(S.LineLimit(), 100);
  EXPECT_FALSE(S.LineMode());
  EXPECT_EQ(S.LineEnd(), "\r\n");

  test::ProbeSocket T(nullptr);
  T.SetLineMode(true);
  EXPECT_TRUE(T.LineMode());
  EXPECT_EQ(T.LineEnd(), "\r\n");
  EXPECT_EQ(T.LineLimit(), 1048576);
}

}  // namespace
