// The workstation's identity as the agent reports it to the meter service: its station address
// and network number, probed through VINES. Statuses as VINES gives them.
#pragma once

#include <cstdint>

// The station's address: the physical address VINES reports, else one made of the network
// number and the station's values.
uint16_t GetStationAddress(uint8_t address[16], uint16_t& length);
// The network number of a socket's own address (the workstation record stays zero).
uint16_t GetNetworkNumber(uint8_t info[68], uint32_t* networkNumber);
// Hex digit pairs into bytes.
uint16_t ParseHexAddress(const char* text, uint8_t bytes[16], uint32_t& count);
