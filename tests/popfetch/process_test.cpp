// Delivery commands under a time limit: a command that does not read, one
// that ignores SIGTERM, and one that leaves a child behind are all ended,
// the whole process group with them; a command in time is left alone.
#include "Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "TempDir.h"

using namespace popfetch;
using popfetch::test::Slurp;
using popfetch::test::TempDir;

namespace {

// Gone, or ended and only waiting to be reaped by whoever took it over.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

bool EndsWithin(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10 && !Ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Ended(pid);
}

// A message of Size bytes in pieces of 64 KiB.
std::function<bool(std::string&)> Message(size_t Size) {
  auto left = std::make_shared<size_t>(Size);
  return [left](std::string& chunk) {
    if (*left == 0) return false;
    const size_t n = std::min<size_t>(*left, 65536);
    chunk.assign(n, 'm');
    *left -= n;
    return true;
  };
}

}  // namespace

TEST(DeliveryCommand, EndedWithItsGroupWhenItsTimeIsUp) {
  TempDir d;
  struct Case {
    const char* name;
    std::string command;
    size_t size;  // of the message on its standard input
  } cases[] = {
      {"reads nothing, its input fills up", "sleep 300 & echo $! > '" + (d / "child") + "'; wait", 4u << 20},
      {"read everything, then hangs", "cat >/dev/null; sleep 300 & echo $! > '" + (d / "child") + "'; wait", 1000},
      {"ignores SIGTERM", "trap '' TERM; sleep 300 & echo $! > '" + (d / "child") + "'; wait; wait", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(d / "child");
    ProcessResult r = RunShellWithInput(c.command, Message(c.size), 1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.interrupted);
    EXPECT_NE(r.status, 0);
    const std::string child = Slurp(d / "child");
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(EndsWithin(pid_t(std::stol(child)), 5000)) << "the command's child is ended too";
  }
}

TEST(DeliveryCommand, RunsInAGroupOfItsOwnAndInTimeIsLeftAlone) {
  TempDir d;
  // Field 5 of /proc/self/stat: the process group.
  ProcessResult r = RunShellWithInput("cat > '" + (d / "in") + "'; cut -d' ' -f5 /proc/$$/stat > '" + (d / "pgid") +
                                          "'; echo $$ > '" + (d / "pid") + "'; exit 3",
                                      Message(300000), 60);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.status, 3) << "its own status";
  EXPECT_EQ(Slurp(d / "in"), std::string(300000, 'm'));
  const std::string pgid = Slurp(d / "pgid"), pid = Slurp(d / "pid");
  ASSERT_FALSE(pgid.empty());
  EXPECT_EQ(std::stol(pgid), std::stol(pid)) << "it leads a group of its own";
  EXPECT_NE(std::stol(pgid), long(::getpgrp()));
  // A command that stops reading early is no failure of ours.
  ProcessResult early = RunShellWithInput("head -c 10 >/dev/null", Message(4u << 20), 60);
  EXPECT_EQ(early.status, 0);
  EXPECT_FALSE(early.timedOut);
}
