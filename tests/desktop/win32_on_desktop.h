// The Win32 layer's calls on a native Wayland window, routed to the desktop's adapter: found by
// title, hidden and shown, brought forward, marked with our properties, closed. Each desktop's
// test starts its session, installs the backend with the adapter, and starts the program.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/win/backend.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/sway_session.h"

namespace testsupport {

// `program` shows one native window titled `title`; `log` is the desktop's own output, for
// failure messages; `marks`: our properties are set on the window and read after it has gone.
inline void CallsOnANativeWindow(pid_t program, const char* title, const std::function<std::string()>& log,
                                 bool marks) {
  HWND w = 0;
  ASSERT_TRUE(testsupport::PollUntil([&] { return (w = FindWindowA(nullptr, title)) != 0; }, 10000)) << log();
  EXPECT_TRUE(win::wayland::IsAdapterHandle(w));
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(ShowWindow(w, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_FALSE(ShowWindow(w, SW_SHOWNORMAL));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(SetForegroundWindow(w));

  HANDLE mark = reinterpret_cast<HANDLE>(0x400000);
  if (marks) {
    EXPECT_TRUE(SetPropA(w, "LShide", mark));
    EXPECT_EQ(mark, GetPropA(w, "lshide"));
  }
  EXPECT_TRUE(PostMessageA(w, WM_CLOSE, 0, 0));  // the polite request: the program ends itself
  EXPECT_TRUE(testsupport::WaitExit(program, 10000));
  ASSERT_TRUE(testsupport::PollUntil([&] { return !IsWindow(w); }, 10000));
  if (marks) {
    // Our mark is still ours to read and remove after the window has gone.
    EXPECT_EQ(mark, win::CurrentBackend().RemoveProp(w, "LShide"));
    EXPECT_EQ(nullptr, win::CurrentBackend().GetProp(w, "LShide"));
  }
  EXPECT_FALSE(PostMessageA(w, WM_CLOSE, 0, 0));
  EXPECT_FALSE(ShowWindow(w, SW_HIDE));
  EXPECT_EQ(0u, FindWindowA(nullptr, title));
}

}  // namespace testsupport
