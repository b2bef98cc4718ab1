// No copy of the password that the client makes on its way to the server
// (trimmed, in the PASS or RPOP line, with its line end, in the APOP digest's
// input) goes back to the allocator unwiped, whether the server accepts the
// login or not. Its own executable, because it replaces the allocation
// functions (FreedBlockWatchScalars.cpp, FreedBlockWatchArrays.cpp) to look
// at every block the client's thread frees.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "FreedBlockWatch.h"
#include "Pop3TestSupport.h"

using namespace brelvik;
using namespace brelvik::pop3_test;

namespace {

// Long enough to live on the heap in a std::string; nothing else holds it.
const std::string kSecret = "  pop3-pw-7Qx!secret-marker-81  ";
const std::string kTrimmed = "pop3-pw-7Qx!secret-marker-81";

struct LoginCase {
  const char* name;
  std::string greeting;
  std::string reply;  // to the command that carries the secret
  void (TCustomPop3Cli::*command)();
  bool afterUser;  // USER goes first
};

void PrintTo(const LoginCase& K, std::ostream* Os) { *Os << K.name; }

class PasswordWipe : public ::testing::TestWithParam<LoginCase> {};

TEST_P(PasswordWipe, NoUnwipedCopyIsFreed) {
  const LoginCase& K = GetParam();
  ScriptedServer S;
  S.Send(K.greeting + "\r\n");
  if (K.afterUser) S.On("+OK\r\n");
  S.On(K.reply + "\r\n").UntilClientCloses();
  S.Start();
  int Hits = 0;
  {
    auto C = std::make_unique<ProbeClient>(nullptr);
    Recorder R(*C);
    Aim(*C, S);
    C->SetUserName("joe");
    C->SetPassWord(kSecret);
    test::FreedBlockWatch Watch(kTrimmed, std::this_thread::get_id());
    C->Connect();
    ASSERT_TRUE(R.WaitDone());
    if (K.afterUser) {
      C->User();
      ASSERT_TRUE(R.WaitDone());
    }
    ((*C).*K.command)();
    ASSERT_TRUE(R.WaitDone());
    EXPECT_EQ(R.LastError, K.reply[0] == '+' ? 0 : 500);
    test::PumpFor(20);
    // The property is the application's own copy: it wipes it itself.
    C->SetPassWord(std::string(kSecret.size(), '\0'));
    C->SetPassWord("");
    C->Abort();
    C.reset();
    Hits = Watch.Hits();
  }
  EXPECT_EQ(Hits, 0) << "freed memory still held the password";
  if (K.command != &TCustomPop3Cli::APop) {
    const auto Cmds = S.Commands();
    ASSERT_FALSE(Cmds.empty());
    EXPECT_EQ(Cmds.back().substr(5), kTrimmed) << "the server got the trimmed password";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logins, PasswordWipe,
    ::testing::Values(LoginCase{"PassAccepted", "+OK ready", "+OK", &TCustomPop3Cli::Pass, true},
                      LoginCase{"PassRefused", "+OK ready", "-ERR no", &TCustomPop3Cli::Pass, true},
                      LoginCase{"RPopAccepted", "+OK ready", "+OK", &TCustomPop3Cli::RPop, true},
                      LoginCase{"APopRefused", "+OK ready <1.2@x>", "-ERR no", &TCustomPop3Cli::APop, false}),
    [](const ::testing::TestParamInfo<LoginCase>& i) { return std::string(i.param.name); });

}  // namespace
