// Golden bytes of every record, both ways: field values give exactly these bytes, and these
// bytes decode to the same values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "protocol/event_record.h"
#include "protocol/wire_records.h"

namespace {

// One run of expected bytes at a given offset in a record; any byte no segment covers must encode
// as zero.
struct Segment {
  size_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// The zero fill makes unset fields and gaps between fields part of the expectation, so an encoder
// that leaves garbage in a gap fails.
std::vector<uint8_t> Expected(size_t length, const std::vector<Segment>& segments) {
  std::vector<uint8_t> out(length, 0);
  for (auto& s : segments) std::copy(s.bytes.begin(), s.bytes.end(), out.begin() + static_cast<long>(s.offset));
  return out;
}

// The station block is 26 bytes. The network number goes out big-endian at 0, the next two values
// as 16-bit at 4 and 6, and the physical address at 8 with zeros up to 23. The physical length is
// a 16-bit value at 24.
StationBlock SampleStation() {
  StationBlock s{};
  s.networkNumber = 0x7F000001;
  s.secondValue = 0x0102;
  s.thirdValue = 0x0304;
  const uint8_t mac[] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
  std::memcpy(s.physicalAddress, mac, 6);
  s.physicalLength = 6;
  return s;
}
const std::vector<uint8_t> kStationWire = {0x7F, 0, 0, 1, 0x01, 0x02, 0x03, 0x04, 0x02, 0x42, 0xAC, 0x11, 0x00,
                                           0x02, 0,    0, 0, 0, 0,    0,    0,    0,    0,    0,    0x00, 0x06};

NonceBlock SampleNonce() {
  NonceBlock n{};
  // The sixteen values 0x10 to 0x1F differ from one another, so any reordering on the wire shows
  // in kNonceWire.
  for (int i = 0; i < 16; ++i) n.bytes[i] = static_cast<uint8_t>(0x10 + i);
  return n;
}
// Bytes 0-5 as they are, then 11-8, then 15-12; 6 and 7 stay home.
const std::vector<uint8_t> kNonceWire = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x1B,
                                         0x1A, 0x19, 0x18, 0x1F, 0x1E, 0x1D, 0x1C};

// The service reads who an agent is straight from these bytes.
static_assert(kRegistrationUserNameAt == 8 && kRegistrationStationAt == 88 && kRegistrationNonceAt == 116);

// encode takes the output buffer and a mode and returns the length it produced or would produce.
// checkDecode decodes the golden bytes and checks the fields.
struct Golden {
  std::string name;
  size_t length;
  std::function<size_t(uint8_t*, uint16_t)> encode;
  std::vector<Segment> segments;
  std::function<void(const uint8_t*)> checkDecode;
};

std::vector<Golden> Cases() {
  std::vector<Golden> cases;
  cases.push_back({"StationBlock", 26,
                   [](uint8_t* w, uint16_t m) { return EncodeStationBlock(SampleStation(), w, m); },
                   {{0, kStationWire}},
                   [](const uint8_t* w) {
                     StationBlock s{};
                     // Decoding must consume all 26 bytes and give back every field of the sample,
                     // including the six-byte address and its length.
                     EXPECT_EQ(26u, DecodeStationBlock(s, w, kEncodeWrite));
                     EXPECT_EQ(0, std::memcmp(&s, &static_cast<const StationBlock&>(SampleStation()), sizeof s));
                   }});
  cases.push_back({"NonceBlock", 14, [](uint8_t* w, uint16_t m) { return EncodeNonceBlock(SampleNonce(), w, m); },
                   {{0, kNonceWire}},
                   [](const uint8_t* w) {
                     NonceBlock n{};
                     // Bytes 6 and 7 are preset so that the decode shows it leaves the two bytes
                     // that never go out.
                     n.bytes[6] = 0xA6;
                     n.bytes[7] = 0xA7;
                     EXPECT_EQ(14u, DecodeNonceBlock(n, w, kEncodeWrite));
                     NonceBlock expected = SampleNonce();
                     expected.bytes[6] = 0xA6;  // not sent, so left as it was
                     expected.bytes[7] = 0xA7;
                     EXPECT_EQ(0, std::memcmp(n.bytes, expected.bytes, 16));
                   }});
  cases.push_back({"VersionRecord", 20,
                   [](uint8_t* w, uint16_t m) {
                     // Major, minor and revision go out as 16-bit values at 0, 2 and 4. The other
                     // fields are zero here, so the rest of the 20 bytes is zero.
                     VersionRecord v{1, 10, 3, 0, 0, 0, 0};
                     return EncodeVersionRecord(v, w, m);
                   },
                   {{0, {0, 1, 0, 10, 0, 3}}},
                   [](const uint8_t* w) {
                     VersionRecord v{};
                     EXPECT_EQ(20u, DecodeVersionRecord(v, w, kEncodeWrite));
                     EXPECT_EQ(1, v.major);
                     EXPECT_EQ(10, v.minor);
                     EXPECT_EQ(3, v.revision);
                   }});
  cases.push_back({"ServiceInfoRecord", 84,
                   [](uint8_t* w, uint16_t m) {
                     ServiceInfoRecord r{};
                     // The words sit at 2-byte steps from 0 and the longs at 4-byte steps from 12,
                     // so words[3] is at 6 and longs[17] at 12 + 17 * 4 = 80, which ends the
                     // record at 84.
                     r.words[3] = 150;
                     r.longs[0] = 0x01020304;
                     r.longs[17] = 0xA0B0C0D0;
                     return EncodeServiceInfoRecord(r, w, m);
                   },
                   {{6, {0x00, 0x96}}, {12, {1, 2, 3, 4}}, {80, {0xA0, 0xB0, 0xC0, 0xD0}}},
                   [](const uint8_t* w) {
                     ServiceInfoRecord r{};
                     EXPECT_EQ(84u, DecodeServiceInfoRecord(r, w, kEncodeWrite));
                     EXPECT_EQ(150, r.words[3]);
                     EXPECT_EQ(0xA0B0C0D0u, r.longs[17]);
                   }});
  // The registration number takes 4 bytes at 0 and the agent number 2 bytes at 4. The user name
  // starts at 8, the station at 88 and the nonce at 116, and 116 + 14 = 130.
  cases.push_back({"RegistrationRecord", 130,
                   [](uint8_t* w, uint16_t m) {
                     RegistrationRecord r{};
                     r.registrationNumber = 0x11223344;
                     r.agentNumber = 0x5566;
                     std::strcpy(r.userName, "alice@Sales@Acme");
                     r.station = SampleStation();
                     r.nonce = SampleNonce();
                     return EncodeRegistrationRecord(r, w, m);
                   },
                   {{0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                    {8, Text("alice@Sales@Acme")},
                    {88, kStationWire},
                    {116, kNonceWire}},
                   [](const uint8_t* w) {
                     RegistrationRecord r{};
                     EXPECT_EQ(130u, DecodeRegistrationRecord(r, w, kEncodeWrite));
                     EXPECT_EQ(0x11223344u, r.registrationNumber);
                     EXPECT_EQ(0x5566, r.agentNumber);
                     EXPECT_STREQ("alice@Sales@Acme", r.userName);
                     EXPECT_EQ(6, r.station.physicalLength);
                     // nonce.bytes[11] holds 0x1B again, which shows the decoder undoes the wire
                     // order of the nonce.
                     EXPECT_EQ(0x1B, r.nonce.bytes[11]);
                   }});
  // The name starts at 0 and the flags are a big-endian 32-bit value at 262, so 0x401 goes out as
  // 0, 0, 0x04, 0x01.
  cases.push_back({"AppListEntry", 266,
                   [](uint8_t* w, uint16_t m) {
                     AppListEntry e{};
                     std::strcpy(e.name, "EDIT");
                     e.flags = 0x401;
                     return EncodeAppListEntry(e, w, m);
                   },
                   {{0, Text("EDIT")}, {262, {0, 0, 0x04, 0x01}}},
                   [](const uint8_t* w) {
                     AppListEntry e{};
                     EXPECT_EQ(266u, DecodeAppListEntry(e, w, kEncodeWrite));
                     EXPECT_STREQ("EDIT", e.name);
                     EXPECT_EQ(0x401u, e.flags);
                   }});
  // kAnyApplication goes out as 0xFF, 0xFF at 832, the registration and agent numbers at 836 and
  // 840, and the verdict 11008 as 0x2B, 0x00 at 854.
  cases.push_back({"AppRecord", 856,
                   [](uint8_t* w, uint16_t m) {
                     AppRecord r{};
                     std::strcpy(r.userName, "alice@Sales@Acme");
                     r.station = SampleStation();
                     r.nonce = SampleNonce();
                     std::strcpy(r.application, "Z:\\USR\\BIN\\XCLOCK");
                     r.applicationNumber = kAnyApplication;
                     r.registrationNumber = 0x11223344;
                     r.agentNumber = 0x5566;
                     r.verdict = 11008;
                     return EncodeAppRecord(r, w, m);
                   },
                   {{0, Text("alice@Sales@Acme")},
                    {80, kStationWire},
                    {106, kNonceWire},
                    {380, Text("Z:\\USR\\BIN\\XCLOCK")},
                    {832, {0xFF, 0xFF}},
                    {836, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                    {854, {0x2B, 0x00}}},
                   [](const uint8_t* w) {
                     AppRecord r{};
                     EXPECT_EQ(856u, DecodeAppRecord(r, w, kEncodeWrite));
                     EXPECT_STREQ("Z:\\USR\\BIN\\XCLOCK", r.application);
                     EXPECT_EQ(kAnyApplication, r.applicationNumber);
                     EXPECT_EQ(0x11223344u, r.registrationNumber);
                     EXPECT_EQ(0x5566, r.agentNumber);
                     EXPECT_EQ(11008, r.verdict);
                   }});
  // The application number is 16-bit at 320, followed at once by the registration number at 322
  // and the agent number at 326.
  cases.push_back({"WaitRecord", 360,
                   [](uint8_t* w, uint16_t m) {
                     WaitRecord r{};
                     std::strcpy(r.userName, "alice@Sales@Acme");
                     r.applicationNumber = 7;
                     r.registrationNumber = 0x11223344;
                     r.agentNumber = 0x5566;
                     return EncodeWaitRecord(r, w, m);
                   },
                   {{0, Text("alice@Sales@Acme")}, {320, {0x00, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}},
                   [](const uint8_t* w) {
                     WaitRecord r{};
                     EXPECT_EQ(360u, DecodeWaitRecord(r, w, kEncodeWrite));
                     EXPECT_EQ(7, r.applicationNumber);
                     EXPECT_EQ(0x5566, r.agentNumber);
                   }});
  // The address takes the first 16 bytes and the value is big-endian at 16. The block follows at
  // 20, so block[15] is the last byte, 35.
  cases.push_back({"NotifyAddress", 36,
                   [](uint8_t* w, uint16_t m) {
                     NotifyAddressResult r{};
                     r.address[0] = 127;
                     r.address[5] = 0x91;
                     r.value = 0x01020304;
                     r.block[15] = 9;
                     return EncodeNotifyAddress(r, w, m);
                   },
                   {{0, {127}}, {5, {0x91}}, {16, {1, 2, 3, 4}}, {35, {9}}},
                   [](const uint8_t* w) {
                     NotifyAddressResult r{};
                     EXPECT_EQ(36u, DecodeNotifyAddress(r, w, kEncodeWrite));
                     EXPECT_EQ(0x91, r.address[5]);
                     EXPECT_EQ(0x01020304u, r.value);
                   }});
  // The event is 32-bit at 340, so kEventEnd goes out as 0, 0, 0, 2. The registration number,
  // agent number and reserved value follow it directly, then the nonce at 354, and the station's
  // 26 bytes from 368 reach byte 393.
  cases.push_back({"EventRecord", kEventRecordWire,
                   [](uint8_t* w, uint16_t m) {
                     EventRecord r{};
                     std::strcpy(r.userName, "alice@Sales@Acme");
                     r.serviceAddress[0] = 127;
                     r.serviceAddress[5] = 0x92;
                     std::strcpy(r.modulePath, "Z:\\USR\\BIN\\XTERM");
                     r.event = kEventEnd;
                     r.registrationNumber = 0x11223344;
                     r.agentNumber = 0x5566;
                     r.reserved = 0x0A0B0C0D;
                     r.nonce = SampleNonce();
                     r.station = SampleStation();
                     return EncodeEventRecord(r, w, m);
                   },
                   {{0, Text("alice@Sales@Acme")},
                    {64, {127}},
                    {69, {0x92}},
                    {80, Text("Z:\\USR\\BIN\\XTERM")},
                    {340, {0, 0, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x0A, 0x0B, 0x0C, 0x0D}},
                    {354, kNonceWire},
                    {368, kStationWire}},
                   [](const uint8_t* w) {
                     EventRecord r{};
                     EXPECT_EQ(kEventRecordWire, DecodeEventRecord(r, w, kEncodeWrite));
                     EXPECT_STREQ("alice@Sales@Acme", r.userName);
                     EXPECT_EQ(0x92, r.serviceAddress[5]);
                     EXPECT_STREQ("Z:\\USR\\BIN\\XTERM", r.modulePath);
                     EXPECT_EQ(kEventEnd, r.event);
                     EXPECT_EQ(0x11223344u, r.registrationNumber);
                     EXPECT_EQ(0x5566, r.agentNumber);
                     EXPECT_EQ(0x0A0B0C0Du, r.reserved);
                     EXPECT_EQ(0x1B, r.nonce.bytes[11]);
                     EXPECT_EQ(0, std::memcmp(&r.station, &static_cast<const StationBlock&>(SampleStation()), sizeof r.station));
                   }});
  return cases;
}

// MarshalStatus is shared state that every encoder and decoder checks. Zeroing it both before and
// after each test keeps a test that sets it from affecting the others.
class WireRecords : public ::testing::Test {
 protected:
  void SetUp() override { MarshalStatus() = 0; }
  void TearDown() override { MarshalStatus() = 0; }
};

TEST_F(WireRecords, GoldenBytesBothWays) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Eight spare bytes of 0xAA after the record catch any write past its end.
    std::vector<uint8_t> wire(c.length + 8, 0xAA);
    std::vector<uint8_t> expected = Expected(c.length, c.segments);
    ASSERT_EQ(c.length, c.encode(wire.data(), kEncodeWrite));
    EXPECT_EQ(expected, std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(c.length)));
    EXPECT_EQ(0xAA, wire[c.length]);  // nothing past the record
    // Decoding from the golden bytes rather than from the encoder's output keeps the decode check
    // apart from the encode check.
    c.checkDecode(expected.data());
  }
}

// Each mode tried here other than kEncodeWrite only counts: it returns the record's length and
// leaves the buffer untouched.
TEST_F(WireRecords, CountingModeWritesNothingAndGivesTheSameLength) {
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> wire(c.length, 0xAA);
    for (uint16_t mode : {uint16_t{0}, uint16_t{4}, uint16_t{0xFFFC}})
      EXPECT_EQ(c.length, c.encode(wire.data(), mode));
    EXPECT_EQ(std::vector<uint8_t>(c.length, 0xAA), wire);
  }
}

