// The frame of one call and its reply. A call: 8 zero bytes, the header word (1), the procedure
// number, then the procedure's record. A reply: its type (2 results, 1 or 3 rejected), two
// bytes unread, then the results, or the rejection code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace protocol {

constexpr size_t kCallHeaderSize = 12;
constexpr uint16_t kHeaderWord = 1;
constexpr size_t kReplyHeaderSize = 4;
constexpr uint16_t kReplyRejected = 1;
constexpr uint16_t kReplyResults = 2;
constexpr uint16_t kReplyRejectedToo = 3;

struct CallHeader {
  uint16_t headerWord;
  uint16_t procedure;
};

// Writes the header into the first kCallHeaderSize bytes of a call.
void WriteCallHeader(uint8_t* call, uint16_t headerWord, uint16_t procedure);
// The header of a call: nullopt when the call is too short for one or its first 8 bytes are not
// zero. The header word is the caller's to judge.
std::optional<CallHeader> ReadCallHeader(const uint8_t* call, size_t length);

std::vector<uint8_t> ResultsReply(const std::vector<uint8_t>& results);
std::vector<uint8_t> RejectingReply(uint16_t code);

// What a received message says, read only within its length. A message too short to carry its
// type has none (kind 0); a rejection too short to carry its code has code 0.
struct ReplyFrame {
  uint16_t kind = 0;
  uint16_t code = 0;
  bool IsRejection() const { return kind == kReplyRejected || kind == kReplyRejectedToo; }
  bool HasResults(size_t length) const { return kind == kReplyResults && length >= kReplyHeaderSize; }
};
ReplyFrame ReadReply(const uint8_t* reply, size_t length);

}  // namespace protocol
