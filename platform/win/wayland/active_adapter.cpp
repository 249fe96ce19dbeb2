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

namespace {
bool OnWayland() { return !Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland"; }

std::unique_ptr<DesktopAdapter> Sway() {
  std::string sway = Env("SWAYSOCK");
  if (sway.empty()) return nullptr;
  if (auto adapter = CreateSwayAdapter(sway)) {
    Log("native Wayland windows through sway's IPC at " + sway);
    return adapter;
  }
  Log("sway's IPC socket " + sway + " does not answer");
  return nullptr;
}

std::unique_ptr<DesktopAdapter> KWin() {
  if (!OnWayland()) return nullptr;
  auto adapter = CreateKWinAdapter();
  if (adapter) Log("native Wayland windows through a KWin script over the session bus");
  return adapter;
}

std::unique_ptr<DesktopAdapter> Gnome() {
  if (!OnWayland()) return nullptr;
  auto adapter = CreateGnomeAdapter();
  if (adapter) Log("native Wayland windows through GNOME Shell's window-meter@meter-agent extension");
  return adapter;
}

std::unique_ptr<DesktopAdapter> Wlroots() {
  std::string display = Env("WAYLAND_DISPLAY");
  if (display.empty()) return nullptr;
  auto adapter = CreateWlrAdapter(display);
  if (adapter)
    Log("native Wayland windows through the compositor's foreign-toplevel list at " + display +
        ": it names no process, so programs are guessed from app ids (each guess is logged)");
  return adapter;
}

// METER_DESKTOP_ADAPTER names the adapter to use whatever the desktop offers (a test of one
// adapter on another's compositor): "sway", "kwin", "gnome", "wlroots", or "none".
struct Forced {
  const char* name;
  std::unique_ptr<DesktopAdapter> (*make)();
};
const Forced kForced[] = {
    {"sway", Sway},
    {"kwin", KWin},
    {"gnome", Gnome},
    {"wlroots", Wlroots},
};
}  // namespace

std::unique_ptr<DesktopAdapter> ChooseAdapter() {
  if (Env("METER_BACKEND") == "local") return nullptr;  // an in-process desktop: no compositor
  if (std::string forced = Env("METER_DESKTOP_ADAPTER"); !forced.empty()) {
    if (forced == "none") {
      Log("no adapter (METER_DESKTOP_ADAPTER=none): only X11 programs are metered");
      return nullptr;
    }
    for (const Forced& f : kForced)
      if (forced == f.name) {
        auto adapter = f.make();
        if (!adapter) Log("the " + forced + " adapter asked for cannot serve this desktop: only X11 programs are metered");
        return adapter;
      }
    Log("unknown adapter \"" + forced + "\" in METER_DESKTOP_ADAPTER: choosing by the desktop");
  }
  if (auto adapter = Sway()) return adapter;
  if (auto adapter = KWin()) return adapter;
  if (auto adapter = Gnome()) return adapter;
  // Compositors of their own interface before the generic list: it names no process.
  if (auto adapter = Wlroots()) return adapter;
  if (OnWayland())
    Log("no supported adapter for this Wayland desktop: only X11 programs are metered");
  return nullptr;
}

DesktopAdapter* ActiveAdapter() {
  // Kept for the life of the process: the hook's thread may use it until the very end.
  static DesktopAdapter* adapter = ChooseAdapter().release();
  return adapter;
}

}  // namespace win::wayland
