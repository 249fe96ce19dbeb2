// The `vines` tool: log in and out on this workstation, show who is logged in, and keep the
// directory of services, attributes and this workstation's address.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "common/version.h"
#include "platform/vines/address.h"
#include "platform/vines/directory.h"
#include "platform/vines/login_state.h"
#include "platform/vines/vnsapi.h"
#include "platform/win/ini_file.h"
#include "platform/win/win32.h"
#include "platform/win/window.h"

namespace {

int Fail(const std::string& message) {
  std::cerr << "vines: " << message << "\n";
  return 1;
}

// Tells every top-level window of the desktop that the login changed (wParam 1 in, 0 out).
void BroadcastLogin(bool in) {
  UINT message = RegisterWindowMessageA("VM_LOGINLOGOUT");
  PostMessageA(HWND_BROADCAST, message, in ? 1 : 0, 0);
  win::PumpPending();
}

std::string StateError(uint16_t status) {
  switch (status) {
    case VNS_STATE_UNSAFE:
      return "login state folder " + vines::StateFolder() + " is not private to this user";
    case VNS_BAD_ARGUMENT:
      return "not a user name of the form Name@Group@Organization";
    default:
      return "cannot write the login state in " + vines::StateFolder();
  }
}

// The directory as it stands, or an empty one when the file does not exist yet.
bool LoadForEdit(win::IniFile& directory, std::string& error) {
  std::string path = vines::DirectoryPath();
  if (::access(path.c_str(), F_OK) != 0) return true;
  auto loaded = win::IniFile::Load(path);
  if (!loaded) {
    error = "cannot read the directory " + path;
    return false;
  }
  if (!loaded->MalformedLines().empty()) {
    error = "directory " + path + ": line " + std::to_string(loaded->MalformedLines().front()) +
            " is not a [section] or key=value";
    return false;
  }
  directory = *loaded;
  return true;
}

// A field must not be able to start a line or a section of its own in the file.
bool IsPlainField(const std::string& text, bool isKey) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || (isKey && (c == '=' || c == '[' || c == ']'))) return false;
  return !text.empty();
}

int SaveDirectory(const win::IniFile& directory) {
  std::string path = vines::DirectoryPath();
  if (!directory.Save(path)) return Fail("cannot write the directory " + path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"VINES login and directory on this workstation"};
  app.set_version_flag("--version", std::string("vines ") + meter::kVersion);
  app.require_subcommand(1);

  std::string name;
  auto* login = app.add_subcommand("login", "log in as Name@Group@Organization");
  login->add_option("name", name, "the user's VINES name")->required();
  auto* logout = app.add_subcommand("logout", "log out");
  auto* whoami = app.add_subcommand("whoami", "print the user logged in here");

  auto* directory = app.add_subcommand("directory", "show or change the VINES directory");
  std::string key, value;
  auto* addService = directory->add_subcommand("add-service", "name a service's host:port");
  addService->add_option("name", key, "Item@Group@Organization")->required();
  addService->add_option("address", value, "host:port")->required();
  auto* removeService = directory->add_subcommand("remove-service", "forget a service");
  removeService->add_option("name", key)->required();
  auto* setAttribute = directory->add_subcommand("set-attribute", "set a user's attribute");
  setAttribute->add_option("key", key, "Name@Group@Organization:!attribute")->required();
  setAttribute->add_option("value", value)->required();
  auto* removeAttribute = directory->add_subcommand("remove-attribute", "remove a user's attribute");
  removeAttribute->add_option("key", key)->required();
  auto* setStation = directory->add_subcommand("set-station", "the IPv4 address this workstation binds");
  setStation->add_option("address", value)->required();

  CLI11_PARSE(app, argc, argv);

  if (*login) {
    if (uint16_t status = vines::WriteLogin(name)) return Fail(StateError(status));
    BroadcastLogin(true);
    std::cout << "logged in as " << name << "\n";
    return 0;
  }
  if (*logout) {
    if (vines::EraseLogin() != 0) return Fail("nobody is logged in");
    BroadcastLogin(false);
    std::cout << "logged out\n";
    return 0;
  }
  if (*whoami) {
    vines::Login current;
    uint16_t status = vines::ReadLogin(current);
    if (status == VNS_STATE_UNSAFE) return Fail(StateError(status));
    if (status != 0) return Fail("nobody is logged in");
    std::cout << current.name << "\n";
    return 0;
  }

  if ((!key.empty() && !IsPlainField(key, true)) || (!value.empty() && !IsPlainField(value, false)))
    return Fail("names and values are single lines without control characters, and names hold no '=', '[' or ']'");
  win::IniFile dir;
  std::string error;
  if (!LoadForEdit(dir, error)) return Fail(error);
  if (*addService) {
    if (std::count(key.begin(), key.end(), '@') != 2) return Fail("a service name is Item@Group@Organization");
    if (!vines::ParseHostPort(value)) return Fail("not a host:port: " + value);
    dir.Set("services", key, value);
    return SaveDirectory(dir);
  }
  if (*removeService) {
    if (!dir.Remove("services", key)) return Fail("no such service: " + key);
    return SaveDirectory(dir);
  }
  if (*setAttribute) {
    if (key.find(":!") == std::string::npos) return Fail("an attribute key is Name@Group@Organization:!attribute");
    dir.Set("attributes", key, value);
    return SaveDirectory(dir);
  }
  if (*removeAttribute) {
    if (!dir.Remove("attributes", key)) return Fail("no such attribute: " + key);
    return SaveDirectory(dir);
  }
  if (*setStation) {
    if (!vines::ParseHost(value)) return Fail("not an IPv4 address: " + value);
    dir.Set("station", "address", value);
    return SaveDirectory(dir);
  }
  std::cout << "# " << vines::DirectoryPath() << "\n" << dir.Format();
  return 0;
}
