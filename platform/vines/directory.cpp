#include "platform/vines/directory.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "platform/vines/address.h"
#include "platform/vines/vnsapi.h"

namespace vines {

std::string DirectoryPath() {
  if (const char* path = std::getenv("VINES_DIRECTORY"); path && *path) return path;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/vines/directory.ini";
  return "/etc/vines/directory.ini";
}

std::optional<win::IniFile> LoadDirectory() {
  auto directory = win::IniFile::Load(DirectoryPath());
  // A line the directory cannot place may be a service or attribute gone wrong: refuse it all.
  if (!directory || !directory->MalformedLines().empty()) return std::nullopt;
  return directory;
}

uint16_t LookUpService(const std::string& name, sockaddr_in& address) {
  auto directory = LoadDirectory();
  if (!directory) return VNS_DIRECTORY_UNREADABLE;
  auto value = directory->Get("services", name);
  if (!value) return VNS_NO_SUCH_NAME;
  auto parsed = ParseHostPort(*value);
  if (!parsed) return VNS_BAD_HOST_PORT;
  address = *parsed;
  return 0;
}

uint16_t LookUpAttribute(const std::string& user, const std::string& attribute, std::string& value) {
  auto directory = LoadDirectory();
  if (!directory) return VNS_DIRECTORY_UNREADABLE;
  auto found = directory->Get("attributes", user + ":" + attribute);
  if (!found) return VNS_NO_SUCH_NAME;
  value = *found;
  return 0;
}

in_addr WorkstationAddress() {
  if (const char* env = std::getenv("VINES_HOST_ADDRESS"); env && *env)
    if (auto a = ParseHost(env)) return *a;
  if (auto directory = LoadDirectory())
    if (auto configured = directory->Get("station", "address"))
      if (auto a = ParseHost(*configured)) return *a;
  return in_addr{htonl(INADDR_LOOPBACK)};
}

}  // namespace vines
