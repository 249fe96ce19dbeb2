// The Win32 layer's calls on a native Wayland window of KWin, routed to the KWin adapter chosen
// for a Wayland session whose compositor is KWin: found by title, hidden and shown, brought
// forward, marked with our properties, closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/win/backend.h"
#include "platform/win/local/local_backend.h"
#include "platform/win/wayland/adapter_backend.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/win32_on_desktop.h"
#include "tests/desktop/kwin_session.h"

namespace {

// The adapter is chosen once per process, so one test of this binary meets it.
TEST(Win32OnKWinTest, CallsOnANativeWindowReachTheCompositor) {
  testsupport::KWinSession kwin;
  std::string why = kwin.Start();
  if (!why.empty()) GTEST_SKIP() << "no headless KWin here: " << why;
  ::unsetenv("METER_BACKEND");
  ::unsetenv("SWAYSOCK");
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kwin.BusAddress().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", kwin.Runtime().c_str(), 1);
  ASSERT_NE(nullptr, win::wayland::ActiveAdapter());
  // This process's own windows stay in-process; the compositor's come through the adapter.
  win::InstallBackend(win::WithDesktopAdapter(std::make_unique<win::LocalBackend>()));
  EXPECT_STREQ("local+kwin", win::CurrentBackend().Name());

  pid_t flower = kwin.Spawn({"weston-flower"});
  testsupport::CallsOnANativeWindow(flower, "Flower", [&] { return kwin.Log(); }, /*marks=*/true);
  win::InstallBackend(std::make_unique<win::LocalBackend>());
}

}  // namespace
