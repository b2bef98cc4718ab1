// Records what a POP3 client reports (completions, echo, message text,
// listings, closes) and runs one asynchronous request at a time, pumping the
// thread's messages until its OnRequestDone (bounded).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Pop3Prot.h"
#include "TestPump.h"

namespace brelvik::test {

struct Pop3Done {
  TPop3Request kind;
  uint16_t error;
};

class Pop3Recorder {
 public:
  explicit Pop3Recorder(TCustomPop3Cli& c) : cli(c) {
    cli.OnRequestDone = [this](TObject*, TPop3Request k, uint16_t e) { done.push_back({k, e}); };
    cli.OnDisplay = [this](TObject*, const std::string& m) { display.push_back(m); };
    cli.OnSessionClosed = [this](TObject*, uint16_t) { ++closes; };
    cli.OnMessageBegin = [this](TObject*) {
      ++messageBegins;
      message.clear();
    };
    // The line events read the (dot-unstuffed) line from LastResponse.
    cli.OnMessageLine = [this](TObject*) { message += cli.LastResponse() + "\n"; };
    cli.OnMessageEnd = [this](TObject*) { ++messageEnds; };
    cli.OnListLine = [this](TObject*) { list.emplace_back(cli.MsgNum(), cli.MsgSize()); };
    cli.OnUidlLine = [this](TObject*) { uidl.emplace_back(cli.MsgNum(), cli.MsgUidl()); };
  }

  // Starts a request and pumps until it completes. Returns its error word,
  // or -1 when no completion came in time (the test then fails).
  int Run(const std::function<void()>& start, int timeoutMs = 30000) {
    size_t before = done.size();
    list.clear();
    uidl.clear();
    start();
    if (!PumpUntil([&] { return done.size() > before; }, timeoutMs)) {
      ADD_FAILURE() << "no OnRequestDone within " << timeoutMs << " ms; LastResponse: " << cli.LastResponse();
      return -1;
    }
    EXPECT_EQ(done.size(), before + 1) << "one request, one completion";
    return done.back().error;
  }

  // A whole login with USER and PASS.
  ::testing::AssertionResult Login(const std::string& user, const std::string& password) {
    cli.SetHost("127.0.0.1");
    cli.SetPort(Env("BRELVIK_POP3_PORT"));
    cli.SetUserName(user);
    cli.SetPassWord(password);
    if (int e = Run([&] { cli.Connect(); }); e != 0)
      return ::testing::AssertionFailure() << "Connect: " << e << " " << cli.LastResponse();
    if (int e = Run([&] { cli.User(); }); e != 0)
      return ::testing::AssertionFailure() << "User: " << e << " " << cli.LastResponse();
    if (int e = Run([&] { cli.Pass(); }); e != 0)
      return ::testing::AssertionFailure() << "Pass: " << e << " " << cli.LastResponse();
    return ::testing::AssertionSuccess();
  }

  // Retrieves message n; returns the text as received (lines joined by LF).
  std::string Retrieve(int n, int* error = nullptr) {
    cli.SetMsgNum(n);
    message.clear();
    int e = Run([&] { cli.Retr(); }, 60000);
    if (error) *error = e;
    else EXPECT_EQ(e, 0) << "RETR " << n << ": " << cli.LastResponse();
    return message;
  }

  // Nothing the client showed or reported carries the password.
  ::testing::AssertionResult PasswordNeverShown(const std::string& password) const {
    for (auto& d : display)
      if (d.find(password) != std::string::npos) return ::testing::AssertionFailure() << "OnDisplay showed: " << d;
    if (cli.ErrorMessage().find(password) != std::string::npos)
      return ::testing::AssertionFailure() << "ErrorMessage holds the password";
    return ::testing::AssertionSuccess();
  }

  TCustomPop3Cli& cli;
  std::vector<Pop3Done> done;
  std::vector<std::string> display;
  int closes = 0;
  int messageBegins = 0;
  int messageEnds = 0;
  std::string message;
  std::vector<std::pair<int32_t, int32_t>> list;
  std::vector<std::pair<int32_t, std::string>> uidl;
};

}  // namespace brelvik::test
