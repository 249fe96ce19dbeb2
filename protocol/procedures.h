// The meter service's procedure numbers.
#pragma once

#include <cstdint>

// These values fill the 16-bit procedure field of a call header; the numbers between them have no
// name.
enum class Procedure : uint16_t {
  kGetVersion = 1,
  kRequestApplication = 4,
  kReturnApplication = 5,
  kJoinWaitingList = 6,
  kGetNotifyAddress = 21,
  kGetServiceInfo = 30,
  kListApplications = 31,
  kRegisterAgent = 32,
  kRegisterNotifyAddress = 37,
  kKeepAlive = 38,
};
