/*
 * Converts between IPv4 socket addresses and the 16-byte VINES address, and between socket
 * addresses and host:port text. Address and port are copied as raw bytes, so they stay in network
 * order on both sides with no byte swapping. Only a port read from or printed as text goes through
 * htons or ntohs.
 */
#include "platform/vines/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace vines {

void ToVinesAddress(const sockaddr_in& in, uint8_t address[16]) {
  // Bytes 6 to 15 are always zero.
  std::memset(address, 0, 16);
  std::memcpy(address, &in.sin_addr.s_addr, 4);
  std::memcpy(address + 4, &in.sin_port, 2);
}

sockaddr_in ToSocketAddress(const uint8_t address[16]) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr.s_addr, address, 4);
  std::memcpy(&in.sin_port, address + 4, 2);
  return in;
}

std::optional<in_addr> ParseHost(const std::string& text) {
  in_addr a{};
  if (text == "localhost") return in_addr{htonl(INADDR_LOOPBACK)};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<sockaddr_in> ParseHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  auto host = ParseHost(text.substr(0, colon));
  if (!host) return std::nullopt;
  std::string port = text.substr(colon + 1);
  // Allowing at most five digits keeps stoul in range and rejects the signs and spaces stoul would
  // accept. Values from 65536 to 99999 still fail the check below.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = *host;
  in.sin_port = htons(static_cast<uint16_t>(value));
  return in;
}

std::string FormatAddress(const uint8_t address[16]) {
  sockaddr_in in = ToSocketAddress(address);
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
}

}  // namespace vines
