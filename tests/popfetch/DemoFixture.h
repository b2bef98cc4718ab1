// The ground of the tests that run popfetch against popdemo: a folder of the
// test's own with a served copy of the sample Maildir, a password file, the
// places popfetch keeps its state and delivers to, the popdemo server, and
// popfetch's command line and environment for the demo account.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace popfetch::test {

class DemoFixture : public ::testing::Test {
 protected:
  // Each suite has a password of its own, so that a test that looks for it
  // in the output finds only its own.
  explicit DemoFixture(std::string Password) : password(std::move(Password)) {}

  const std::string password;
  TempDir dir;
  std::filesystem::path served;
  std::string pwFile, state, maildir;
  std::unique_ptr<DemoServerProcess> server;
  std::vector<std::string> source;  // the served messages, as MaildirMessages gives them

  void SetUp() override {
    served = dir.path / "served";
    std::filesystem::copy(SAMPLE_MAILDIR, served, std::filesystem::copy_options::recursive);
    pwFile = dir / "pw";
    Spit(pwFile, password + "\n");
    ::chmod(pwFile.c_str(), 0600);
    state = dir / "state.uidl";
    maildir = dir / "Maildir";
    source = MaildirMessages(served);
  }

  // popdemo on the served copy; Extra: flags of its own.
  void Serve(std::vector<std::string> Extra = {}) {
    server = std::make_unique<DemoServerProcess>(POPDEMO_BIN, served, pwFile, std::move(Extra));
    ASSERT_GT(server->Port(), 0) << "popdemo did not start";
  }

  // HOME and the XDG folders inside the test's folder: no run reads or
  // writes the user's own files.
  virtual std::map<std::string, std::string> Env() const {
    return {
        {"HOME", dir.path.string()}, {"XDG_STATE_HOME", dir / "xdg-state"}, {"XDG_CONFIG_HOME", dir / "xdg-config"}};
  }

  // popfetch for the demo account at Host:Port with the password file, then
  // More; the fixture's state file unless More names one.
  std::vector<std::string> Args(const std::string& Host, const std::string& Port,
                                const std::vector<std::string>& More) const {
    std::vector<std::string> a = {POPFETCH_BIN, "--host",          Host,   "--port",       Port, "--user",
                                  "demo",       "--password-file", pwFile, "--no-progress"};
    if (std::find(More.begin(), More.end(), "--state") == More.end()) a.insert(a.end(), {"--state", state});
    a.insert(a.end(), More.begin(), More.end());
    return a;
  }

  // The same against the fixture's server on 127.0.0.1.
  std::vector<std::string> Args(const std::vector<std::string>& More) const {
    return Args("127.0.0.1", std::to_string(server->Port()), More);
  }

  size_t ServedCount() const { return MaildirMessages(served).size(); }
};

}  // namespace popfetch::test
