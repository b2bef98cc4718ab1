/*
 * Passes message bytes to the spool, with Line adding the newline and LinePart none, and turns the
 * spool's std::runtime_error into a DeliveryError with the same text.
 */
#include "SpooledDelivery.h"

#include <stdexcept>

namespace popfetch {

void SpooledDelivery::Line(const char* Data, size_t Len) {
  try {
    spool_.Append(Data, Len);
    spool_.Append("\n", 1);
  } catch (const std::runtime_error& e) {
    throw DeliveryError(e.what());
  }
}

void SpooledDelivery::LinePart(const char* Data, size_t Len) {
  try {
    spool_.Append(Data, Len);
  } catch (const std::runtime_error& e) {
    throw DeliveryError(e.what());
  }
}

}  // namespace popfetch
