// popfetch's logins against the real servers of the test namespace: every
// mechanism Dovecot offers, byte-exact fetches after each, auth = auto's
// choice in the clear on loopback and over STLS, wrong passwords and
// expired tokens, and the APOP stamp GNU mailutils pop3d puts in every
// greeting, which auto follows with USER/PASS once for a user who has no
// APOP secret there. Skipped without the peers.
#include <fstream>

#include "E2eSupport.h"
#include "Pop3Peer.h"
#include "Pop3Sasl.h"

using namespace popfetch::test;
namespace bt = brelvik::test;
namespace fs = std::filesystem;

namespace {

// Neither the secret nor its base64 (at any alignment) in what popfetch printed.
::testing::AssertionResult NothingShows(const RunResult& r, const std::string& Secret) {
  std::vector<std::string> forms{Secret};
  for (size_t skew = 0; skew < 3; ++skew) {
    const std::string enc = brelvik::SaslBase64Encode(std::string(skew, 'x') + Secret);
    forms.push_back(enc.substr(4, enc.size() - 8));
  }
  for (const std::string& f : forms)
    if (r.out.find(f) != std::string::npos || r.err.find(f) != std::string::npos)
      return ::testing::AssertionFailure() << "a secret shows:\n" << r.err;
  return ::testing::AssertionSuccess();
}

class AuthPeer : public ::testing::Test {
 protected:
  TempDir dir;
  std::string state, maildir;

  void SetUp() override {
    REQUIRE_POP3_PEER();
    if (bt::Env("BRELVIK_OAUTH_TOKEN").empty()) GTEST_SKIP() << "the Dovecot peer has no OAuth 2.0 set-up";
    state = dir / "state.uidl";
    maildir = dir / "Maildir";
  }

  // A file holding Secret, for --password-file or a command to print.
  std::string SecretFile(const std::string& Secret) {
    const std::string f = dir / "secret";
    Spit(f, Secret + "\n");
    ::chmod(f.c_str(), 0600);
    return f;
  }