// The status stays 7 for the whole test and TearDown clears it.
TEST_F(WireRecords, ANonZeroMarshalStatusStopsEveryEncoderAndDecoder) {
  MarshalStatus() = 7;
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> wire(c.length, 0xAA);
    EXPECT_EQ(0u, c.encode(wire.data(), kEncodeWrite));
    EXPECT_EQ(std::vector<uint8_t>(c.length, 0xAA), wire);
  }
  AppRecord r{};
  std::vector<uint8_t> wire(856, 0x41);
  EXPECT_EQ(0u, DecodeAppRecord(r, wire.data(), kEncodeWrite));
  // The wire is full of 0x41, so a zero first byte of userName shows the decoder returned 0
  // without filling the record.
  EXPECT_EQ(0, r.userName[0]);
}

// A page is a big-endian 16-bit count followed by that many 266-byte entries. A count above ten
// gives 0 and resets the page's count, here from 3.
TEST_F(WireRecords, PageOfMoreThanTenEntriesYieldsNone) {
  std::vector<uint8_t> wire(2 + 11 * 266 + 4, 0);
  wire[1] = 11;
  AppListPage page{};
  page.count = 3;
  EXPECT_EQ(0u, DecodeAppListPage(page, wire.data(), kEncodeWrite));
  EXPECT_EQ(0, page.count);
  wire[1] = 2;
  std::memcpy(&wire[2], "EDIT", 4);
  std::memcpy(&wire[2 + 266], "CALC", 4);
  // With a count of 2, the consumed length covers only the count and those two entries, and leaves
  // the bytes after them unread.
  EXPECT_EQ(2u + 2 * 266, DecodeAppListPage(page, wire.data(), kEncodeWrite));
  EXPECT_EQ(2, page.count);
  EXPECT_STREQ("CALC", page.entries[1].name);
}

}  // namespace
