/*
 * Finds a non-zero MAC address for this workstation from Linux's /proc and /sys. The interface of
 * the default route (destination 00000000 in /proc/net/route) is tried first. Otherwise each entry
 * of /sys/class/net is tried in directory order until one gives a readable, non-zero address.
 */
#include "platform/vines/station.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vines {
namespace {

std::string DefaultRouteInterface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (fields >> iface >> destination && destination == "00000000") return iface;
  }
  return {};
}

bool ReadMac(const std::string& iface, uint8_t mac[6]) {
  // Skipping lo and names containing '/' keeps the path inside one interface folder under
  // /sys/class/net.
  if (iface.empty() || iface == "lo" || iface.find('/') != std::string::npos) return false;
  std::ifstream in("/sys/class/net/" + iface + "/address");
  std::string text;
  if (!std::getline(in, text)) return false;
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  // An all-zero address counts as none, so the caller moves on to the next interface.
  bool any = false;
  for (int i = 0; i < 6; ++i) {
    mac[i] = static_cast<uint8_t>(v[i]);
    any = any || mac[i] != 0;
  }
  return any;
}

}  // namespace

bool PhysicalAddress(uint8_t mac[6]) {
  if (ReadMac(DefaultRouteInterface(), mac)) return true;
  DIR* dir = ::opendir("/sys/class/net");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (ReadMac(entry->d_name, mac)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace vines
