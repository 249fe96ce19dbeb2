// Writing and reading notification datagrams.
#include "protocol/notification.h"

#include <algorithm>
#include <cstring>

namespace notification {

std::vector<uint8_t> Make(uint32_t type, const std::string& serviceName, uint32_t serial, const std::string& payload,
                          uint8_t flags, uint32_t holdSeconds) {
  // A name datagram ends right after its flags byte, at 337 bytes; other types hold the text plus
  // a terminator, capped at 520, so "hi" gives 76+3 = 79 bytes.
  std::vector<uint8_t> d(type == kMeteredName ? kFlagsOffset + 1
                                              : std::min<size_t>(kTextOffset + payload.size() + 1, kMaxLength),
                         0);
  std::memcpy(&d[kTypeOffset], &type, 4);
  // At most 63 bytes are copied, so the zero-filled vector keeps a terminator inside the 64-byte
  // field.
  std::memcpy(&d[kServiceNameOffset], serviceName.data(), std::min<size_t>(serviceName.size(), kServiceNameSize - 1));
  std::memcpy(&d[kSerialOffset], &serial, 4);
  if (type == kMeteredName) {
    std::memcpy(&d[kNameOffset], payload.data(), std::min<size_t>(payload.size(), kNameSize - 1));
    d[kFlagsOffset] = flags;
  } else {
    // An offer tells how long the seat waits, so the agent can take its question back in time.
    if (type == kAvailable) std::memcpy(&d[kHoldOffset], &holdSeconds, 4);
    // Text is cut at 443 bytes, which leaves the last of the 520 bytes as its terminator.
    std::memcpy(&d[kTextOffset], payload.data(), std::min<size_t>(payload.size(), kMaxLength - kTextOffset - 1));
  }
  return d;
}

std::optional<Received> Read(const uint8_t* data, size_t length) {
  auto field = [&](size_t offset, size_t size) -> std::string {
    // Reads stop at the field's size and at the datagram's end; strnlen finds a terminator inside
    // that window, or else the whole window is taken.
    if (offset >= length) return {};
    size_t available = std::min(size, length - offset);
    const char* start = reinterpret_cast<const char*>(data + offset);
    return std::string(start, strnlen(start, available));
  };
  auto word = [&](size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, data + offset, sizeof v);
    return v;
  };
  // 72 bytes cover the type, service name and serial, so the words read at 0 and 68 are in range.
  if (length < kNameOffset) return std::nullopt;
  Received r;
  r.type = word(kTypeOffset);
  if (r.type == kMeteredName && length <= kFlagsOffset) return std::nullopt;
  r.serviceName = field(kServiceNameOffset, kServiceNameSize);
  r.serial = word(kSerialOffset);
  if (r.type == kMeteredName) {
    r.name = field(kNameOffset, kNameSize);
    r.flags = data[kFlagsOffset];
  } else {
    r.text = field(kTextOffset, kTextSize);
    // The hold word at bytes 72-75 is read only when all four bytes arrived; otherwise it stays 0.
    if (length >= kTextOffset) r.holdSeconds = word(kHoldOffset);
  }
  return r;
}

}  // namespace notification
