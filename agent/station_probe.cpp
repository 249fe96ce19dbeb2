// Station probing for the agent's identity.
#include "agent/station_probe.h"

#include <algorithm>
#include <cstring>

#include "service/vines_client.h"

// Opens a socket and closes it at once only to learn its own address, then reads the network
// number from that address; a failed open or close returns its status.
uint16_t GetNetworkNumber(uint8_t[68], uint32_t* networkNumber) {
  uint32_t socket = 0;
  uint8_t ownAddress[16] = {};
  uint16_t status = Vines().OpenSocket(&socket, 3, 1, -1, ownAddress, 0);
  if (status != 0) return status;
  status = Vines().CloseSocket(socket);
  if (status != 0) return status;
  if (networkNumber) Vines().NetworkNumber(ownAddress, 0, networkNumber, 0, 0, 0, 0, 0);
  return 0;
}

uint16_t ParseHexAddress(const char* text, uint8_t bytes[16], uint32_t& count) {
  // Each pair of characters makes one byte: "3f" gives 3 * 16 + 15 = 63.
  auto value = [](char c) { return c >= '0' && c <= '9' ? c - 48 : c - 87; };
  count = 0;
  // At most the 16 bytes of the record; a final odd digit has no partner and is dropped.
  while (count < 16 && text[0] != '\0' && text[1] != '\0') {
    bytes[count++] = static_cast<uint8_t>(value(text[0]) * 16 + value(text[1]));
    text += 2;
  }
  return 0;
}

uint16_t GetStationAddress(uint8_t address[16], uint16_t& length) {
  int32_t size = 16;
  uint32_t networkNumber = 0;
  VnsAddressRecord record{};
  uint8_t info[68] = {};
  // When asking for the physical address returns a nonzero status, size becomes the count of bytes
  // parsed from the probe record.
  if (Vines().GetPhysicalAddress(&record, &size) != 0) {
    uint16_t status = GetNetworkNumber(info, &networkNumber);
    if (status != 0) return status;
    uint32_t count = 0;
    ParseHexAddress(reinterpret_cast<const char*>(info + 50), record.bytes, count);
    size = static_cast<int32_t>(count);
  }
  uint16_t status = Vines().QueryStation(&record);
  if (status != 0) return status;
  // An address of at least two bytes with a zero word is used as reported, clipped to 16 bytes.
  if (size >= 2 && record.word == 0) {
    size = std::min<int32_t>(size, 16);
    std::memcpy(address, record.bytes, static_cast<size_t>(size));
    length = static_cast<uint16_t>(size);
    return 0;
  }
  // The network number is probed here only when the first branch did not already fetch it.
  if (networkNumber == 0) {
    status = GetNetworkNumber(info, &networkNumber);
    if (status != 0) return status;
  }
  // The made address holds the network number lowest byte first, then one byte built from two
  // record values, then the record's first byte: 0x01020304 gives 04 03 02 01 as the first four
  // bytes.
  for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(networkNumber >> (8 * i));
  address[4] = static_cast<uint8_t>(info[49] << 4 | info[48]);
  address[5] = record.bytes[0];
  length = 6;
  return 0;
}
