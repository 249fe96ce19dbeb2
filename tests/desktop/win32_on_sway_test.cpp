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
#include "tests/desktop/sway_session.h"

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
  HWND w = 0;
  ASSERT_TRUE(testsupport::PollUntil([&] { return (w = FindWindowA(nullptr, "wev")) != 0; }, 10000)) << sway.Log();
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
  EXPECT_TRUE(testsupport::WaitExit(wev, 10000));
  ASSERT_TRUE(testsupport::PollUntil([&] { return !IsWindow(w); }, 10000));
  // Our mark is still ours to read and remove after the window has gone.
  EXPECT_EQ(mark, win::CurrentBackend().RemoveProp(w, "LShide"));
  EXPECT_EQ(nullptr, win::CurrentBackend().GetProp(w, "LShide"));
  EXPECT_FALSE(PostMessageA(w, WM_CLOSE, 0, 0));
  EXPECT_FALSE(ShowWindow(w, SW_HIDE));
  EXPECT_EQ(0u, FindWindowA(nullptr, "wev"));
  win::InstallBackend(std::make_unique<win::LocalBackend>());
}

}  // namespace
