#include "SpooledDelivery.h"

#include <stdexcept>

namespace popfetch {

void SpooledDelivery::Line(const char* Data, size_t Len) {
  try {
    line_.assign(Data, Len);
    line_ += '\n';
    spool_.Append(line_.data(), line_.size());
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
