#include "Delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "TempDir.h"

using namespace popfetch;
using popfetch::test::FilesIn;
using popfetch::test::Slurp;
using popfetch::test::Spit;
using popfetch::test::TempDir;

namespace {

// Feeds a text as POP3 would deliver it: line by line, without line ends.
void Feed(Delivery& d, const std::string& text) {
  d.Begin();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    d.Line(text.data() + pos, nl - pos);
    pos = nl + 1;
  }
}

const std::string kMessage =
    "Return-Path: <a.b+c@example.test>\nFrom: a@example.test\nSubject: hi\n\nFrom the start\n>From quoted\n"
    ">>From deeper\nFromage\n.\n\x01\xff bytes\n\n";

}  // namespace

TEST(Maildir, MessageAppearsWholeInNewWithLfLineEnds) {
  TempDir d;
  std::filesystem::create_directories(d.path / "deep/er");  // the Maildir is made, not the folders above it
  auto m = MakeMaildirDelivery(d / "deep/er/Maildir");
  m->Prepare();
  for (const char* sub : {"tmp", "new", "cur"})
    EXPECT_TRUE(std::filesystem::is_directory(d / ("deep/er/Maildir/" + std::string(sub))));
  Feed(*m, kMessage);
  EXPECT_EQ(FilesIn(d / "deep/er/Maildir/new").size(), 0u) << "nothing visible before the commit";
  EXPECT_EQ(FilesIn(d / "deep/er/Maildir/tmp").size(), 1u);
  m->Commit();
  auto files = FilesIn(d / "deep/er/Maildir/new");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Slurp(files[0]), kMessage);
  EXPECT_EQ(FilesIn(d / "deep/er/Maildir/tmp").size(), 0u);
}

TEST(Maildir, DiscardLeavesNothingAndNamesAreUnique) {
  TempDir d;
  auto m = MakeMaildirDelivery(d / "Maildir");
  m->Prepare();
  Feed(*m, "half a mess");
  m->Discard();
  EXPECT_EQ(FilesIn(d / "Maildir/tmp").size(), 0u);
  for (int i = 0; i < 200; ++i) {
    Feed(*m, "Subject: " + std::to_string(i) + "\n\nbody\n");
    m->Commit();
  }
  auto files = FilesIn(d / "Maildir/new");
  ASSERT_EQ(files.size(), 200u);
  std::set<std::string> bodies;
  for (auto& f : files) {
    std::string name = f.filename().string();
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(':'), std::string::npos) << "no info part in new/";
    bodies.insert(Slurp(f));
  }
  EXPECT_EQ(bodies.size(), 200u);
  // A second delivery object (another run) never collides either.
  auto again = MakeMaildirDelivery(d / "Maildir");
  again->Prepare();
  Feed(*again, "x\n");
  again->Commit();
  EXPECT_EQ(FilesIn(d / "Maildir/new").size(), 201u);
}

TEST(Maildir, TargetThatIsAFileIsRefused) {
  TempDir d;
  Spit(d / "file", "x");
  EXPECT_THROW(MakeMaildirDelivery(d / "file")->Prepare(), DeliveryError);
}

TEST(Mbox, FromLinesQuotedAndMessagesSeparated) {
  TempDir d;
  auto m = MakeMboxDelivery(d / "box");
  m->Prepare();
  Feed(*m, kMessage);
  m->Commit();
  Feed(*m, "Subject: second\n\nno newline at the end");
  m->Commit();
  std::string box = Slurp(d / "box");
  size_t first = box.find('\n');
  ASSERT_EQ(box.rfind("From a.b+c@example.test ", 0), 0u) << box.substr(0, first);
  std::string rest = box.substr(first + 1);
  const std::string quoted =
      "Return-Path: <a.b+c@example.test>\nFrom: a@example.test\nSubject: hi\n\n>From the start\n>>From quoted\n"
      ">>>From deeper\nFromage\n.\n\x01\xff bytes\n\n\n";
  ASSERT_EQ(rest.substr(0, quoted.size()), quoted);
  std::string second = rest.substr(quoted.size());
  ASSERT_EQ(second.rfind("From MAILER-DAEMON ", 0), 0u) << second;
  EXPECT_EQ(second.substr(second.find('\n') + 1), "Subject: second\n\nno newline at the end\n\n");
}

TEST(Mbox, AppendsAfterAFileWithoutItsEmptyLine) {
  TempDir d;
  Spit(d / "box", "From x Thu Jan  1 00:00:00 1970\nold message");
  auto m = MakeMboxDelivery(d / "box");
  m->Prepare();
  Feed(*m, "new\n");
  m->Commit();
  std::string box = Slurp(d / "box");
  EXPECT_EQ(box.rfind("From x Thu Jan  1 00:00:00 1970\nold message\n\nFrom MAILER-DAEMON ", 0), 0u) << box;
  EXPECT_EQ(box.substr(box.size() - 5), "new\n\n");
}

TEST(Mbox, WaitsForAnotherProgramsLock) {
  TempDir d;
  Spit(d / "box", "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open((d / "box").c_str(), O_RDWR);
    flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &fl);
    (void)!::write(ready[1], "x", 1);
    ::usleep(300 * 1000);
    // Another mailer appends a message of its own while holding the lock.
    (void)!::write(fd, "From other\nmine\n\n", 17);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto m = MakeMboxDelivery(d / "box");
  m->Prepare();
  Feed(*m, "ours\n");
  m->Commit();  // returns only once the other program has let go
  int st = 0;
  ::waitpid(child, &st, 0);
  std::string box = Slurp(d / "box");
  EXPECT_EQ(box.rfind("From other\nmine\n\nFrom MAILER-DAEMON ", 0), 0u) << box;
  EXPECT_EQ(box.substr(box.size() - 6), "ours\n\n");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(Mbox, EnvelopeSenders) {
  struct Case {
    const char* head;
    const char* sender;
  } cases[] = {
      {"Return-Path: <x@y.test>\n\n", "x@y.test"},
      {"return-path:   <x@y.test>  \nFrom: z\n\n", "x@y.test"},
      {"Return-Path: <>\n\n", "MAILER-DAEMON"},
      {"Return-Path: <a b;$(reboot)@y>\n\n", "a_b___reboot_@y"},
      {"From: a\n\nReturn-Path: <body@x>\n", "MAILER-DAEMON"},
      {"", "MAILER-DAEMON"},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvelopeSender(c.head), c.sender) << c.head;
}

TEST(Pipe, CommandGetsTheMessageAndItsStatusDecides) {
  TempDir d;
  auto p = MakePipeDelivery("cat > '" + (d / "out") + "'");
  p->Prepare();
  Feed(*p, kMessage);
  EXPECT_FALSE(std::filesystem::exists(d / "out")) << "the command runs only once the message is whole";
  p->Commit();
  EXPECT_EQ(Slurp(d / "out"), kMessage);

  auto failing = MakePipeDelivery("cat >/dev/null; exit 75");
  Feed(*failing, kMessage);
  try {
    failing->Commit();
    ADD_FAILURE() << "status 75 taken for a delivery";
  } catch (const DeliveryError& e) {
    EXPECT_NE(std::string(e.what()).find("status 75"), std::string::npos) << e.what();
  }
  // A command that reads nothing of a large message still ends the delivery.
  auto deaf = MakePipeDelivery("exit 1");
  deaf->Begin();
  std::string line(1000, 'x');
  for (int i = 0; i < 20000; ++i) deaf->Line(line.data(), line.size());
  EXPECT_THROW(deaf->Commit(), DeliveryError);
}
