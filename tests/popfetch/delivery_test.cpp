#include "Delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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
  // A final "\n" does not produce an extra empty line, so "x" and "x\n" arrive as the same single
  // Line call. An empty line inside the text is passed on with length 0, and an empty text gives
  // Begin alone.
  d.Begin();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    d.Line(text.data() + pos, nl - pos);
    pos = nl + 1;
  }
}

size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Made of lines that a delivery could damage: "From " with zero, one and two quote marks,
// "Fromage" that only looks similar, a lone dot, bytes outside printable ASCII, and an empty line
// at the very end.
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
  // Many commits in quick succession, so names built from the clock in seconds alone would clash.
  // Every body carries its number, and 200 distinct bodies at the end show that no message
  // replaced another.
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

// Files a killed run left in tmp/ go once they have lain there untouched for
// 36 hours; newer ones (a delivery still at work) and folders stay.
TEST(Maildir, StaleTemporariesAreRemovedAtTheStart) {
  TempDir d;
  for (const char* sub : {"tmp", "new", "cur"}) std::filesystem::create_directories(d.path / "Maildir" / sub);
  const std::string tmp = d / "Maildir/tmp";
  auto age = [](const std::string& path, int hours) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= hours * 3600;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  Spit(tmp + "/killed", "half a message");
  age(tmp + "/killed", 40);
  Spit(tmp + "/recent", "still being written");
  age(tmp + "/recent", 35);
  Spit(tmp + "/now", "just begun");
  std::filesystem::create_directory(tmp + "/folder");
  age(tmp + "/folder", 40);
  Spit(d / "Maildir/new/old-mail", "delivered long ago");
  age(d / "Maildir/new/old-mail", 400);
  auto m = MakeMaildirDelivery(d / "Maildir");
  m->Prepare();
  EXPECT_FALSE(std::filesystem::exists(tmp + "/killed"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/recent"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/now"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/folder"));
  EXPECT_TRUE(std::filesystem::exists(d / "Maildir/new/old-mail")) << "only tmp/ is cleaned";
}

// A long run of messages goes through the files the delivery makes ahead
// in batches: each message whole and private in new/, whether small or
// written in several pieces, none seen twice; a discarded one and the
// files still made ahead at the end leave nothing behind, and neither does
// a run killed in the middle of a message.
// Told how many messages come, a Maildir makes no more files ahead than
// those: an account with few messages among many side by side holds few
// descriptors.
TEST(Maildir, MakesFilesAheadOnlyForTheMessagesExpected) {
  auto openFiles = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
  };
  for (const size_t coming : {size_t(1), size_t(3), size_t(20)}) {
    SCOPED_TRACE(coming);
    TempDir d;
    const size_t before = openFiles();
    auto m = MakeMaildirDelivery(d / "Maildir");
    m->Prepare();
    m->Expect(coming);
    for (size_t i = 0; i < coming; ++i) {
      Feed(*m, "Subject: " + std::to_string(i) + "\n\nbody\n");
      m->Commit();
    }
    EXPECT_EQ(FilesIn(d / "Maildir/new").size(), coming);
    // Its two folders, and not one file more once every message is in.
    EXPECT_EQ(openFiles(), before + 2);
  }
}

TEST(Maildir, LongRunsStayWholeAndLeaveNothingBehind) {
  TempDir d;
  const std::string tmp = d / "Maildir/tmp", fresh = d / "Maildir/new";
  std::multiset<std::string> expected;
  {
    auto m = MakeMaildirDelivery(d / "Maildir");
    m->Prepare();
    for (int i = 0; i < 70; ++i) {
      std::string text = "Subject: " + std::to_string(i) + "\n\n";
      if (i % 9 == 4) text += std::string(700000, char('a' + i % 26)) + "\n";  // written in several pieces
      text += "end " + std::to_string(i) + "\n";
      Feed(*m, text);
      if (i % 7 == 3) {
        m->Discard();
      } else {
        m->Commit();
        expected.insert(text);
      }
      ASSERT_EQ(FilesIn(tmp).size(), 0u) << "after message " << i;
      ASSERT_EQ(FilesIn(fresh).size(), expected.size()) << "after message " << i;
    }
    Feed(*m, "Subject: never committed\n");
  }
  EXPECT_EQ(FilesIn(tmp).size(), 0u);
  std::multiset<std::string> stored;
  for (auto& f : FilesIn(fresh)) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    stored.insert(Slurp(f));
  }
  EXPECT_EQ(stored, expected);

  // Killed while writing its 40th message.
  const std::string killed = d / "Killed";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = MakeMaildirDelivery(killed);
    m->Prepare();
    for (int i = 0; i < 39; ++i) {
      Feed(*m, "Subject: " + std::to_string(i) + "\n");
      m->Commit();
    }
    Feed(*m, "Subject: half");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FilesIn(killed + "/new").size(), 39u);
  EXPECT_EQ(FilesIn(killed + "/tmp").size(), 0u);
}

