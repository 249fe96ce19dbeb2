// The parts of the Wayland side that need no compositor: the handle table, the reports of
// programs against the compositor's list, the names of sandboxed programs, and what the adapter
// choice says on a desktop it cannot serve.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"
#include "platform/win/wayland/program_path.h"
#include "platform/win/wayland/program_reports.h"

namespace {

using win::wayland::HandleTable;

TEST(HandleTableTest, HandlesAreAdapterHandlesNeverZeroAndNeverGivenTwice) {
  HandleTable table;
  HWND a = table.HandleFor("7");
  HWND b = table.HandleFor("{0b9c-uuid}");
  HWND c = table.HandleFor("18446744073709551615");
  EXPECT_EQ(a, table.HandleFor("7"));  // one window, one handle
  EXPECT_EQ(3u, std::set<HWND>({a, b, c}).size());
  for (HWND h : {a, b, c}) {
    EXPECT_TRUE(win::wayland::IsAdapterHandle(h));
    EXPECT_NE(0u, h);
  }
  std::string id;
  ASSERT_TRUE(table.IdOf(b, id));
  EXPECT_EQ("{0b9c-uuid}", id);

  table.Forget(a);
  EXPECT_FALSE(table.IdOf(a, id));
  EXPECT_EQ(0u, table.Find("7"));
  HWND again = table.HandleFor("7");  // the same id back (another compositor's reuse) is a new window
  EXPECT_NE(a, again);
  EXPECT_FALSE(win::wayland::IsAdapterHandle(0x3FFFFFFFu));  // the largest X window id is not ours
}

TEST(HandleTableTest, AfterTheCountWrapsLiveHandlesAreSkipped) {
  HandleTable table(2, 3);  // a count of three, to wrap within a test
  HWND a = table.HandleFor("a"), b = table.HandleFor("b"), c = table.HandleFor("c");
  EXPECT_EQ((std::vector<HWND>{0x80000002u, 0x80000003u, 0x80000001u}), (std::vector<HWND>{a, b, c}));
  EXPECT_EQ(0u, table.HandleFor("d"));  // every handle held: none is given twice
  table.Forget(b);
  EXPECT_EQ(b, table.HandleFor("e"));  // the one free handle, after stepping over a, still held
  EXPECT_EQ(0xFFFFFFFFu, HandleTable(0x7FFFFFFFu).HandleFor("last"));
}

// The compositor's list against what the events told: each step is either events or a list, and
// what it must report (+window: opened, ~window: listed as there before, -window: ended, under
// the handle of the window the program was first reported by).
TEST(ProgramReportsTest, TheCompositorsListFillsInWhatTheEventsMissed) {
  using Listed = win::wayland::ProgramReports::Listed;
  const long a = 1, b = 2;  // programs; a window of pid 0 stands alone
  struct Step {
    const char* what;
    std::vector<std::string> opened, closed;  // events, when no list is given
    std::optional<std::vector<Listed>> list;
    std::vector<std::string> expected;
  };
  const std::vector<Step> steps = {
      {"what was there at the start is listed, one report per program",
       {}, {}, std::vector<Listed>{{"a1", a, ""}, {"a2", a, ""}, {"b1", b, ""}}, {"~a1", "~b1"}},
      {"a window told is new", {"z1"}, {}, std::nullopt, {"+z1"}},
      {"the same list again changes nothing",
       {}, {}, std::vector<Listed>{{"a1", a, ""}, {"a2", a, ""}, {"b1", b, ""}, {"z1", 0, ""}}, {}},
      {"a window not told opens as new; a program's first window gone unheard leaves it running",
       {}, {}, std::vector<Listed>{{"a2", a, ""}, {"b1", b, ""}, {"z1", 0, ""}, {"c1", 0, ""}}, {"+c1"}},
      {"a program whose last window went unheard ends under its first handle",
       {}, {}, std::vector<Listed>{{"b1", b, ""}, {"z1", 0, ""}, {"c1", 0, ""}}, {"-a1"}},
      {"an end told after the list had it gone is no second end", {}, {"a2"}, std::nullopt, {}},
      {"an empty list ends everything", {}, {}, std::vector<Listed>{}, {"-b1", "-c1", "-z1"}},
  };
  HandleTable handles;
  win::wayland::ProgramReports reports(handles);
  std::map<HWND, std::string> firstIdOf;
  for (const Step& step : steps) {
    std::vector<win::wayland::WindowEvent> events;
    for (const std::string& id : step.opened) reports.Opened(id, 0, "", events);
    for (const std::string& id : step.closed) reports.Closed(id, events);
    if (step.list) reports.Reconcile(*step.list, events);
    std::vector<std::string> told;
    for (const auto& e : events) {
      if (e.created) {
        std::string id;
        ASSERT_TRUE(handles.IdOf(e.window, id)) << step.what;
        firstIdOf[e.window] = id;
        told.push_back((e.before ? "~" : "+") + id);
      } else {
        told.push_back("-" + firstIdOf[e.window]);
      }
    }
    EXPECT_EQ(step.expected, told) << step.what;
  }
}

TEST(ProgramPathTest, DosForm) {
  EXPECT_EQ("Z:\\usr\\bin\\foot", win::wayland::DosPath("/usr/bin/foot"));
  EXPECT_EQ(259u, win::wayland::DosPath("/" + std::string(400, 'a')).size());
}

TEST(ProgramPathTest, FlatpakProgramsAreNamedByTheirAppsLauncher) {
  struct Case {
    const char* name;
    const char* info;
    const char* launcher;
  } cases[] = {
      {"system installation",
       "[Application]\nname=org.gnome.TextEditor\nruntime=runtime/org.gnome.Platform/x86_64/44\n\n[Instance]\n"
       "app-path=/var/lib/flatpak/app/org.gnome.TextEditor/x86_64/stable/3f2a/files\n",
       "/var/lib/flatpak/exports/bin/org.gnome.TextEditor"},
      {"user installation",
       "[Instance]\r\napp-path=/home/ann/.local/share/flatpak/app/org.example.App/x86_64/master/99/files\r\n"
       "[Application]\r\nname = org.example.App\r\n",
       "/home/ann/.local/share/flatpak/exports/bin/org.example.App"},
      {"no app path", "[Application]\nname=org.example.App\n", "/var/lib/flatpak/exports/bin/org.example.App"},
      {"app path of another app",
       "[Application]\nname=org.example.App\n[Instance]\napp-path=/opt/x/app/org.other/files\n",
       "/var/lib/flatpak/exports/bin/org.example.App"},
      {"a runtime, not an app", "[Runtime]\nname=org.gnome.Platform\n", ""},
      {"a name that climbs out", "[Application]\nname=../../bin/sh\n", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.launcher, win::wayland::FlatpakLauncher(c.info));
  }
}

TEST(ProgramPathTest, AnOrdinaryProcessIsItsExecutable) {
  EXPECT_EQ(win::wayland::DosPath(std::filesystem::canonical("/proc/self/exe").string()),
            win::wayland::ProgramPath(::getpid(), "org.example.App"));
  EXPECT_EQ("", win::wayland::ProgramPath(0, ""));
}

TEST(ChooseAdapterTest, WhatTheChoiceSaysInTheLog) {
  struct Case {
    const char* name;
    const char* swaysock;
    const char* wayland;
    const char* said;  // in the log; empty: nothing
  } cases[] = {
      {"an X11 desktop", nullptr, nullptr, ""},
      {"a Wayland desktop nobody serves", nullptr, "wayland-0", "only X11 programs are metered"},
      {"a sway that is gone", "/nonexistent/sway-ipc.sock", "wayland-0", "does not answer"},
  };
  ::unsetenv("METER_BACKEND");
  ::unsetenv("XDG_SESSION_TYPE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.swaysock ? ::setenv("SWAYSOCK", c.swaysock, 1) : ::unsetenv("SWAYSOCK");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, win::wayland::ChooseAdapter());
    std::string log = ::testing::internal::GetCapturedStderr();
    if (*c.said)
      EXPECT_NE(std::string::npos, log.find(c.said)) << log;
    else
      EXPECT_EQ("", log);
  }
  ::setenv("METER_BACKEND", "local", 1);
}

}  // namespace
