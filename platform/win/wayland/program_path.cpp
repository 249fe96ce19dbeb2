// Executables of Wayland programs, found from the process the compositor names.
#include "platform/win/wayland/program_path.h"

#include <unistd.h>

#include <cctype>

#include <fstream>
#include <sstream>

#include "platform/win/process_program.h"
#include "platform/win/wayland/desktop_adapter.h"

namespace win::wayland {
namespace {

constexpr size_t kModulePathLimit = 259;  // MAX_PATH less the terminator
constexpr const char* kSystemFlatpak = "/var/lib/flatpak";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? "" : s.substr(start);
}

// The value of key in [section] of an INI-like text.
std::string IniValue(const std::string& text, const std::string& section, const std::string& key) {
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
    } else if (current == section) {
      auto eq = line.find('=');
      if (eq != std::string::npos && Trim(line.substr(0, eq)) == key) return Trim(line.substr(eq + 1));
    }
  }
  return "";
}

bool SafeAppId(const std::string& id) {
  if (id.empty() || id.size() > 255 || id[0] == '.') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().substr(0, 65536);
}

}  // namespace

std::string DosPath(const std::string& unixPath) {
  std::string ansi = AnsiName(unixPath);  // the agent and the service read names in its code page
  std::string dos = "Z:";
  for (size_t i = 0; i < ansi.size() && dos.size() < kModulePathLimit; ++i) dos += ansi[i] == '/' ? '\\' : ansi[i];
  return dos;
}

std::string FlatpakLauncher(const std::string& flatpakInfo) {
  std::string app = IniValue(flatpakInfo, "Application", "name");
  if (!SafeAppId(app)) return "";
  // app-path is <installation>/app/<id>/<arch>/<branch>/<commit>/files.
  std::string installation = kSystemFlatpak;
  std::string appPath = IniValue(flatpakInfo, "Instance", "app-path");
  auto at = appPath.find("/app/" + app + "/");
  if (at != std::string::npos && at > 0 && appPath[0] == '/') installation = appPath.substr(0, at);
  return installation + "/exports/bin/" + app;
}

std::string ProgramPath(long pid, const std::string& appId) {
  if (pid <= 0) return "";
  std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  // Inside a sandbox the executable is a path of the sandbox's own file system (or bwrap
  // itself): the app id is the only name that means something outside it.
  std::string launcher = FlatpakLauncher(ReadFile(proc + "/root/.flatpak-info"));
  bool bwrap = exe.size() >= 6 && exe.compare(exe.size() - 6, 6, "/bwrap") == 0;
  if (launcher.empty() && bwrap && SafeAppId(appId)) launcher = std::string(kSystemFlatpak) + "/exports/bin/" + appId;
  if (!launcher.empty()) {
    Log("process " + std::to_string(pid) + " runs in a Flatpak sandbox (" + (exe.empty() ? "?" : exe) +
        "): named by its app id as " + launcher);
    return DosPath(launcher);
  }
  std::string program = ProgramOfProcess(pid);
  return program.empty() ? "" : DosPath(program);
}

}  // namespace win::wayland
