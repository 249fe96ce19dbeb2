// The event report's wire form, field by field.
#include "protocol/event_record.h"

size_t EncodeEventRecord(const EventRecord& r, uint8_t* buffer, uint16_t mode) {
  if (MarshalStatus()) return 0;
  // With neither low bit of mode set, each encoder gets nullptr instead of a place to write, while
  // n still adds up the sizes they return.
  const bool writes = (mode & 3) != 0;
  size_t n = 0;
  auto at = [&] { return writes ? buffer + n : nullptr; };
  n += EncodeBytes(r.userName, 64, at(), mode);
  n += EncodeBytes(r.serviceAddress, 16, at(), mode);
  n += EncodeBytes(r.modulePath, 260, at(), mode);
  n += EncodeU32(r.event, at(), mode);
  n += EncodeU32(r.registrationNumber, at(), mode);
  n += EncodeU16(r.agentNumber, at(), mode);
  n += EncodeU32(r.reserved, at(), mode);
  n += EncodeNonceBlock(r.nonce, at(), mode);
  n += EncodeStationBlock(r.station, at(), mode);
  // A failure flagged by any field discards the whole count: callers see 0, never a partial
  // length.
  return MarshalStatus() ? 0 : n;
}

size_t DecodeEventRecord(EventRecord& r, const uint8_t* wire, uint16_t mode) {
  if (MarshalStatus()) return 0;
  // Fields are read in the encoder's order, each at the offset that the earlier fields' returned
  // sizes add up to.
  size_t n = 0;
  n += DecodeBytes(r.userName, 64, wire + n, mode);
  n += DecodeBytes(r.serviceAddress, 16, wire + n, mode);
  n += DecodeBytes(r.modulePath, 260, wire + n, mode);
  n += DecodeU32(r.event, wire + n, mode);
  n += DecodeU32(r.registrationNumber, wire + n, mode);
  n += DecodeU16(r.agentNumber, wire + n, mode);
  n += DecodeU32(r.reserved, wire + n, mode);
  n += DecodeNonceBlock(r.nonce, wire + n, mode);
  n += DecodeStationBlock(r.station, wire + n, mode);
  return MarshalStatus() ? 0 : n;
}
