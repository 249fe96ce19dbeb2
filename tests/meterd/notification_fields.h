// Fields of a notification as the ledger queues it: its type first, the serial at byte 68.
#pragma once

#include <cstdint>
#include <cstring>

#include "meterd/ledger/ledger.h"

namespace testsupport {

inline uint32_t TypeOf(const meterd::Notification& n) {
  uint32_t t;
  std::memcpy(&t, n.bytes.data(), 4);
  return t;
}
inline uint32_t SerialOf(const meterd::Notification& n) {
  uint32_t s;
  std::memcpy(&s, n.bytes.data() + 68, 4);
  return s;
}

}  // namespace testsupport
