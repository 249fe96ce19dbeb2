// The service's notification datagram, as both ends lay it out: integers in host order; a
// type, the sending service's name and a serial, then a payload by type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace notification {

constexpr uint32_t kMeteredName = 1;  // payload: name, and flags (0x80: add)
constexpr uint32_t kText = 4;         // payload: text to show
constexpr uint32_t kAvailable = 7;    // payload: the application that has become available

constexpr size_t kTypeOffset = 0;
constexpr size_t kServiceNameOffset = 4;
constexpr size_t kServiceNameSize = 64;
constexpr size_t kSerialOffset = 68;
constexpr size_t kNameOffset = 72;
constexpr size_t kNameSize = 264;
constexpr size_t kFlagsOffset = 336;
constexpr uint8_t kAddNameFlag = 0x80;
// Type 7: the seconds the service holds the seat for this agent (0 or absent: not said).
constexpr size_t kHoldOffset = 72;
constexpr size_t kTextOffset = 76;
constexpr size_t kTextSize = 444;
constexpr size_t kMaxLength = 520;

}  // namespace notification
