// The procedure stubs. Each request buffer is the header plus the largest argument area.
#include "service/rpc_stubs.h"

#include <functional>

#include "protocol/big_endian.h"
#include "protocol/call.h"
#include "protocol/procedures.h"
#include "protocol/status_codes.h"
#include "service/memory.h"
#include "service/rpc_transport.h"

namespace {

using Encode = std::function<size_t(uint8_t* arguments)>;
// Gets the result area and its length; returns a status.
using Decode = std::function<uint16_t(const uint8_t* results, uint32_t length)>;

// Encodes the arguments behind the call header in one zero-filled buffer, calls the transport, and
// decodes the results from that same buffer behind the reply header. The result is the transport's
// failure, else kReplyTooShort, else decode's status, else whatever MarshalStatus the decoders
// left.
uint16_t Exchange(const uint8_t destination[16], Procedure procedure, size_t requestSize, const Encode& encode,
                  size_t resultSize, const Decode& decode) {
  // Cleared first, so a failure left by an earlier call does not make every primitive of this one
  // do nothing.
  MarshalStatus() = 0;
  uint8_t* buffer = MeterAlloc(requestSize);
  if (!buffer) return status::kOutOfMemory;
  // The encoder returns the argument bytes it wrote, and the header is added to them for the call
  // length.
  uint32_t length = static_cast<uint32_t>(protocol::kCallHeaderSize + encode(buffer + protocol::kCallHeaderSize));
  uint32_t replyLength = 0;
  uint16_t status = rpc::Call(destination, static_cast<uint16_t>(procedure), buffer, length, rpc::kReplyAllowance,
                              protocol::kHeaderWord, 0, &replyLength);
  if (status != 0) return status;
  uint32_t resultLength = replyLength - static_cast<uint32_t>(protocol::kReplyHeaderSize);
  // A reply shorter than the procedure's results is refused before anything is decoded.
  if (resultLength < resultSize) {
    MeterFree(buffer);
    return status::kReplyTooShort;
  }
  // Stubs that take no results pass no decode, so their status stays the transport's 0.
  if (decode) status = decode(buffer + protocol::kReplyHeaderSize, resultLength);
  MeterFree(buffer);
  // A non-zero status from decode wins; otherwise a failure the decoders raised through
  // MarshalStatus is returned.
  return status != 0 ? status : MarshalStatus();
}

// Header plus argument bytes, e.g. Request(18) for an agent number and a 16-byte address.
constexpr size_t Request(size_t arguments) { return protocol::kCallHeaderSize + arguments; }

}  // namespace

// The version record goes out and comes back, and the reply's major, minor and revision overwrite
// the caller's.
uint16_t rpcGetVersion(const uint8_t destination[16], VersionRecord& version) {
  return Exchange(
      destination, Procedure::kGetVersion, Request(kVersionRecordWire),
      [&](uint8_t* a) { return EncodeVersionRecord(version, a, kEncodeWrite); }, kVersionRecordWire,
      [&](const uint8_t* r, uint32_t) -> uint16_t {
        DecodeVersionRecord(version, r, kEncodeWrite);
        return 0;
      });
}

uint16_t rpcGetServiceInfo(const uint8_t destination[16], ServiceInfoRecord& info) {
  return Exchange(
      destination, Procedure::kGetServiceInfo, Request(0), [](uint8_t*) -> size_t { return 0; },
      kServiceInfoRecordWire,
      [&](const uint8_t* r, uint32_t) -> uint16_t {
        DecodeServiceInfoRecord(info, r, kEncodeWrite);
        return 0;
      });
}

uint16_t rpcRegisterAgent(const uint8_t destination[16], RegistrationRecord& registration) {
  return Exchange(
      destination, Procedure::kRegisterAgent, Request(kRegistrationRecordWire),
      [&](uint8_t* a) { return EncodeRegistrationRecord(registration, a, kEncodeWrite); }, kRegistrationRecordWire,
      [&](const uint8_t* r, uint32_t) -> uint16_t {
        DecodeRegistrationRecord(registration, r, kEncodeWrite);
        return 0;
      });
}

