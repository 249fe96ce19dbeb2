// Program resources as the framework reads them: string tables, dialogs, menus, accelerators.
// Each program registers its own set once, before its application object starts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace appframe {

struct DialogResource {
  std::string caption;
  std::vector<std::string> texts;  // the static texts, top to bottom
  std::string button;              // the one push button (OK)
};

struct MenuItem {
  std::string text;
  UINT id = 0;  // 0 for a popup or a separator
  std::vector<MenuItem> items;
};

struct Accelerator {
  std::string key;  // "Ctrl+N"
  UINT id;
};

struct ResourceSet {
  std::map<UINT, std::string> strings;
  std::map<UINT, DialogResource> dialogs;
  std::map<UINT, std::vector<MenuItem>> menus;
  std::map<UINT, std::vector<Accelerator>> accelerators;
  std::map<UINT, std::vector<std::string>> icons;  // XPM rows
};

void SetResources(const ResourceSet* resources);
const ResourceSet& Resources();

bool LoadResourceString(UINT id, std::string& text);

}  // namespace appframe
