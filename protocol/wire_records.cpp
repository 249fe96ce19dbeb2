// Encoders and decoders of the service's records, field by field at fixed offsets.
#include "protocol/wire_records.h"

#include <cstring>

#include "protocol/big_endian.h"

namespace {

// The low two bits pick the mode: 0 only counts, so encoders return their widths and write
// nothing; any other value writes, e.g. kEncodeWrite (1).
bool Writes(uint16_t mode) { return (mode & 3) != 0; }

// Walks a record's wire form field by field, so that no offset is computed twice.
class Writer {
 public:
  // In count mode the wire pointer is never used, because At() hands the primitives null instead
  // of an offset into it.
  Writer(uint8_t* wire, uint16_t mode) : m_wire(wire), m_mode(mode) {}
  void U16(uint16_t v) { m_n += EncodeU16(v, At(), m_mode); }
  void U32(uint32_t v) { m_n += EncodeU32(v, At(), m_mode); }
  void Bytes(const void* p, size_t n) { m_n += EncodeBytes(p, n, At(), m_mode); }
  template <class R>
  void Sub(size_t (*encode)(const R&, uint8_t*, uint16_t), const R& r) {
    m_n += encode(r, At(), m_mode);
  }
  // A failure partway through the record gives 0, not a partial length.
  size_t Done() const { return MarshalStatus() ? 0 : m_n; }

 private:
  // Offsetting only when writing keeps pointer arithmetic off a wire pointer that a counting
  // caller may leave null.
  uint8_t* At() const { return Writes(m_mode) ? m_wire + m_n : nullptr; }
  uint8_t* m_wire;
  uint16_t m_mode;
  size_t m_n = 0;
};

// Decoding always reads whatever the mode, since the decode primitives ignore it; nothing here
// checks length, so the wire must already be known to hold the whole record.
class Reader {
 public:
  Reader(const uint8_t* wire, uint16_t mode) : m_wire(wire), m_mode(mode) {}
  void U16(uint16_t& v) { m_n += DecodeU16(v, m_wire + m_n, m_mode); }
  void U32(uint32_t& v) { m_n += DecodeU32(v, m_wire + m_n, m_mode); }
  void Bytes(void* p, size_t n) { m_n += DecodeBytes(p, n, m_wire + m_n, m_mode); }
  // Skipped bytes are stepped over without being stored, so the record's matching fields keep what
  // they held, e.g. the 14 bytes of a VersionRecord's notRead fields.
  void Skip(size_t n) { m_n += MarshalStatus() ? 0 : n; }  // zero and unread fields
  template <class R>
  void Sub(size_t (*decode)(R&, const uint8_t*, uint16_t), R& r) {
    m_n += decode(r, m_wire + m_n, m_mode);
  }
  size_t Done() const { return MarshalStatus() ? 0 : m_n; }

 private:
  const uint8_t* m_wire;
  uint16_t m_mode;
  size_t m_n = 0;
};

}  // namespace

// One status for all encoders and decoders, a function-local static shared by every thread. Every
// primitive tests it first and, while it is non-zero, returns 0 without touching memory.
uint16_t& MarshalStatus() {
  static uint16_t status = 0;
  return status;
}

// Returns the field's width even when only counting; 0 only while MarshalStatus is set.
size_t EncodeU16(uint16_t value, uint8_t* wire, uint16_t mode) {
  if (MarshalStatus()) return 0;
  if (Writes(mode)) be::Store16(wire, value);
  return 2;
}
// The mode is ignored: the two bytes are always read, big-endian.
size_t DecodeU16(uint16_t& value, const uint8_t* wire, uint16_t) {
  if (MarshalStatus()) return 0;
  value = be::Load16(wire);
  return 2;
}
size_t EncodeU32(uint32_t value, uint8_t* wire, uint16_t mode) {
  if (MarshalStatus()) return 0;
  if (Writes(mode)) be::Store32(wire, value);
  return 4;
}
size_t DecodeU32(uint32_t& value, const uint8_t* wire, uint16_t) {
  if (MarshalStatus()) return 0;
  value = be::Load32(wire);
  return 4;
}
size_t EncodeBytes(const void* data, size_t n, uint8_t* wire, uint16_t mode) {
  if (MarshalStatus()) return 0;
  if (Writes(mode)) std::memcpy(wire, data, n);
  return n;
}
size_t DecodeBytes(void* data, size_t n, const uint8_t* wire, uint16_t) {
  if (MarshalStatus()) return 0;
  std::memcpy(data, wire, n);
  return n;
}

