// The event report an agent sends on its datagram socket when a program that is not metered
// starts or ends. Its wire form is 394 bytes at the head of a 430-byte datagram.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/wire_records.h"

struct EventRecord {
  char userName[64];
  uint8_t serviceAddress[16];
  char modulePath[260];
  uint32_t event;  // 1 start, 2 end
  uint32_t registrationNumber;
  uint16_t agentNumber;
  uint32_t reserved;
  NonceBlock nonce;
  StationBlock station;
};
constexpr uint32_t kEventStart = 1;
constexpr uint32_t kEventEnd = 2;
constexpr size_t kEventRecordWire = 394;
constexpr uint32_t kEventDatagramLength = 430;
constexpr size_t kEventBufferSize = 520;

size_t EncodeEventRecord(const EventRecord& record, uint8_t* buffer, uint16_t mode);
size_t DecodeEventRecord(EventRecord& record, const uint8_t* wire, uint16_t mode);
