// Where fetched messages go. A message arrives line by line (without line
// ends, as the server sent it after dot-unstuffing) and is stored with LF line
// ends, byte for byte otherwise. Commit returns only once the message is
// safely stored (on disk, or accepted by the command); until then nothing of
// it is visible at the target.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "Account.h"
#include "Errors.h"

namespace popfetch {

// Files a Maildir delivery keeps open ahead of the messages, per batch (it
// holds up to two batches: the one being filled and the next).
inline constexpr size_t kMaildirFilesAhead = 16;

class DeliveryError : public PopfetchError {
 public:
  explicit DeliveryError(const std::string& What) : PopfetchError(kExitDelivery, What) {}
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // "Maildir /home/alice/Mail", for messages and the summary.
  virtual std::string Describe() const = 0;
  // Checks (and for a Maildir creates) the target before anything is fetched;
  // a Maildir's tmp/ is cleared of files a killed run left there.
  virtual void Prepare() = 0;
  // How many messages are about to come (a hint): a delivery that prepares
  // ahead prepares no more than that. Without it, as many as it likes.
  virtual void Expect(size_t /*Messages*/) {}
  virtual void Begin() = 0;
  virtual void Line(const char* Data, size_t Len) = 0;
  // A piece of a line too long to be held whole: its bytes, with the rest
  // (and the line end) coming in later calls, the last one through Line.
  virtual void LinePart(const char* Data, size_t Len) = 0;
  virtual void Commit() = 0;
  // Drops the message begun; never throws.
  virtual void Discard() noexcept = 0;
};

std::unique_ptr<Delivery> MakeMaildirDelivery(const std::string& Dir);
std::unique_ptr<Delivery> MakeMboxDelivery(const std::string& File);
// TimeoutSeconds: the longest one run of the command may take (0: no limit).
std::unique_ptr<Delivery> MakePipeDelivery(const std::string& Command, int TimeoutSeconds = 0);
std::unique_ptr<Delivery> MakeDelivery(const Account& A);

// mboxrd: a line that is zero or more '>' followed by "From " gets one more '>'.
bool NeedsFromQuote(const char* Line, size_t Len);
// The envelope sender for an mbox "From " line, from the Return-Path of the
// header: only bytes that are safe in that line, "MAILER-DAEMON" otherwise.
std::string EnvelopeSender(const std::string& Head);

}  // namespace popfetch
