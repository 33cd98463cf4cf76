// Internal to the photo module: a decode's reservation in the memory budget of the decode children
// (see decode_budget_bytes in decode_child.h).
#pragma once

#include <cstdint>

#include "photo/decode_child.h"

namespace photo {

// Holds `bytes` of the budget from its construction, which waits for room in the order the decodes
// asked (see decode_budget_bytes), to its destruction. Throws DecodeStopped when `stop` (if given) is
// stopped while it waits.
class DecodeReservation {
 public:
  DecodeReservation(uint64_t bytes, const DecodeStop* stop);
  ~DecodeReservation();
  DecodeReservation(const DecodeReservation&) = delete;
  DecodeReservation& operator=(const DecodeReservation&) = delete;

 private:
  const uint64_t bytes_;
};

}  // namespace photo
