// Framing of calls and replies.
#include "protocol/call.h"

#include <algorithm>

#include "protocol/big_endian.h"

namespace protocol {

// Zeroes the first 8 bytes, then stores the header word and procedure big-endian at offsets 8 and
// 10; the caller must supply at least 12 bytes.
void WriteCallHeader(uint8_t* call, uint16_t headerWord, uint16_t procedure) {
  be::Store32(call, 0);
  be::Store32(call + 4, 0);
  be::Store16(call + 8, headerWord);
  be::Store16(call + 10, procedure);
}

std::optional<CallHeader> ReadCallHeader(const uint8_t* call, size_t length) {
  if (length < kCallHeaderSize) return std::nullopt;
  // Any nonzero byte among the first eight rejects the frame, matching what WriteCallHeader writes
  // there.
  if (std::any_of(call, call + 8, [](uint8_t b) { return b != 0; })) return std::nullopt;
  return CallHeader{be::Load16(call + 8), be::Load16(call + 10)};
}

std::vector<uint8_t> ResultsReply(const std::vector<uint8_t>& results) {
  // Bytes 2 and 3 of the header stay zero; the results follow from offset 4.
  std::vector<uint8_t> reply(kReplyHeaderSize + results.size(), 0);
  be::Store16(reply.data(), kReplyResults);
  std::copy(results.begin(), results.end(), reply.begin() + kReplyHeaderSize);
  return reply;
}

std::vector<uint8_t> RejectingReply(uint16_t code) {
  // Six bytes: type 1 at offset 0, zeros at 2, the code at 4.
  std::vector<uint8_t> reply(6, 0);
  be::Store16(reply.data(), kReplyRejected);
  be::Store16(reply.data() + 4, code);
  return reply;
}

ReplyFrame ReadReply(const uint8_t* reply, size_t length) {
  ReplyFrame frame;
  if (length >= 2) frame.kind = be::Load16(reply);
  if (frame.IsRejection() && length >= 6) frame.code = be::Load16(reply + 4);
  return frame;
}

}  // namespace protocol
