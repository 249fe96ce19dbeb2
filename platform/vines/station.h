// The workstation's physical address: the MAC of the interface that carries the default route,
// else of the first other interface that has one.
#pragma once

#include <cstdint>

namespace vines {
bool PhysicalAddress(uint8_t mac[6]);
}
