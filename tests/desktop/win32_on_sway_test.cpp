// The Win32 layer's calls on a native Wayland window, routed to the desktop's adapter: found by
// title, hidden and shown, brought forward, marked with our properties, closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/win/backend.h"
#include "platform/win/local/local_backend.h"
#include "platform/win/wayland/adapter_backend.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/win32_on_desktop.h"

namespace {

// The adapter is chosen once per process, so one test of this binary meets it.
TEST(Win32OnSwayTest, CallsOnANativeWindowReachTheCompositor) {
  testsupport::SwaySession sway;
  std::string why = sway.Start();
  if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  ::unsetenv("METER_BACKEND");
  ::setenv("SWAYSOCK", sway.Socket().c_str(), 1);
  ASSERT_NE(nullptr, win::wayland::ActiveAdapter());
  // This process's own windows stay in-process; the compositor's come through the adapter.
  win::InstallBackend(win::WithDesktopAdapter(std::make_unique<win::LocalBackend>()));
  EXPECT_STREQ("local+sway", win::CurrentBackend().Name());

  pid_t wev = sway.Spawn({"wev"});
  testsupport::CallsOnANativeWindow(wev, "wev", [&] { return sway.Log(); }, /*marks=*/true);
  win::InstallBackend(std::make_unique<win::LocalBackend>());
}

}  // namespace
