// The VINES directory: one INI file naming services ([services] Name@Group@Org = host:port, or
// several host:port separated by commas: instances of one service), users' attributes
// ([attributes] Name@Group@Org:!attribute = value) and this workstation ([station] address).
#pragma once

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/ini_file.h"

namespace vines {

std::string DirectoryPath();
// The directory, or nullopt when it cannot be read.
std::optional<win::IniFile> LoadDirectory();

// Status 0 with the service's addresses in their listed order (at least one), or
// VNS_DIRECTORY_UNREADABLE / VNS_NO_SUCH_NAME / VNS_BAD_HOST_PORT.
uint16_t LookUpService(const std::string& name, std::vector<sockaddr_in>& addresses);
uint16_t LookUpAttribute(const std::string& user, const std::string& attribute, std::string& value);
// The address sockets bind to: VINES_HOST_ADDRESS, the directory's [station] address, 127.0.0.1.
in_addr WorkstationAddress();

// A service's value split at its commas and trimmed; nullopt when empty or any part is not a
// host:port.
std::optional<std::vector<std::string>> SplitServiceAddresses(const std::string& value);
std::string JoinServiceAddresses(const std::vector<std::string>& addresses);
// Adds address to the service's list unless an entry names the same address already, and drops
// `replaced` (an address this instance registered before) when given. Returns an error text.
std::string AddServiceAddress(win::IniFile& directory, const std::string& service, const std::string& address,
                              const std::string& replaced = {});
// Removes one address; the service goes when its list becomes empty. Returns an error text.
std::string RemoveServiceAddress(win::IniFile& directory, const std::string& service, const std::string& address);

// The directory for showing or changing: empty when the file does not exist yet. Returns an
// error text when it exists but cannot be read or has a malformed line.
std::string ReadDirectory(win::IniFile& directory);
// Reads, changes and writes the directory under a lock on its folder, so that writers at the
// same moment (instances registering together) never lose each other's change. A missing file
// starts empty; an unreadable or malformed one is refused, never overwritten. edit returns an
// error text, or "" to save. Returns "" or the error.
std::string EditDirectory(const std::function<std::string(win::IniFile&)>& edit);

// What `meterd --register` does: the service lists this instance's address, and the address it
// registered at its last start (remembered in `memoryFile`) when that differs is taken out.
std::string RegisterInstance(const std::string& service, const std::string& address, const std::string& memoryFile);

}  // namespace vines
