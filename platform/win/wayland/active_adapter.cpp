// Which adapter serves this desktop: decided once per process, from the session's environment.
#include <cstdio>
#include <cstdlib>

#include "platform/win/wayland/desktop_adapter.h"

namespace win::wayland {
namespace {
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

void Log(const std::string& line) {
  std::fprintf(stderr, "desktop: %s\n", line.c_str());
  std::fflush(stderr);
}

std::unique_ptr<DesktopAdapter> ChooseAdapter() {
  if (Env("METER_BACKEND") == "local") return nullptr;  // an in-process desktop: no compositor
  if (std::string sway = Env("SWAYSOCK"); !sway.empty()) {
    if (auto adapter = CreateSwayAdapter(sway)) {
      Log("native Wayland windows through sway's IPC at " + sway);
      return adapter;
    }
    Log("sway's IPC socket " + sway + " does not answer");
  }
  bool wayland = !Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland";
  if (wayland) {
    if (auto adapter = CreateKWinAdapter()) {
      Log("native Wayland windows through a KWin script over the session bus");
      return adapter;
    }
    if (auto adapter = CreateGnomeAdapter()) {
      Log("native Wayland windows through GNOME Shell's window-meter@meter-agent extension");
      return adapter;
    }
    Log("no supported adapter for this Wayland desktop: only X11 programs are metered");
  }
  return nullptr;
}

DesktopAdapter* ActiveAdapter() {
  // Kept for the life of the process: the hook's thread may use it until the very end.
  static DesktopAdapter* adapter = ChooseAdapter().release();
  return adapter;
}

}  // namespace win::wayland