// A line handed on in pieces is stored as one line, byte for byte, by every
// kind of delivery; in an mbox its start is quoted whatever the pieces' edges.
TEST(Delivery, LinesInPiecesAreStoredWhole) {
  TempDir d;
  const std::string longLine = std::string(300000, 'p') + "\x01\xff";
  auto feedPieces = [&](Delivery& del, const std::vector<std::string>& startPieces) {
    del.Begin();
    del.Line("Subject: pieces", 15);
    del.Line("", 0);
    for (const std::string& p : startPieces) del.LinePart(p.data(), p.size());
    for (size_t off = 0; off < longLine.size(); off += 70000)
      del.LinePart(longLine.data() + off, std::min<size_t>(70000, longLine.size() - off));
    del.Line("", 0);  // the line's end
    del.Line("after", 5);
    del.Commit();
  };
  const std::string want = "Subject: pieces\n\n>>From " + longLine + "\nafter\n";
  const std::vector<std::string> cut = {">", ">Fr", "om ", ""};

  auto maildir = MakeMaildirDelivery(d / "Maildir");
  maildir->Prepare();
  feedPieces(*maildir, cut);
  auto files = FilesIn(d / "Maildir/new");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(Slurp(files[0]) == want);

  auto pipe = MakePipeDelivery("cat > '" + (d / "piped") + "'");
  pipe->Prepare();
  feedPieces(*pipe, cut);
  EXPECT_TRUE(Slurp(d / "piped") == want);

  auto mbox = MakeMboxDelivery(d / "box");
  mbox->Prepare();
  feedPieces(*mbox, cut);
  feedPieces(*mbox, {">>", "Fro", "m", " "});
  const std::string box = Slurp(d / "box");
  EXPECT_EQ(Occurrences(box, "\n>>>From " + longLine + "\n"), 2u) << "one '>' more, once, for either cut";
  EXPECT_EQ(Occurrences(box, "\nFrom MAILER-DAEMON "), 1u);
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
  // The envelope line ends in a date that changes with every run, so only its start is compared
  // and the rest is cut off here.
  size_t first = box.find('\n');
  ASSERT_EQ(box.rfind("From a.b+c@example.test ", 0), 0u) << box.substr(0, first);
  std::string rest = box.substr(first + 1);
  // Each "From " line gains exactly one ">", whatever it had before, which makes the quoting
  // reversible; "Fromage" stays as it is. Of the newlines at the end, the last is the separator
  // and the one before it is the message's own empty line.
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
  // The old text stops in the middle of a line, so two newlines are needed before the new envelope
  // line: one to end that line and one for the empty line between messages.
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
  // A separate process is needed because fcntl locks belong to a process and never conflict within
  // one. The child leaves through _exit so that it does not run the parent's cleanup, such as
  // removing the TempDir.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open((d / "box").c_str(), O_RDWR);
    // Start and length stay zero, which covers the file from its beginning to any later end,
    // including what is appended.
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
  // Blocks until the child has tried to take its lock, so that the delivery below cannot get in
  // first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto m = MakeMboxDelivery(d / "box");
  m->Prepare();
  Feed(*m, "ours\n");
  m->Commit();  // returns only once the other program has let go
  int st = 0;
  ::waitpid(child, &st, 0);
  std::string box = Slurp(d / "box");
  // The child writes at offset 0 after 300 ms. A Commit that did not wait would have put its
  // envelope line there, and the child's 17 bytes would have overwritten it.
  EXPECT_EQ(box.rfind("From other\nmine\n\nFrom MAILER-DAEMON ", 0), 0u) << box;
  EXPECT_EQ(box.substr(box.size() - 6), "ours\n\n");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(Mbox, EnvelopeSenders) {
  // The header name matches in either case and blanks around the address are dropped. Characters
  // unfit for the envelope line each become "_", so ";$(" turns into three. An empty address, or a
  // Return-Path after the empty line that ends the headers, gives MAILER-DAEMON.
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
  // About 20 MB, far more than a pipe holds, so the writer is certain to meet a command that has
  // stopped reading. That must surface as a DeliveryError, not as a hang or a death by SIGPIPE.
  for (int i = 0; i < 20000; ++i) deaf->Line(line.data(), line.size());
  EXPECT_THROW(deaf->Commit(), DeliveryError);
}
