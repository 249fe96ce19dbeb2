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
#include "tests/desktop/kwin_session.h"
#include "tests/desktop/sway_session.h"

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
  HWND w = 0;
  ASSERT_TRUE(testsupport::PollUntil([&] { return (w = FindWindowA(nullptr, "Flower")) != 0; }, 10000)) << kwin.Log();
  EXPECT_TRUE(win::wayland::IsAdapterHandle(w));
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(ShowWindow(w, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_FALSE(ShowWindow(w, SW_SHOWNORMAL));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(SetForegroundWindow(w));

  HANDLE mark = reinterpret_cast<HANDLE>(0x400000);
  EXPECT_TRUE(SetPropA(w, "LShide", mark));
  EXPECT_EQ(mark, GetPropA(w, "lshide"));
  EXPECT_TRUE(PostMessageA(w, WM_CLOSE, 0, 0));  // the polite request: the program ends itself
  EXPECT_TRUE(testsupport::WaitExit(flower, 10000));
  ASSERT_TRUE(testsupport::PollUntil([&] { return !IsWindow(w); }, 10000));
  // Our mark is still ours to read and remove after the window has gone.
  EXPECT_EQ(mark, win::CurrentBackend().RemoveProp(w, "LShide"));
  EXPECT_EQ(nullptr, win::CurrentBackend().GetProp(w, "LShide"));
  EXPECT_FALSE(PostMessageA(w, WM_CLOSE, 0, 0));
  EXPECT_FALSE(ShowWindow(w, SW_HIDE));
  EXPECT_EQ(0u, FindWindowA(nullptr, "Flower"));
  win::InstallBackend(std::make_unique<win::LocalBackend>());
}

}  // namespace