// 4 + 2 + 2 + 16 + 2 = 26 bytes, matching kStationBlockWire.
size_t EncodeStationBlock(const StationBlock& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.U32(r.networkNumber);
  w.U16(r.secondValue);
  w.U16(r.thirdValue);
  w.Bytes(r.physicalAddress, 16);
  w.U16(r.physicalLength);
  return w.Done();
}
size_t DecodeStationBlock(StationBlock& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.U32(r.networkNumber);
  d.U16(r.secondValue);
  d.U16(r.thirdValue);
  d.Bytes(r.physicalAddress, 16);
  d.U16(r.physicalLength);
  return d.Done();
}

// Bytes 8-11 and 12-15 are taken as little-endian integers and sent big-endian.
static uint32_t LittleEndianWord(const uint8_t* p) {
  // Bytes 01 02 03 04 give 0x04030201, which goes out big-endian as 04 03 02 01, so these words
  // travel byte-reversed.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
static void StoreLittleEndianWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// 6 + 4 + 4 = 14 bytes: bytes 0-5 as they are, then bytes 8-11 and 12-15 as words; bytes 6 and 7
// are not sent.
size_t EncodeNonceBlock(const NonceBlock& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.Bytes(r.bytes, 6);
  w.U32(LittleEndianWord(r.bytes + 8));
  w.U32(LittleEndianWord(r.bytes + 12));
  return w.Done();
}
// Bytes 6 and 7 of the record are left as they were.
size_t DecodeNonceBlock(NonceBlock& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  uint32_t high = 0, low = 0;
  d.Bytes(r.bytes, 6);
  d.U32(high);
  d.U32(low);
  // Stops before the record's bytes 8-15 are overwritten with the zeros that a failed read leaves
  // in high and low.
  if (MarshalStatus()) return 0;
  StoreLittleEndianWord(r.bytes + 8, high);
  StoreLittleEndianWord(r.bytes + 12, low);
  return d.Done();
}

// 20 bytes go out; the decoder reads back only major, minor and revision and skips the 14 that
// follow.
size_t EncodeVersionRecord(const VersionRecord& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.U16(r.major);
  w.U16(r.minor);
  w.U16(r.revision);
  w.U32(r.notRead1);
  w.U32(r.notRead2);
  w.U16(r.notRead3);
  w.U32(r.notRead4);
  return w.Done();
}
size_t DecodeVersionRecord(VersionRecord& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.U16(r.major);
  d.U16(r.minor);
  d.U16(r.revision);
  d.Skip(14);
  return d.Done();
}

// Six words then eighteen longs: 12 + 72 = 84 bytes.
size_t EncodeServiceInfoRecord(const ServiceInfoRecord& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  for (uint16_t v : r.words) w.U16(v);
  for (uint32_t v : r.longs) w.U32(v);
  return w.Done();
}
size_t DecodeServiceInfoRecord(ServiceInfoRecord& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  for (uint16_t& v : r.words) d.U16(v);
  for (uint32_t& v : r.longs) d.U32(v);
  return d.Done();
}

// 4 + 2 + 2 + 64 + 16 + 26 + 2 + 14 = 130 bytes; the user name starts at 8, the station at 8 + 64
// + 16 = 88 and the nonce at 88 + 26 + 2 = 116, as the header's offset constants say.
size_t EncodeRegistrationRecord(const RegistrationRecord& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.U32(r.registrationNumber);
  w.U16(r.agentNumber);
  w.U16(r.zero1);
  w.Bytes(r.userName, 64);
  w.Bytes(r.zero2, 16);
  w.Sub(EncodeStationBlock, r.station);
  w.U16(r.zero3);
  w.Sub(EncodeNonceBlock, r.nonce);
  return w.Done();
}
// The zero fields are skipped, not read, so the record keeps whatever they held.
size_t DecodeRegistrationRecord(RegistrationRecord& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.U32(r.registrationNumber);
  d.U16(r.agentNumber);
  d.Skip(2);
  d.Bytes(r.userName, 64);
  d.Skip(16);
  d.Sub(DecodeStationBlock, r.station);
  d.Skip(2);
  d.Sub(DecodeNonceBlock, r.nonce);
  return d.Done();
}

// 260 + 2 + 4 = 266 bytes; notRead is sent but never decoded.
size_t EncodeAppListEntry(const AppListEntry& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.Bytes(r.name, 260);
  w.U16(r.notRead);
  w.U32(r.flags);
  return w.Done();
}
size_t DecodeAppListEntry(AppListEntry& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.Bytes(r.name, 260);
  d.Skip(2);
  d.U32(r.flags);
  return d.Done();
}

size_t EncodeAppListPage(const AppListPage& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  // A count above ten is cut to ten, e.g. a count of 12 sends 10 and the first 10 entries, 2 + 10
  // × 266 = 2662 bytes.
  uint16_t count = r.count > kAppListPageCapacity ? kAppListPageCapacity : r.count;
  w.U16(count);
  for (uint16_t i = 0; i < count; ++i) w.Sub(EncodeAppListEntry, r.entries[i]);
  return w.Done();
}
// The count is read outside the Reader, so its two bytes are added at the end; a page of three
// entries returns 2 + 3 × 266 = 800.
size_t DecodeAppListPage(AppListPage& r, const uint8_t* wire, uint16_t mode) {
  if (MarshalStatus()) return 0;
  uint16_t count = 0;
  DecodeU16(count, wire, mode);
  // A page of more than its ten slots has no meaning: nothing of it is taken.
  if (count > kAppListPageCapacity) {
    // This 0 does not set MarshalStatus; rpcListApplications checks the count itself before
    // calling here.
    r.count = 0;
    return 0;
  }
  Reader d(wire + 2, mode);
  r.count = count;
  for (uint16_t i = 0; i < count; ++i) d.Sub(DecodeAppListEntry, r.entries[i]);
  // Checked again because on failure d.Done() gives 0 and the sum would wrongly be 2.
  return MarshalStatus() ? 0 : 2 + d.Done();
}

// 856 bytes in all; the application name starts at 64 + 16 + 26 + 14 + 4 + 256 = 380 and the
// verdict is the last two bytes, at 854.
size_t EncodeAppRecord(const AppRecord& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.Bytes(r.userName, 64);
  w.Bytes(r.zero1, 16);
  w.Sub(EncodeStationBlock, r.station);
  w.Sub(EncodeNonceBlock, r.nonce);
  w.U32(r.zero2);
  w.Bytes(r.zero3, 256);
  w.Bytes(r.application, 260);
  w.Bytes(r.zero4, 64);
  w.Bytes(r.zero5, 64);
  w.Bytes(r.zero6, 64);
  w.U16(r.applicationNumber);
  w.U16(r.zero7);
  w.U32(r.registrationNumber);
  w.U16(r.agentNumber);
  w.U32(r.zero8);
  w.U32(r.zero9);
  w.U32(r.zero10);
  w.U16(r.verdict);
  return w.Done();
}
// Only the user name, station, nonce, application, application number, registration and agent
// numbers and verdict are read; every zero field is skipped.
size_t DecodeAppRecord(AppRecord& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.Bytes(r.userName, 64);
  d.Skip(16);
  d.Sub(DecodeStationBlock, r.station);
  d.Sub(DecodeNonceBlock, r.nonce);
  d.Skip(4 + 256);
  d.Bytes(r.application, 260);
  d.Skip(3 * 64);
  d.U16(r.applicationNumber);
  d.Skip(2);
  d.U32(r.registrationNumber);
  d.U16(r.agentNumber);
  d.Skip(12);
  d.U16(r.verdict);
  return d.Done();
}

// 64 + 256 + 2 + 4 + 2 + 2 + 2 + 4 + 16 + 4 + 4 = 360 bytes.
size_t EncodeWaitRecord(const WaitRecord& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.Bytes(r.userName, 64);
  w.Bytes(r.zero1, 256);
  w.U16(r.applicationNumber);
  w.U32(r.registrationNumber);
  w.U16(r.agentNumber);
  w.U16(r.zero2);
  w.U16(r.zero3);
  w.U32(r.zero4);
  w.Bytes(r.zero5, 16);
  w.U32(r.zero6);
  w.U32(r.zero7);
  return w.Done();
}
// After the agent number all 32 bytes of zero fields are skipped.
size_t DecodeWaitRecord(WaitRecord& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.Bytes(r.userName, 64);
  d.Skip(256);
  d.U16(r.applicationNumber);
  d.U32(r.registrationNumber);
  d.U16(r.agentNumber);
  d.Skip(2 + 2 + 4 + 16 + 4 + 4);
  return d.Done();
}

// 16 + 4 + 16 = 36 bytes, the same layout rpcGetNotifyAddress decodes field by field.
size_t EncodeNotifyAddress(const NotifyAddressResult& r, uint8_t* wire, uint16_t mode) {
  Writer w(wire, mode);
  w.Bytes(r.address, 16);
  w.U32(r.value);
  w.Bytes(r.block, 16);
  return w.Done();
}
size_t DecodeNotifyAddress(NotifyAddressResult& r, const uint8_t* wire, uint16_t mode) {
  Reader d(wire, mode);
  d.Bytes(r.address, 16);
  d.U32(r.value);
  d.Bytes(r.block, 16);
  return d.Done();
}
