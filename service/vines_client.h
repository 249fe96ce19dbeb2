// The VINES operations the agent uses, as one table bound to libvnsapi32.so at start-up.
// Tests replace the table with fakes.
#pragma once

#include <cstdint>

#include "platform/vines/vnsapi.h"

struct VinesApi {
  uint16_t (*OpenSocket)(uint32_t* socket, int32_t type, int32_t flags, int32_t port, uint8_t ownAddress[16],
                         int32_t reserved);                                           // ordinal 10
  uint16_t (*Receive)(IoDescriptor* io);                                              // ordinal 11
  uint16_t (*Send)(IoDescriptor* io);                                                 // ordinal 12
  uint16_t (*CloseSocket)(uint32_t socket);                                           // ordinal 14
  uint16_t (*QueryStation)(VnsAddressRecord* record);                                 // ordinal 15
  uint16_t (*BindService)(const char* name, uint8_t address[16], uint8_t scratch[64]);  // ordinal 42
  uint16_t (*CompleteName)(char name[65]);                                            // ordinal 49
  uint16_t (*EndUse)();                                                               // ordinal 163
  uint16_t (*GetLoginName)(char* name);                                               // ordinal 180
  uint16_t (*GetLoginNonce)(uint8_t nonce[16]);                                       // ordinal 184
  uint16_t (*GetPhysicalAddress)(VnsAddressRecord* record, int32_t* size);            // ordinal 210
  uint16_t (*ReadAttribute)(const char* user, const char* attribute, char value[68], char second[68]);  // 340
  uint16_t (*ToDescriptorAddress)(const uint8_t in[16], uint8_t out[16]);             // ordinal 505
  uint16_t (*NetworkNumber)(const uint8_t address[16], int32_t zero, uint32_t* number, int32_t, int32_t, int32_t,
                            int32_t, int32_t);                                        // ordinal 521
  uint16_t (*PrepareReceiveAddress)(uint8_t addressWords[16]);                        // ordinal 535
};

// The table in force: the library's exports unless a test installed another.
const VinesApi& Vines();
void SetVinesApi(const VinesApi& api);
const VinesApi& LibraryVinesApi();