// Decoded in the NotifyAddressResult layout: 16 address bytes, a 4-byte value, then 16 block
// bytes, 36 in all.
uint16_t rpcGetNotifyAddress(const uint8_t destination[16], uint8_t address[16], uint32_t& value, uint8_t block[16]) {
  return Exchange(
      destination, Procedure::kGetNotifyAddress, Request(0), [](uint8_t*) -> size_t { return 0; }, kNotifyAddressWire,
      [&](const uint8_t* r, uint32_t) -> uint16_t {
        size_t n = DecodeBytes(address, 16, r, kEncodeWrite);
        n += DecodeU32(value, r + n, kEncodeWrite);
        DecodeBytes(block, 16, r + n, kEncodeWrite);
        return 0;
      });
}

// 18 argument bytes, the 2-byte agent number then 16 address bytes; no result is decoded.
uint16_t rpcRegisterNotifyAddress(const uint8_t destination[16], uint16_t agentNumber, const uint8_t address[16]) {
  return Exchange(
      destination, Procedure::kRegisterNotifyAddress, Request(18),
      [&](uint8_t* a) {
        size_t n = EncodeU16(agentNumber, a, kEncodeWrite);
        return n + EncodeBytes(address, 16, a + n, kEncodeWrite);
      },
      0, nullptr);
}

// Sends the list argument and the cursor, 6 bytes; the reply holds a count, that many 266-byte
// entries, and a new cursor that replaces the caller's.
uint16_t rpcListApplications(const uint8_t destination[16], uint16_t listArgument, AppListPage& page,
                             uint32_t& cursor) {
  return Exchange(
      destination, Procedure::kListApplications, Request(6),
      [&](uint8_t* a) {
        size_t n = EncodeU16(listArgument, a, kEncodeWrite);
        return n + EncodeU32(cursor, a + n, kEncodeWrite);
      },
      2 + 4,
      [&](const uint8_t* r, uint32_t length) -> uint16_t {
        // Read before any decoding; the 6-byte minimum already checked covers these two bytes.
        uint16_t count = be::Load16(r);
        if (count > kAppListPageCapacity) {
          // Decoding an oversized page sets page.count to 0, so the caller sees an empty page
          // along with the refusal.
          DecodeAppListPage(page, r, kEncodeWrite);
          return status::kPageTooLarge;
        }
        // The full length is known only now, e.g. three entries need 2 + 3 × 266 + 4 = 804 bytes.
        if (length < 2 + kAppListEntryWire * count + 4) return status::kReplyTooShort;
        size_t n = DecodeAppListPage(page, r, kEncodeWrite);
        // The cursor follows the entries, at 2 + 266 × count.
        DecodeU32(cursor, r + n, kEncodeWrite);
        return 0;
      });
}

// Two argument bytes, the agent number; no result.
uint16_t rpcKeepAlive(const uint8_t destination[16], uint16_t agentNumber) {
  return Exchange(
      destination, Procedure::kKeepAlive, Request(2), [&](uint8_t* a) { return EncodeU16(agentNumber, a, kEncodeWrite); },
      0, nullptr);
}

namespace {
// Request and return share one exchange: the 856-byte record goes out, and its decoded fields,
// applicationNumber and verdict among them, come back into the caller's record.
uint16_t ApplicationCall(const uint8_t destination[16], Procedure procedure, AppRecord& record) {
  return Exchange(
      destination, procedure, Request(kAppRecordWire),
      [&](uint8_t* a) { return EncodeAppRecord(record, a, kEncodeWrite); }, kAppRecordWire,
      [&](const uint8_t* r, uint32_t) -> uint16_t {
        DecodeAppRecord(record, r, kEncodeWrite);
        return 0;
      });
}
}  // namespace

uint16_t rpcRequestApplication(const uint8_t destination[16], AppRecord& record) {
  return ApplicationCall(destination, Procedure::kRequestApplication, record);
}

uint16_t rpcReturnApplication(const uint8_t destination[16], AppRecord& record) {
  return ApplicationCall(destination, Procedure::kReturnApplication, record);
}

// The 360-byte wait record goes out, and the reply's user name, application, registration and
// agent numbers overwrite the caller's.
uint16_t rpcJoinWaitingList(const uint8_t destination[16], WaitRecord& record) {
  return Exchange(
      destination, Procedure::kJoinWaitingList, Request(kWaitRecordWire),
      [&](uint8_t* a) { return EncodeWaitRecord(record, a, kEncodeWrite); }, kWaitRecordWire,
      [&](const uint8_t* r, uint32_t) -> uint16_t {
        DecodeWaitRecord(record, r, kEncodeWrite);
        return 0;
      });
}
