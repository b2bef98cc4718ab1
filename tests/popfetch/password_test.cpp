/*
 * Runs ObtainSecret against each kind of source used here: a file, an environment variable, a
 * command's output, and none at all. The Obtain helper builds the source and collects warnings, so
 * a test states only kind and value. A good result is read with Reveal(), a bad one must throw
 * PasswordError.
 */
#include "Password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "TempDir.h"

using namespace popfetch;
using popfetch::test::TempDir;

namespace {

// With a null warnings pointer the callback drops what it is told.
Secret Obtain(SecretSource::Kind kind, const std::string& value, std::vector<std::string>* warnings = nullptr) {
  return ObtainSecret(SecretSource{kind, value, "test"}, "Password: ", [warnings](const std::string& w) {
    if (warnings) warnings->push_back(w);
  });
}

}  // namespace

TEST(Password, FileGivesItsFirstLine) {
  TempDir d;
  // The line ending "\r\n" is cut off, but the blank before it belongs to the password and must
  // survive.
  popfetch::test::Spit(d / "pw", "s3cret with blanks \r\nsecond line\n");
  ::chmod((d / "pw").c_str(), 0600);
  std::vector<std::string> warnings;
  EXPECT_EQ(Obtain(SecretSource::File, d / "pw", &warnings).Reveal(), "s3cret with blanks ");
  EXPECT_TRUE(warnings.empty());
  ::chmod((d / "pw").c_str(), 0644);
  // The vector is not cleared between the calls, so a size of 1 means that only the 0644 mode drew
  // a warning.
  Obtain(SecretSource::File, d / "pw", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("chmod 600"), std::string::npos);
  // The warning names the file, never the password.
  EXPECT_EQ(warnings[0].find("s3cret"), std::string::npos);

  // A lone line break makes the first line empty, which is refused like a missing file.
  popfetch::test::Spit(d / "empty", "\n");
  EXPECT_THROW(Obtain(SecretSource::File, d / "empty"), PasswordError);
  EXPECT_THROW(Obtain(SecretSource::File, d / "missing"), PasswordError);
  EXPECT_THROW(Obtain(SecretSource::File, d.path.string()), PasswordError) << "a folder is not a password file";
}

TEST(Password, EnvironmentIsReadOnceAndRemoved) {
  ::setenv("POPFETCH_TEST_PW", "from-env", 1);
  EXPECT_EQ(Obtain(SecretSource::Env, "POPFETCH_TEST_PW").Reveal(), "from-env");
  EXPECT_EQ(std::getenv("POPFETCH_TEST_PW"), nullptr) << "delivery commands must not inherit it";
  // The variable is already gone, so this value can only come from what the first call kept.
  EXPECT_EQ(Obtain(SecretSource::Env, "POPFETCH_TEST_PW").Reveal(), "from-env") << "a second account still gets it";
  EXPECT_THROW(Obtain(SecretSource::Env, "POPFETCH_TEST_UNSET_VARIABLE"), PasswordError);
}

TEST(Password, CommandOutputAndFailures) {
  // The shell sees a backslash and n, which its printf turns into a line break; only the text
  // before it counts.
  EXPECT_EQ(Obtain(SecretSource::Command, "printf 'from-command\\nrest\\n'").Reveal(), "from-command");
  try {
    Obtain(SecretSource::Command, "echo leaked; exit 3");
    ADD_FAILURE() << "a failing command gave a password";
  } catch (const PasswordError& e) {
    EXPECT_NE(std::string(e.what()).find("status 3"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("leaked"), std::string::npos) << "its output is not shown";
  }
  // The command succeeds but prints nothing, and that is an error as well.
  EXPECT_THROW(Obtain(SecretSource::Command, "true"), PasswordError);
  EXPECT_THROW(Obtain(SecretSource::Command, "printf 'a\\rb'"), PasswordError) << "a CR would end the command line";
}

TEST(Password, NoSourceAndNoTerminalIsAnError) {
  // O_NOCTTY keeps this probe from acquiring a controlling terminal itself.
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    ::close(tty);
    GTEST_SKIP() << "this run has a terminal; the prompt would wait for it";
  }
  EXPECT_THROW(Obtain(SecretSource::None, ""), PasswordError);
}