  RunResult Fetch(const std::string& User, const std::string& Secret, std::vector<std::string> More,
                  const std::string& Port = bt::Env("BRELVIK_POP3_PORT")) {
    std::vector<std::string> a = {POPFETCH_BIN,
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  Port,
                                  "--user",
                                  User,
                                  "-v",
                                  "--state",
                                  state,
                                  "--maildir",
                                  maildir,
                                  "--no-progress",
                                  "--password-command",
                                  "cat " + SecretFile(Secret)};
    a.insert(a.end(), More.begin(), More.end());
    return RunProgram(a, {{"HOME", dir.path.string()}});
  }
};

TEST_F(AuthPeer, EveryMechanismLogsInAndFetchesByteExact) {
  const std::vector<std::string> seed = MaildirMessages(bt::Env("BRELVIK_POP3_SEED"));
  ASSERT_FALSE(seed.empty());
  struct Case {
    const char* auth;
    const char* shown;  // what -v says of the login
    bool token;
  } cases[] = {
      {"user", "> USER ", false},
      {"apop", "> APOP ", false},
      {"plain", "> AUTH PLAIN ********", false},
      {"login", "> AUTH LOGIN", false},
      {"cram-md5", "> AUTH CRAM-MD5", false},
      {"scram-sha-1", "> AUTH SCRAM-SHA-1 ********", false},
      {"scram-sha-256", "> AUTH SCRAM-SHA-256 ********", false},
      {"auto", "> AUTH SCRAM-SHA-256 ********", false},
      // The token after the server's "+", never on the AUTH line.
      {"xoauth2", "> AUTH XOAUTH2\n", true},
      {"oauthbearer", "> AUTH OAUTHBEARER\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    fs::remove_all(maildir);
    fs::remove(state);
    // The token is valid for the seed account, which a fetch without
    // --delete leaves as it is; the password mechanisms use a box of their own.
    std::string user = bt::Env("BRELVIK_POP3_USER");
    if (!c.token) {
      user = bt::BoxName(std::string("-") + c.auth);
      bt::FillBoxFromSeed(user);
    }
    const std::string secret = c.token ? bt::Env("BRELVIK_OAUTH_TOKEN") : bt::Env("BRELVIK_POP3_PASSWORD");
    RunResult r = Fetch(user, secret, {"--auth", c.auth});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(MaildirMessages(maildir), seed);
    EXPECT_TRUE(NothingShows(r, secret));
  }
}

TEST_F(AuthPeer, RefusedSecretsHaveTheirOwnMessages) {
  const std::string box = bt::BoxName();
  bt::FillBoxFromSeed(box);
  struct Case {
    const char* auth;
    std::string user, secret;
    std::string expected;
  } cases[] = {
      {"scram-sha-256", box, "wrong-password", "login as " + box + " refused (AUTH SCRAM-SHA-256)"},
      {"cram-md5", box, "wrong-password", "refused (AUTH CRAM-MD5)"},
      {"auto", box, "wrong-password", "refused (AUTH SCRAM-SHA-256)"},
      {"xoauth2", bt::Env("BRELVIK_POP3_USER"), bt::Env("BRELVIK_OAUTH_EXPIRED_TOKEN"),
       "refused the OAuth 2.0 access token"},
      {"oauthbearer", bt::Env("BRELVIK_POP3_USER"), bt::Env("BRELVIK_OAUTH_EXPIRED_TOKEN"),
       "refused the OAuth 2.0 access token"},
      // A password is no token.
      {"xoauth2", bt::Env("BRELVIK_POP3_USER"), bt::Env("BRELVIK_POP3_PASSWORD"), "refused the OAuth 2.0 access token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " " + c.expected);
    RunResult r = Fetch(c.user, c.secret, {"--auth", c.auth});
    EXPECT_EQ(r.status, 77) << Describe(r);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_TRUE(NothingShows(r, c.secret));
    EXPECT_TRUE(MaildirMessages(maildir).empty());
  }
}

TEST_F(AuthPeer, AutoOverStlsTakesScram) {
  if (bt::Env("BRELVIK_POP3_STLS_PORT").empty()) GTEST_SKIP() << "no Dovecot with TLS";
  const std::string box = bt::BoxName();
  bt::FillBoxFromSeed(box);
  RunResult r = Fetch(box, bt::Env("BRELVIK_POP3_PASSWORD"), {"--starttls", "--ca-file", bt::Env("BRELVIK_TLS_CA")},
                      bt::Env("BRELVIK_POP3_STLS_PORT"));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find("starting TLS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("> AUTH SCRAM-SHA-256 ********"), std::string::npos) << r.err;
}

// mailutils pop3d: every greeting has an APOP stamp, but only users in its
// APOP database have an APOP secret.
class MailutilsApop : public ::testing::Test {
 protected:
  TempDir dir;
  std::string box, login;

  void SetUp() override {
    if (bt::Env("BRELVIK_MAILUTILS_PORT").empty())
      GTEST_SKIP() << "no mailutils pop3d peer (BRELVIK_MAILUTILS_PORT unset): run scripts/test.sh as root";
    box = bt::BoxName();
    login = box + "@" + bt::Env("BRELVIK_MAILUTILS_DOMAIN");
    const uid_t uid = uid_t(std::stoul(bt::Env("BRELVIK_MAILUTILS_UID")));
    const gid_t gid = gid_t(std::stoul(bt::Env("BRELVIK_MAILUTILS_GID")));
    const fs::path home = fs::path(bt::Env("BRELVIK_MAILUTILS_HOMES")) / box;
    fs::remove_all(home);
    fs::create_directories(home);
    fs::copy(bt::Env("BRELVIK_MAILUTILS_SEED"), home / "INBOX", fs::copy_options::recursive);
    ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
    for (auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::chown(e.path().c_str(), uid, gid), 0);
    const std::string line = box + ":" + bt::Env("BRELVIK_MAILUTILS_PASSWORD_HASH") + ":" + std::to_string(uid) + ":" +
                             std::to_string(gid) + "::" + home.string() + ":/usr/sbin/nologin\n";
    const std::string accounts = bt::Env("BRELVIK_MAILUTILS_ACCOUNTS");
    if (Slurp(accounts).find("\n" + line) == std::string::npos) {
      std::ofstream f(accounts, std::ios::app | std::ios::binary);  // one write: parallel cases do not interleave
      f.write(line.data(), std::streamsize(line.size()));
    }
    Spit(dir / "pw", bt::Env("BRELVIK_MAILUTILS_PASSWORD") + "\n");
    ::chmod((dir / "pw").c_str(), 0600);
  }

  RunResult Fetch(std::vector<std::string> More) {
    std::vector<std::string> a = {
        POPFETCH_BIN, "--host",  "127.0.0.1",   "--port",        bt::Env("BRELVIK_MAILUTILS_PORT"),
        "--user",     login,     "-v",          "--no-progress", "--password-file",
        dir / "pw",   "--state", dir / "state", "--maildir",     dir / "Maildir"};
    a.insert(a.end(), More.begin(), More.end());
    return RunProgram(a, {{"HOME", dir.path.string()}});
  }
};

TEST_F(MailutilsApop, AutoFallsBackToUserPassOnce) {
  RunResult r = Fetch({});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find("> APOP "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("APOP was refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("auth = auto tries USER/PASS once"), std::string::npos) << r.err;
  EXPECT_EQ(MaildirMessages(dir / "Maildir").size(), MaildirMessages(bt::Env("BRELVIK_MAILUTILS_SEED")).size());
  // Chosen by the user, APOP is the only try.
  RunResult a = Fetch({"--auth", "apop"});
  EXPECT_EQ(a.status, 77) << Describe(a);
  EXPECT_EQ(a.err.find("> USER "), std::string::npos) << a.err;
}

}  // namespace
