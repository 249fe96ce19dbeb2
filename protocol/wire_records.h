// The records exchanged with the meter service and their wire form: big-endian integers,
// fixed-length byte fields, no gaps. One encoder/decoder pair per record; each returns the wire
// bytes it covers. An encode mode whose low two bits are 0 only counts.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kEncodeCount = 0;
constexpr uint16_t kEncodeWrite = 1;

// Cleared at the start of every stub; while it is non-zero every encoder and decoder does nothing.
uint16_t& MarshalStatus();

// Primitives.
size_t EncodeU16(uint16_t value, uint8_t* wire, uint16_t mode);
size_t DecodeU16(uint16_t& value, const uint8_t* wire, uint16_t mode);
size_t EncodeU32(uint32_t value, uint8_t* wire, uint16_t mode);
size_t DecodeU32(uint32_t& value, const uint8_t* wire, uint16_t mode);
size_t EncodeBytes(const void* data, size_t n, uint8_t* wire, uint16_t mode);
size_t DecodeBytes(void* data, size_t n, const uint8_t* wire, uint16_t mode);

struct StationBlock {
  uint32_t networkNumber;
  uint16_t secondValue;
  uint16_t thirdValue;
  uint8_t physicalAddress[16];
  uint16_t physicalLength;
};
constexpr size_t kStationBlockWire = 26;

// The login nonce as VINES returns it; bytes 6 and 7 never travel.
struct NonceBlock {
  uint8_t bytes[16];
};
constexpr size_t kNonceBlockWire = 14;

struct VersionRecord {
  uint16_t major;
  uint16_t minor;
  uint16_t revision;
  uint32_t notRead1;
  uint32_t notRead2;
  uint16_t notRead3;
  uint32_t notRead4;
};
constexpr size_t kVersionRecordWire = 20;

struct ServiceInfoRecord {
  uint16_t words[6];  // words[3]: the keep-alive interval in seconds
  uint32_t longs[18];
};
constexpr size_t kServiceInfoRecordWire = 84;

struct RegistrationRecord {
  uint32_t registrationNumber;
  uint16_t agentNumber;
  uint16_t zero1;
  char userName[64];
  uint8_t zero2[16];
  StationBlock station;
  uint16_t zero3;
  NonceBlock nonce;
};
constexpr size_t kRegistrationRecordWire = 130;
// Where the fields that tell who an agent is stand in a registration's wire form.
constexpr size_t kRegistrationUserNameAt = 8;
constexpr size_t kRegistrationStationAt = 88;
constexpr size_t kRegistrationNonceAt = 116;

struct AppListEntry {
  char name[260];
  uint16_t notRead;
  uint32_t flags;  // 0x400: not metered
};
constexpr size_t kAppListEntryWire = 266;
constexpr uint32_t kNotMeteredFlag = 0x400;

struct AppListPage {
  uint16_t count;
  AppListEntry entries[10];
};
constexpr uint16_t kAppListPageCapacity = 10;

struct AppRecord {
  char userName[64];
  uint8_t zero1[16];
  StationBlock station;
  NonceBlock nonce;
  uint32_t zero2;
  uint8_t zero3[256];
  char application[260];
  uint8_t zero4[64];
  uint8_t zero5[64];
  uint8_t zero6[64];
  uint16_t applicationNumber;  // 0xFFFF in requests; the service's number in a request's reply
  uint16_t zero7;
  uint32_t registrationNumber;
  uint16_t agentNumber;
  uint32_t zero8;
  uint32_t zero9;
  uint32_t zero10;
  uint16_t verdict;  // the service's answer to a request
};
constexpr size_t kAppRecordWire = 856;
constexpr uint16_t kAnyApplication = 0xFFFF;

struct WaitRecord {
  char userName[64];
  uint8_t zero1[256];
  uint16_t applicationNumber;
  uint32_t registrationNumber;
  uint16_t agentNumber;
  uint16_t zero2;
  uint16_t zero3;
  uint32_t zero4;
  uint8_t zero5[16];
  uint32_t zero6;
  uint32_t zero7;
};
constexpr size_t kWaitRecordWire = 360;

struct NotifyAddressResult {
  uint8_t address[16];
  uint32_t value;
  uint8_t block[16];
};
constexpr size_t kNotifyAddressWire = 36;

size_t EncodeStationBlock(const StationBlock& r, uint8_t* wire, uint16_t mode);
size_t DecodeStationBlock(StationBlock& r, const uint8_t* wire, uint16_t mode);
size_t EncodeNonceBlock(const NonceBlock& r, uint8_t* wire, uint16_t mode);
size_t DecodeNonceBlock(NonceBlock& r, const uint8_t* wire, uint16_t mode);
size_t EncodeVersionRecord(const VersionRecord& r, uint8_t* wire, uint16_t mode);
size_t DecodeVersionRecord(VersionRecord& r, const uint8_t* wire, uint16_t mode);
size_t EncodeServiceInfoRecord(const ServiceInfoRecord& r, uint8_t* wire, uint16_t mode);
size_t DecodeServiceInfoRecord(ServiceInfoRecord& r, const uint8_t* wire, uint16_t mode);
size_t EncodeRegistrationRecord(const RegistrationRecord& r, uint8_t* wire, uint16_t mode);
size_t DecodeRegistrationRecord(RegistrationRecord& r, const uint8_t* wire, uint16_t mode);
size_t EncodeAppListEntry(const AppListEntry& r, uint8_t* wire, uint16_t mode);
size_t DecodeAppListEntry(AppListEntry& r, const uint8_t* wire, uint16_t mode);
// The page's entries only; the cursor after them is the stub's.
size_t EncodeAppListPage(const AppListPage& r, uint8_t* wire, uint16_t mode);
size_t DecodeAppListPage(AppListPage& r, const uint8_t* wire, uint16_t mode);
size_t EncodeAppRecord(const AppRecord& r, uint8_t* wire, uint16_t mode);
size_t DecodeAppRecord(AppRecord& r, const uint8_t* wire, uint16_t mode);
size_t EncodeWaitRecord(const WaitRecord& r, uint8_t* wire, uint16_t mode);
size_t DecodeWaitRecord(WaitRecord& r, const uint8_t* wire, uint16_t mode);
size_t EncodeNotifyAddress(const NotifyAddressResult& r, uint8_t* wire, uint16_t mode);
size_t DecodeNotifyAddress(NotifyAddressResult& r, const uint8_t* wire, uint16_t mode);
