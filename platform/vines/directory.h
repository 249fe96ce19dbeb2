// The VINES directory: one INI file naming services ([services] Name@Group@Org = host:port),
// users' attributes ([attributes] Name@Group@Org:!attribute = value) and this workstation
// ([station] address = IPv4 address).
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "platform/win/ini_file.h"

namespace vines {

std::string DirectoryPath();
// The directory, or nullopt when it cannot be read.
std::optional<win::IniFile> LoadDirectory();

// Status 0 with the address, or VNS_DIRECTORY_UNREADABLE / VNS_NO_SUCH_NAME / VNS_BAD_HOST_PORT.
uint16_t LookUpService(const std::string& name, sockaddr_in& address);
uint16_t LookUpAttribute(const std::string& user, const std::string& attribute, std::string& value);
// The address sockets bind to: VINES_HOST_ADDRESS, the directory's [station] address, 127.0.0.1.
in_addr WorkstationAddress();

}  // namespace vines
