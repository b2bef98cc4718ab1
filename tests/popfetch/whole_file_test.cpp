/*
 * Puts a large file, an empty file and a folder in a temporary directory and reads them, along
 * with paths that do not exist, at two levels. The first test calls ReadWholeFile directly and
 * pins status, errno and text for each outcome. The second goes through LoadConfig and
 * UidlState::Open and pins the exception code and wording that each gives its user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "Config.h"
#include "TempDir.h"
#include "UidlState.h"
#include "WholeFile.h"

using namespace popfetch;

TEST(WholeFile, EveryOutcome) {
  test::TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0700);
  const std::string big(200000, 'x');  // several reads
  test::Spit(dir / "big", big);
  test::Spit(dir / "empty", "");
  struct Case {
    const char* name;
    // Inclusive: the 200000 bytes of "big" pass with a limit of 200000 and fail with 199999,
    // leaving the text empty.
    size_t limit;
    // Decides how "folder" fails: kNotRegular with error 0 when true, a read failing with EISDIR
    // when false.
    bool regularOnly;
    WholeFile::Status status;
    int error;
    std::string text;
  } cases[] = {
      {"big", std::string::npos, false, WholeFile::kRead, 0, big},
      {"big", big.size(), true, WholeFile::kRead, 0, big},
      {"big", big.size() - 1, true, WholeFile::kTooLarge, 0, ""},
      {"empty", 0, true, WholeFile::kRead, 0, ""},
      {"missing", std::string::npos, false, WholeFile::kOpenFailed, ENOENT, ""},
      {"folder", std::string::npos, true, WholeFile::kNotRegular, 0, ""},
      {"folder", std::string::npos, false, WholeFile::kReadFailed, EISDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit) + (c.regularOnly ? " regular" : ""));
    const WholeFile f = ReadWholeFile(dir / c.name, c.limit, c.regularOnly);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.error, c.error);
    EXPECT_EQ(f.text, c.text);
  }
}

// The callers word each outcome their own way; a missing state file is an
// empty record, a missing configuration file an error.
TEST(WholeFile, CallersWordTheFailures) {
  test::TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0700);
  // 1048577 bytes, one more than 1 MiB.
  test::Spit(dir / "huge.conf", std::string((1u << 20) + 1, '#'));
  auto configError = [](const std::string& path) {
    try {
      LoadConfig(path);
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.code, kExitConfig);
      return std::string(e.what());
    }
    // Reached only when nothing was thrown, so the comparison fails with readable text.
    return std::string("<loaded>");
  };
  EXPECT_EQ(configError(dir / "missing.conf"),
            "cannot read the configuration file " + (dir / "missing.conf") + ": No such file or directory");
  EXPECT_EQ(configError(dir / "folder"), (dir / "folder") + " is not a regular file");
  EXPECT_EQ(configError(dir / "huge.conf"), (dir / "huge.conf") + ": larger than 1 MiB; not a configuration file?");

  UidlState fresh;
  fresh.Open(dir / "new.state", true);
  EXPECT_EQ(fresh.Size(), 0u);
  UidlState onFolder;
  try {
    onFolder.Open(dir / "folder", true);
    ADD_FAILURE() << "a folder opened as a state file";
  } catch (const StateError& e) {
    EXPECT_EQ(e.code, kExitDelivery);
    // rfind from position 0 matches only a prefix, so the reason after the colon stays open.
    EXPECT_EQ(std::string(e.what()).rfind("cannot read the state file " + (dir / "folder") + ": ", 0), 0u) << e.what();
  }
}
