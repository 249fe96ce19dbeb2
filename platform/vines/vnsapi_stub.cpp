// The library's exports before the network exists: every operation reports that it failed.
#include "platform/vines/vnsapi.h"

namespace {
// 1 is none of the header's named statuses, so callers see a failure distinct from every specific
// cause.
constexpr uint16_t kNotAvailable = 1;
}

extern "C" {
uint16_t VnsOpenSocket(uint32_t*, int32_t, int32_t, int32_t, uint8_t*, int32_t) { return kNotAvailable; }
uint16_t VnsReceive(IoDescriptor*) { return kNotAvailable; }
uint16_t VnsSend(IoDescriptor*) { return kNotAvailable; }
uint16_t VnsCloseSocket(uint32_t) { return kNotAvailable; }
uint16_t VnsQueryStation(VnsAddressRecord*) { return kNotAvailable; }
uint16_t VnsBindService(const char*, uint8_t*, uint8_t*) { return kNotAvailable; }
uint16_t VnsCompleteName(char*) { return kNotAvailable; }
// Succeeds because no socket was ever opened that would need closing.
uint16_t VnsEndUse(void) { return 0; }
uint16_t VnsGetLoginName(char*) { return kNotAvailable; }
uint16_t VnsGetLoginNonce(uint8_t*) { return kNotAvailable; }
uint16_t VnsGetPhysicalAddress(VnsAddressRecord*, int32_t*) { return kNotAvailable; }
uint16_t VnsReadAttribute(const char*, const char*, char*, char*) { return kNotAvailable; }
uint16_t VnsToDescriptorAddress(const uint8_t*, uint8_t*) { return kNotAvailable; }
uint16_t VnsNetworkNumber(const uint8_t*, int32_t, uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return kNotAvailable;
}
uint16_t VnsPrepareReceiveAddress(uint8_t*) { return kNotAvailable; }
// Clears the name so that a caller reading it despite the failure finds an empty string.
uint16_t VnsGetUserName(char* name) {
  if (name) name[0] = '\0';
  return kNotAvailable;
}
void VnsDone(void) {}
}
