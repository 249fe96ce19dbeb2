// The `vines` tool: log in and out on this workstation, show who is logged in, and keep the
// directory of services, attributes and this workstation's address.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Prints the message to stderr with the tool's prefix and gives exit status 1.
int Fail(const std::string& message) {
  std::cerr << "vines: " << message << "\n";
  return 1;
}

// Tells every top-level window of the desktop that the login changed (wParam 1 in, 0 out).
void BroadcastLogin(bool in) {
  // The message number comes from the registered name, so every window that registers the same
  // name recognises it.
  UINT message = RegisterWindowMessageA("VM_LOGINLOGOUT");
  PostMessageA(HWND_BROADCAST, message, in ? 1 : 0, 0);
  win::PumpPending();
}

std::string StateError(uint16_t status) {
  switch (status) {
    case VNS_STATE_UNSAFE: {
      // A folder that could not be made because the one it goes in is missing is no matter of
      // privacy: say what is missing (most often a session without $XDG_RUNTIME_DIR made).
      std::string folder = vines::StateFolder();
      // Cuts at the last '/', so "/run/user/1000/vines" gives "/run/user/1000". A folder with no
      // '/' keeps the whole string.
      std::string parent = folder.substr(0, folder.find_last_of('/'));
      struct stat st {};
      // Only a parent that is definitely missing gets this message. Any other stat failure falls
      // through to the privacy message.
      if (!parent.empty() && ::stat(parent.c_str(), &st) != 0 && errno == ENOENT) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        bool named = runtime && parent == runtime;
        return "login state folder " + folder + " cannot be made: " + parent + (named ? " ($XDG_RUNTIME_DIR)" : "") +
               " is missing";
      }
      return "login state folder " + folder + " is not private to this user";
    }
    case VNS_BAD_ARGUMENT:
      return "not a user name of the form Name@Group@Organization";
    default:
      return "cannot write the login state in " + vines::StateFolder();
  }
}

// A field must not be able to start a line or a section of its own in the file.
bool IsPlainField(const std::string& text, bool isKey) {
  // Keys also refuse '=', '[' and ']', which would split a key=value line or read as a section
  // header. An empty field is refused.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || (isKey && (c == '=' || c == '[' || c == ']'))) return false;
  return !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"VINES login and directory on this workstation"};
  app.set_version_flag("--version", std::string("vines ") + meter::kVersion);
  // Exactly one top-level subcommand runs: login, logout, whoami or directory.
  app.require_subcommand(1);

  std::string name;
  auto* login = app.add_subcommand("login", "log in as Name@Group@Organization");
  login->add_option("name", name, "the user's VINES name")->required();
  auto* logout = app.add_subcommand("logout", "log out");
  auto* whoami = app.add_subcommand("whoami", "print the user logged in here");

  auto* directory = app.add_subcommand("directory", "show or change the VINES directory");
  // All directory subcommands share key and value, since only one of them runs per call.
  std::string key, value;
  auto* addService =
      directory->add_subcommand("add-service", "name a service's host:port (or several, comma-separated)");
  addService->add_option("name", key, "Item@Group@Organization")->required();
  addService->add_option("address", value, "host:port[, host:port...]")->required();
  auto* removeService = directory->add_subcommand("remove-service", "forget a service");
  removeService->add_option("name", key)->required();
  auto* addAddress = directory->add_subcommand("add-address", "add one instance's host:port to a service's list");
  addAddress->add_option("name", key, "Item@Group@Organization")->required();
  addAddress->add_option("address", value, "host:port")->required();
  auto* removeAddress = directory->add_subcommand("remove-address", "take one host:port out of a service's list");
  removeAddress->add_option("name", key)->required();
  removeAddress->add_option("address", value, "host:port")->required();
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
    // Any non-zero status from EraseLogin is reported as nobody being logged in.
    if (vines::EraseLogin() != 0) return Fail("nobody is logged in");
    BroadcastLogin(false);
    std::cout << "logged out\n";
    return 0;
  }
  if (*whoami) {
    vines::Login current;
    uint16_t status = vines::ReadLogin(current);
    // An unsafe folder is reported as unsafe; every other failure is reported as no login.
    if (status == VNS_STATE_UNSAFE) return Fail(StateError(status));
    if (status != 0) return Fail("nobody is logged in");
    std::cout << current.name << "\n";
    return 0;
  }

  // Fields are checked only when set, so subcommands that leave key or value empty, such as the
  // plain listing, pass through.
  if ((!key.empty() && !IsPlainField(key, true)) || (!value.empty() && !IsPlainField(value, false)))
    return Fail("names and values are single lines without control characters, and names hold no '=', '[' or ']'");
  // Service names need exactly two '@'. Attribute keys are checked below only for ":!".
  bool isService = *addService || *removeService || *addAddress || *removeAddress;
  if (isService && std::count(key.begin(), key.end(), '@') != 2)
    return Fail("a service name is Item@Group@Organization");
  std::string error;
  if (*addService) {
    // The list is checked before locking, so a bad list fails without touching the directory. The
    // split inside the edit repeats the same check on the same text. Rejoining makes the spacing
    // uniform, so "a:1 ,b:2" is stored as "a:1, b:2".
    if (!vines::SplitServiceAddresses(value))
      return Fail("not a host:port or a comma-separated list of them: " + value);
    error = vines::EditDirectory([&](win::IniFile& dir) {
      // add-service replaces the whole list. add-address adds to the list instead.
      dir.Set("services", key, vines::JoinServiceAddresses(*vines::SplitServiceAddresses(value)));
      return std::string();
    });
  } else if (*removeService) {
    error = vines::EditDirectory([&](win::IniFile& dir) {
      return dir.Remove("services", key) ? std::string() : "no such service: " + key;
    });
  } else if (*addAddress) {
    error = vines::EditDirectory([&](win::IniFile& dir) { return vines::AddServiceAddress(dir, key, value); });
  } else if (*removeAddress) {
    error = vines::EditDirectory([&](win::IniFile& dir) { return vines::RemoveServiceAddress(dir, key, value); });
  } else if (*setAttribute) {
    if (key.find(":!") == std::string::npos) return Fail("an attribute key is Name@Group@Organization:!attribute");
    error = vines::EditDirectory([&](win::IniFile& dir) {
      dir.Set("attributes", key, value);
      return std::string();
    });
  } else if (*removeAttribute) {
    error = vines::EditDirectory([&](win::IniFile& dir) {
      return dir.Remove("attributes", key) ? std::string() : "no such attribute: " + key;
    });
  } else if (*setStation) {
    // ParseHost also accepts "localhost", which is stored as the text that was given.
    if (!vines::ParseHost(value)) return Fail("not an IPv4 address: " + value);
    error = vines::EditDirectory([&](win::IniFile& dir) {
      dir.Set("station", "address", value);
      return std::string();
    });
  } else {
    // "directory" with no subcommand of its own prints the path as a comment line, then the
    // contents. A missing file prints as empty.
    win::IniFile dir;
    if (error = vines::ReadDirectory(dir); !error.empty()) return Fail(error);
    std::cout << "# " << vines::DirectoryPath() << "\n" << dir.Format();
    return 0;
  }
  return error.empty() ? 0 : Fail(error);
}
