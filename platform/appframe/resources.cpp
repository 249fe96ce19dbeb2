// The program's resource set, registered once at start-up.
#include "platform/appframe/resources.h"

namespace appframe {
namespace {
const ResourceSet*& Current() {
  static const ResourceSet* current = nullptr;
  return current;
}
}  // namespace

void SetResources(const ResourceSet* resources) { Current() = resources; }

const ResourceSet& Resources() {
  static const ResourceSet empty;
  return Current() ? *Current() : empty;
}

bool LoadResourceString(UINT id, std::string& text) {
  auto& strings = Resources().strings;
  auto it = strings.find(id);
  if (it == strings.end()) return false;
  text = it->second;
  return true;
}

}  // namespace appframe
