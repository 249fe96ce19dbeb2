// The Win32 layer's calls on a native Wayland window of GNOME Shell, routed through the adapter
// chosen for the session: found by title, hidden and shown, brought forward, closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/win/backend.h"
#include "platform/win/local/local_backend.h"
#include "platform/win/wayland/adapter_backend.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/win32_on_desktop.h"
#include "tests/desktop/gnome_session.h"

namespace {

// The adapter is chosen once per process, so this binary has this one test.
TEST(Win32OnGnomeTest, CallsOnANativeWindowReachTheShell) {
  testsupport::GnomeSession shell;
  std::string why = shell.Start();
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell here: " << why;
  ::unsetenv("METER_BACKEND");
  ::unsetenv("SWAYSOCK");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", shell.SessionBus().c_str(), 1);
  ASSERT_NE(nullptr, win::wayland::ActiveAdapter());
  win::InstallBackend(win::WithDesktopAdapter(std::make_unique<win::LocalBackend>()));
  EXPECT_STREQ("local+gnome", win::CurrentBackend().Name());

  pid_t wev = shell.Spawn({"wev"});
  testsupport::CallsOnANativeWindow(wev, "wev", [&] { return shell.Log(); }, /*marks=*/false);
  win::InstallBackend(std::make_unique<win::LocalBackend>());
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
