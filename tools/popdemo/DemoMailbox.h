// The Maildir folder the demo server serves: a snapshot of its messages taken
// at login (new/ and cur/, numbered in file-name order), their POP3 sizes and
// unique-ids, the on-the-wire form of each, and the deletions made at QUIT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace popdemo {

struct DemoMessage {
  std::string path;  // file in new/ or cur/
  std::string uidl;
  uint64_t size = 0;  // octets with CR LF line ends, as POP3 counts them
  bool deleted = false;
};

class DemoMailbox {
 public:
  explicit DemoMailbox(std::string Dir) : dir_(std::move(Dir)) {}
  ~DemoMailbox();
  DemoMailbox(const DemoMailbox&) = delete;
  DemoMailbox& operator=(const DemoMailbox&) = delete;

  // Takes the mailbox for one session (an exclusive lock on the folder) and
  // reads the snapshot. False when another session holds it; throws
  // std::runtime_error when the folder cannot be read.
  bool Open();
  void Close();  // releases the lock, deletes nothing

  size_t Count() const { return messages_.size(); }
  // Number n from 1; nullptr if out of range.
  DemoMessage* Get(long n);
  // Messages not marked deleted, and their total size.
  size_t LiveCount() const;
  uint64_t LiveSize() const;
  void UndeleteAll();
  // Removes the files of the messages marked deleted; returns how many went.
  size_t Commit();

  // The message as it goes on the wire after a positive RETR or TOP reply:
  // CR LF line ends, dot-stuffed, ending with the ".\r\n" line. BodyLines < 0
  // means the whole message; otherwise the header, the empty line and that
  // many body lines. False if the file cannot be read.
  bool WireText(const DemoMessage& M, long BodyLines, std::string& Out) const;

  // The wire size of a stored text (LF or CR LF line ends).
  static uint64_t WireSize(const std::string& Stored);
  // A unique-id from a Maildir file name: its base part (before ':') when that
  // is 1 to 70 bytes from '!' to '~', else the MD5 of the name in hex.
  static std::string UidlFor(const std::string& FileName);

 private:
  std::string dir_;
  int lockFd_ = -1;
  std::vector<DemoMessage> messages_;
};

}  // namespace popdemo
