// The service's notification datagram, as both ends lay it out: integers in host order (the
// agents read them as they stand); a type, the sending service's name and a serial, then a
// payload by type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The datagram of one notification. A name (type 1) carries its flags; any other type carries
// its text, cut to fit, and an offer (type 7) the seconds the seat is held.
std::vector<uint8_t> Make(uint32_t type, const std::string& serviceName, uint32_t serial, const std::string& payload,
                          uint8_t flags, uint32_t holdSeconds);

// A received notification's fields, each read within what arrived and within its own size; a
// field without its terminator ends at its bound.
struct Received {
  uint32_t type = 0;
  std::string serviceName;
  uint32_t serial = 0;
  std::string name;  // type 1
  uint8_t flags = 0;  // type 1
  std::string text;  // other types
  uint32_t holdSeconds = 0;  // 0 when the datagram ends before it
};
// nullopt when there is nothing to act on: no serial, or a name cut before its flags (which
// says neither add nor remove: only an explicit flag may take a name off the list).
std::optional<Received> Read(const uint8_t* data, size_t length);

}  // namespace notification
