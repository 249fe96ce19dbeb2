// Client stubs of the ten procedures: each encodes its arguments behind the call header, calls
// the transport and decodes the results into the caller's records. Status 0 = success.
#pragma once

#include <cstdint>

#include "protocol/wire_records.h"

uint16_t rpcGetVersion(const uint8_t destination[16], VersionRecord& version);
uint16_t rpcGetServiceInfo(const uint8_t destination[16], ServiceInfoRecord& info);
uint16_t rpcRegisterAgent(const uint8_t destination[16], RegistrationRecord& registration);
uint16_t rpcGetNotifyAddress(const uint8_t destination[16], uint8_t address[16], uint32_t& value, uint8_t block[16]);
uint16_t rpcRegisterNotifyAddress(const uint8_t destination[16], uint16_t agentNumber, const uint8_t address[16]);
uint16_t rpcListApplications(const uint8_t destination[16], uint16_t listArgument, AppListPage& page, uint32_t& cursor);
uint16_t rpcKeepAlive(const uint8_t destination[16], uint16_t agentNumber);
uint16_t rpcRequestApplication(const uint8_t destination[16], AppRecord& record);
uint16_t rpcReturnApplication(const uint8_t destination[16], AppRecord& record);
uint16_t rpcJoinWaitingList(const uint8_t destination[16], WaitRecord& record);
