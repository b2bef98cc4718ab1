/*
 * Feeds literal argument lists to ParseCommandLine and checks what comes back. Accepted lists are
 * judged by the returned fields and by the overrides map, where settings land as text under keys
 * such as "all" or "user". Refused lists sit in a table and must end in a UsageError whose message
 * contains a given fragment.
 */
#include "Options.h"

#include <gtest/gtest.h>

using namespace popfetch;

TEST(Options, ModesFlagsAndAccounts) {
  // "-qa" is a bundle: q sets quiet, a stores all=yes. "work" is an account, not a value of
  // --status, and "--" lets "-odd-name" pass as one too.
  CommandLine cl = ParseCommandLine({"-qa", "--config=/x/rc", "--status", "work", "--", "-odd-name"});
  EXPECT_TRUE(cl.quiet);
  EXPECT_EQ(cl.overrides.at("all").value, "yes");
  EXPECT_EQ(cl.configPath, "/x/rc");
  EXPECT_TRUE(cl.configGiven);
  EXPECT_EQ(cl.mode, Mode::Status);
  EXPECT_EQ(cl.accounts, (std::vector<std::string>{"work", "-odd-name"}));

  // If "-dak" were split into flags, its d would leave a "delete" override.
  CommandLine h = ParseCommandLine({"--headers", "3", "-v", "--user", "-dak"});
  EXPECT_EQ(h.mode, Mode::Headers);
  EXPECT_EQ(h.headerLines, 3);
  EXPECT_TRUE(h.verbose);
  EXPECT_EQ(h.overrides.at("user").value, "-dak") << "a value is never taken for bundled flags";
  EXPECT_FALSE(h.overrides.count("delete"));

  CommandLine d = ParseCommandLine({"-d", "-n", "--no-progress"});
  EXPECT_EQ(d.overrides.at("delete").value, "yes");
  EXPECT_TRUE(d.dryRun);
  EXPECT_EQ(d.progress, false);
}

TEST(Options, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--password", "x"}, "passwords are never taken from the command line"},
      {{"--password=x"}, "passwords are never taken from the command line"},
      {{"--proxy-password", "x"}, "--proxy-password-file"},
      {{"--keep", "--delete"}, "exclude each other"},
      {{"-q", "-v"}, "--quiet and --verbose"},
      {{"--status", "--list"}, "cannot be combined"},
      {{"--headers"}, "needs a value"},
      {{"--headers", "many"}, "number of body lines"},
      {{"--list", "--dry-run"}, "--dry-run goes with fetching"},
      {{"--host", "h", "work"}, "cannot be combined with account names"},
      {{"--maildir", "a", "--mbox", "b"}, "--maildir and --mbox exclude each other"},
      {{"--user", "a", "--user", "b"}, "given twice"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--all=yes"}, "takes no value"},
  };
  for (const Case& c : cases) {
    try {
      ParseCommandLine(c.args);
      // Reached only when parsing returns normally; the failure is recorded without stopping, so
      // later rows still run.
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}
