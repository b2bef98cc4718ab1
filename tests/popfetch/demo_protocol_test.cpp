// popdemo's POP3 session without the network: replies to each command in
// each state, the wire form of messages, deletions only at QUIT, and the
// mailbox lock.
#include <gtest/gtest.h>

#include "DemoProtocol.h"
#include "MD5.h"
#include "TempDir.h"

using namespace popdemo;
using popfetch::test::FilesIn;
using popfetch::test::Spit;
using popfetch::test::TempDir;

namespace {

// Drives a DemoSession with command lines and compares the exact reply bytes. The mailbox holds
// three messages that differ in their line ends, and DemoSession finds them in both new and cur.
class DemoSessionTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string box;
  void SetUp() override {
    box = dir / "box";
    std::filesystem::create_directories(box + "/new");
    std::filesystem::create_directories(box + "/cur");
    // Sent with CR LF, this is 14 + 2 + 6 + 6 = 28 octets. The line that begins with a dot tests
    // the doubling of dots.
    Spit(box + "/new/1.a", "Subject: one\n\n.dot\nbody\n");
    // Has CR LF already and no end to its last line, which counts as if it were there: 14 + 2 + 6
    // + 8 = 30 octets. The suffix after the colon holds Maildir flags.
    Spit(box + "/cur/2.b:2,S", "Subject: two\r\n\r\nline\r\nno end");
    Spit(box + "/new/3.c", "");
  }
  // The fixed stamp makes the greeting, and with it the APOP digest, the same in each run.
  DemoSession Make(DemoOptions o = {}) { return DemoSession(box, {"demo", "pw"}, o, "<1.2@test>"); }
  // Drops the close flag of the reply; tests that need it call Handle themselves.
  static std::string Say(DemoSession& s, const std::string& line) { return s.Handle(line).bytes; }
};

}  // namespace

TEST_F(DemoSessionTest, AWholeSession) {
  DemoSession s = Make();
  EXPECT_EQ(s.Greeting(), "+OK popdemo ready <1.2@test>\r\n");
  // The same STAT is answered after the login below; before it the session gives away nothing
  // about the mailbox.
  EXPECT_EQ(Say(s, "STAT"), "-ERR log in first\r\n");
  EXPECT_EQ(Say(s, "PASS pw"), "-ERR USER first\r\n");
  EXPECT_EQ(Say(s, "CAPA"),
            "+OK capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n"
            "IMPLEMENTATION popdemo\r\n.\r\n");
  // Commands are accepted in lower case too.
  EXPECT_EQ(Say(s, "user demo"), "+OK send the password\r\n");
  // 28 + 30 + 0 octets; the sizes are those of the wire form, not of the files.
  EXPECT_EQ(Say(s, "PASS pw"), "+OK logged in, 3 messages (58 octets)\r\n");
  EXPECT_EQ(Say(s, "STAT"), "+OK 3 58\r\n");
  EXPECT_EQ(Say(s, "LIST"), "+OK 3 messages\r\n1 28\r\n2 30\r\n3 0\r\n.\r\n");
  EXPECT_EQ(Say(s, "UIDL 2"), "+OK 2 2.b\r\n");
  // The leading dot is doubled so that the line cannot be taken for the end of the reply. The
  // added dot is not part of the 28 octets.
  EXPECT_EQ(Say(s, "RETR 1"), "+OK 28 octets\r\nSubject: one\r\n\r\n..dot\r\nbody\r\n.\r\n");
  EXPECT_EQ(Say(s, "RETR 2"), "+OK 30 octets\r\nSubject: two\r\n\r\nline\r\nno end\r\n.\r\n")
      << "CR LF kept, a last line without its end gets one";
  EXPECT_EQ(Say(s, "RETR 3"), "+OK 0 octets\r\n.\r\n");
  // No body lines asked for: the header and the empty line after it still come.
  EXPECT_EQ(Say(s, "TOP 1 0"), "+OK 28 octets\r\nSubject: one\r\n\r\n.\r\n");
  EXPECT_EQ(Say(s, "TOP 1 1"), "+OK 28 octets\r\nSubject: one\r\n\r\n..dot\r\n.\r\n");
  EXPECT_EQ(Say(s, "DELE 1"), "+OK message 1 deleted\r\n");
  EXPECT_EQ(Say(s, "RETR 1"), "-ERR message 1 is deleted\r\n");
  // The deleted message leaves the count and the sum at once, 30 + 0, while its file stays.
  EXPECT_EQ(Say(s, "STAT"), "+OK 2 30\r\n");
  EXPECT_EQ(Say(s, "RSET"), "+OK 3 messages\r\n");
  EXPECT_EQ(Say(s, "DELE 2"), "+OK message 2 deleted\r\n");
  // The remaining messages keep their numbers, so the list goes from 1 to 3 and a client can go on
  // using what it has.
  EXPECT_EQ(Say(s, "LIST"), "+OK 2 messages\r\n1 28\r\n3 0\r\n.\r\n");
  EXPECT_EQ(Say(s, "RETR 4"), "-ERR no such message\r\n");
  EXPECT_EQ(Say(s, "RETR x"), "-ERR no such message\r\n");
  EXPECT_EQ(Say(s, "TOP 1"), "-ERR TOP needs a message number and a line count\r\n");
  EXPECT_EQ(Say(s, "NOOP"), "+OK \r\n");
  EXPECT_EQ(Say(s, "USER demo"), "-ERR already logged in\r\n");
  EXPECT_EQ(Say(s, "XTND"), "-ERR unknown command\r\n");
  EXPECT_EQ(FilesIn(box + "/cur").size(), 1u) << "nothing deleted before QUIT";
  DemoReply q = s.Handle("QUIT");
  // Just message 2 counts, since RSET took back the deletion of message 1.
  EXPECT_EQ(q.bytes, "+OK popdemo signing off (1 messages deleted)\r\n");
  EXPECT_TRUE(q.close);
  EXPECT_EQ(FilesIn(box + "/cur").size(), 0u);
  EXPECT_EQ(FilesIn(box + "/new").size(), 2u);
}

