// The part of a delivery that holds the whole message in a Spool until
// Commit, for targets that must not see a message before it is complete (an
// mbox under its lock, a command's standard input). A message cut off by the
// network never reaches them.
#pragma once

#include <cstddef>
#include <string>

#include "Delivery.h"
#include "Spool.h"

namespace popfetch {

class SpooledDelivery : public Delivery {
 public:
  void Begin() override { spool_.Clear(); }
  // Throw DeliveryError when the spool cannot take the bytes.
  void Line(const char* Data, size_t Len) override;
  void LinePart(const char* Data, size_t Len) override;
  void Discard() noexcept override { spool_.Clear(); }

 protected:
  Spool spool_;
};

}  // namespace popfetch
