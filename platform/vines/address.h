// VINES addresses on UDP/IPv4: bytes 0-3 the IPv4 address, 4-5 the port, both in network order.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vines {

void ToVinesAddress(const sockaddr_in& in, uint8_t address[16]);
sockaddr_in ToSocketAddress(const uint8_t address[16]);
// "127.0.0.1:5000" or "localhost:5000"; nullopt when malformed.
std::optional<sockaddr_in> ParseHostPort(const std::string& text);
std::optional<in_addr> ParseHost(const std::string& text);
std::string FormatAddress(const uint8_t address[16]);

}  // namespace vines