TEST_F(DemoSessionTest, ApopAndRefusedLogins) {
  DemoSession s = Make();
  // An APOP digest is the MD5 of the stamp from the greeting, angle brackets included, followed by
  // the password.
  std::string digest = brelvik::StrMD5("<1.2@test>pw");
  // APOP digests are sent in lower-case hex. The cast is needed because tolower is undefined for
  // negative char values.
  for (char& c : digest) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Say(s, "APOP demo 0123"), "-ERR [AUTH] invalid user name or password\r\n");
  // The digest is right and the name wrong, yet the reply is the same as for a wrong digest, so it
  // does not tell which names exist.
  EXPECT_EQ(Say(s, "APOP other " + digest), "-ERR [AUTH] invalid user name or password\r\n");
  DemoReply third = s.Handle("APOP demo");
  EXPECT_EQ(third.bytes, "-ERR APOP needs a name and a digest\r\n");
  // A command with a missing argument is not counted as a refusal; otherwise it would be the third
  // and close the session.
  EXPECT_FALSE(third.close);
  DemoReply last = s.Handle("APOP demo ffff");
  EXPECT_TRUE(last.close) << "three refusals end the session";

  DemoSession ok = Make();
  EXPECT_EQ(Say(ok, "APOP demo " + digest).rfind("+OK logged in", 0), 0u);
  // The two options switch off APOP and the PIPELINING capability. Without APOP the greeting
  // carries no stamp.
  DemoSession noApop = Make(DemoOptions{false, false});
  EXPECT_EQ(noApop.Greeting(), "+OK popdemo ready\r\n");
  EXPECT_EQ(Say(noApop, "APOP demo " + digest), "-ERR APOP is not offered here\r\n");
  EXPECT_EQ(Say(noApop, "CAPA").find("PIPELINING"), std::string::npos);
}

TEST_F(DemoSessionTest, OneSessionHoldsTheMailboxAndADropDeletesNothing) {
  DemoSession first = Make();
  Say(first, "USER demo");
  ASSERT_EQ(Say(first, "PASS pw").rfind("+OK", 0), 0u);
  // A second session can be made and accepts USER; the mailbox is claimed at the login, where PASS
  // fails.
  DemoSession second = Make();
  Say(second, "USER demo");
  EXPECT_EQ(Say(second, "PASS pw"), "-ERR [IN-USE] the mailbox is in use by another session\r\n");
  Say(first, "DELE 1");
  // Stands for a connection lost without QUIT: the mark on message 1 is forgotten and the mailbox
  // released.
  first.Drop();
  EXPECT_EQ(FilesIn(box + "/new").size(), 2u) << "a dropped connection deletes nothing";
  Say(second, "USER demo");
  EXPECT_EQ(Say(second, "PASS pw").rfind("+OK", 0), 0u) << "the lock went with the session";
  DemoReply q = second.Handle("QUIT");
  EXPECT_TRUE(q.close);
  DemoSession before = Make();
  // Without a login there was nothing to delete, so the reply has no count.
  EXPECT_EQ(before.Handle("QUIT").bytes, "+OK popdemo signing off\r\n");
}

TEST(DemoMailboxNames, UniqueIdsStayInTheirAlphabet) {
  EXPECT_EQ(DemoMailbox::UidlFor("1700000060.M001P1000.sample:2,S"), "1700000060.M001P1000.sample");
  const std::string odd = DemoMailbox::UidlFor("name with spaces");
  // POP3 allows 1 to 70 printable characters without spaces in a unique id. A name outside these
  // limits, by its characters here or by its 80 of them below, gets a replacement of 32
  // characters.
  EXPECT_EQ(odd.size(), 32u);
  const std::string longName = DemoMailbox::UidlFor(std::string(80, 'x'));
  EXPECT_EQ(longName.size(), 32u);
  EXPECT_NE(odd, longName);
  // Three lines of one character, each counted with CR LF, the last one too although it has no
  // end: 3 * 3 = 9.
  EXPECT_EQ(DemoMailbox::WireSize("a\nb\r\nc"), 9u);
}
