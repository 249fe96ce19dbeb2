// The GNOME adapter against a real headless GNOME Shell running our extension: native windows
// reported once with their program, X11 windows left to the X side, hide, show, find, activate
// and close, and the end of the watch when the shell goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/adapter_test_base.h"
#include "tests/desktop/gnome_session.h"
#include "tests/desktop/sway_session.h"

namespace {

using win::wayland::WindowEvent;

class GnomeAdapterTest : public testsupport::AdapterTest<testsupport::GnomeSession> {
 protected:
  GnomeAdapterTest() : AdapterTest("GNOME Shell") {}
  std::unique_ptr<win::wayland::DesktopAdapter> Create() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.SessionBus().c_str(), 1);
    return win::wayland::CreateGnomeAdapter();
  }
  void TearDown() override {
    AdapterTest::TearDown();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  size_t WindowsOf(pid_t pid, bool x11 = false) {
    std::vector<testsupport::ShellWindow> windows;
    session.Windows(windows);
    size_t count = 0;
    for (auto& w : windows) count += w.pid == static_cast<uint32_t>(pid) && w.x11 == x11;
    return count;
  }
};

TEST_F(GnomeAdapterTest, ANativeWindowIsReportedOnceAndObeys) {
  ANativeWindowIsReportedOnceAndObeys([&](pid_t clock) { return WindowsOf(clock, true) == 1; });
}

// The windows of one process are one program, started by the first and ended with the last.
TEST_F(GnomeAdapterTest, TheWindowsOfOneProcessAreOneProgram) {
  TheWindowsOfOneProcessAreOneProgram([&](pid_t pid) { return WindowsOf(pid); },
                                      [](pid_t server) { ::kill(server, SIGTERM); });  // the last window goes with it
}

// What the extension says of a window as it opens: a Wayland window is created before its program
// names it, and the extension waits for the title; X11 windows are marked as such.
TEST_F(GnomeAdapterTest, TheExtensionTellsAWindowOnceItIsNamed) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  std::unique_ptr<sd_bus, sd_bus*(*)(sd_bus*)> owned(bus, sd_bus_flush_close_unref);
  ASSERT_GE(sd_bus_set_address(bus, session.SessionBus().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  struct Opened {
    uint32_t pid;
    std::string title;
    bool x11;
  };
  std::vector<Opened> opened;
  auto onOpened = [](sd_bus_message* m, void* list, sd_bus_error*) {
    uint64_t id;
    uint32_t pid;
    const char *title, *appId;
    int x11;
    if (sd_bus_message_read(m, "tussb", &id, &pid, &title, &appId, &x11) >= 0)
      static_cast<std::vector<Opened>*>(list)->push_back({pid, title, x11 != 0});
    return 0;
  };
  ASSERT_GE(sd_bus_match_signal(bus, nullptr, "org.gnome.Shell", "/org/meteragent/Windows", "org.meteragent.Windows1",
                                "WindowOpened", onOpened, &opened),
            0);
  auto seen = [&](pid_t pid) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    for (auto& o : opened)
      if (o.pid == static_cast<uint32_t>(pid)) return true;
    return false;
  };
  pid_t wev = session.Spawn({"wev"});
  pid_t clock = session.Spawn({"xclock"});
  programs.push_back(wev);
  programs.push_back(clock);
  ASSERT_TRUE(testsupport::PollUntil([&] { return seen(wev) && seen(clock); }, 10000)) << session.Log();
  for (auto& o : opened) {
    if (o.pid == static_cast<uint32_t>(wev)) {
      EXPECT_EQ("wev", o.title);
      EXPECT_FALSE(o.x11);
    } else if (o.pid == static_cast<uint32_t>(clock)) {
      EXPECT_EQ("xclock", o.title);
      EXPECT_TRUE(o.x11);
    }
  }
}

// Any program of the session may send signals of the extension's names: only the shell's count.
TEST_F(GnomeAdapterTest, OnlyTheShellsSignalsAreTaken) {
  constexpr const char* kPath = "/org/meteragent/Windows";
  constexpr const char* kInterface = "org.meteragent.Windows1";
  pid_t sleeper = session.Spawn({"sleep", "600"});
  programs.push_back(sleeper);
  ASSERT_TRUE(session.EmitAsOtherClient(kPath, kInterface, "WindowOpened", 4242, static_cast<uint32_t>(sleeper)));
  pid_t wev = session.Spawn({"wev"});
  programs.push_back(wev);
  ASSERT_TRUE(ReadUntil([&] { return !events.empty(); })) << session.Log();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("Z:\\usr\\bin\\wev", events[0].executable);

  std::vector<testsupport::ShellWindow> windows;
  ASSERT_TRUE(session.Windows(windows));
  uint64_t id = 0;
  for (auto& w : windows)
    if (w.pid == static_cast<uint32_t>(wev)) id = w.id;
  ASSERT_NE(0u, id);
  ASSERT_TRUE(session.EmitAsOtherClient(kPath, kInterface, "WindowClosed", id));
  EXPECT_FALSE(ReadUntil([&] { return events.size() > 1; }, 500)) << "a forged end was taken";
  EXPECT_TRUE(adapter->Exists(events[0].window));
}

TEST_F(GnomeAdapterTest, AWindowThereBeforeTheWatchIsListedAndItsEndTold) {
  AWindowThereBeforeTheWatchIsListedAndItsEndTold();
}

TEST_F(GnomeAdapterTest, AWatchEndsWhenTheShellDoes) {
  auto second = adapter->Watch();
  ASSERT_TRUE(second);
  std::vector<WindowEvent> none;
  session.Stop();
  // The shell's name leaves the bus: the watch is over, though the bus itself stays.
  EXPECT_TRUE(testsupport::PollUntil([&] {
    pollfd fd{second->Fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && !second->Read(none);
  }, 10000));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(adapter->Exists(0x80000001u));  // operations answer, without a shell
  EXPECT_EQ(0u, adapter->FindByTitle("wev"));
  EXPECT_EQ(nullptr, adapter->Watch());
  EXPECT_EQ(nullptr, win::wayland::CreateGnomeAdapter());

  // And a watch on a bus that goes away ends too.
  session.StopBuses();
  pollfd fd{watch->Fd(), POLLIN, 0};
  ASSERT_TRUE(testsupport::PollUntil([&] { return ::poll(&fd, 1, 0) > 0 && !watch->Read(none); }, 10000));
}

// The choice of adapter on a GNOME session: ours where the extension answers; where the list of
// enabled extensions leaves it out, the shell is asked to add it, and the others stay enabled.
TEST(GnomeChoiceTest, TheAdapterIsChosenWhereTheExtensionAnswers) {
  struct Case {
    bool enabled;
    const char* adapter;  // null: none
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {true, "gnome", {"desktop: native Wayland windows through GNOME Shell's window-meter@meter-agent extension"}},
      {false, "gnome",
       {"desktop: enabled the window-meter@meter-agent extension of GNOME Shell for this user",
        "desktop: native Wayland windows through GNOME Shell's window-meter@meter-agent extension"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled ? "extension enabled" : "extension not enabled");
    testsupport::GnomeSession shell;
    std::string why = shell.Start(c.enabled);
    if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell here: " << why;
    ::unsetenv("METER_BACKEND");
    ::unsetenv("SWAYSOCK");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", shell.SessionBus().c_str(), 1);
    ::testing::internal::CaptureStderr();
    auto adapter = win::wayland::ChooseAdapter();
    std::string log = ::testing::internal::GetCapturedStderr();
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (c.adapter) {
      ASSERT_TRUE(adapter);
      EXPECT_STREQ(c.adapter, adapter->Name());
    } else {
      EXPECT_FALSE(adapter);
    }
    for (const auto& line : c.logged) EXPECT_NE(std::string::npos, log.find(line + "\n")) << log;
    if (!c.enabled) {
      std::ifstream keyfile(shell.Runtime() + "/config/glib-2.0/settings/keyfile");
      std::string settings((std::istreambuf_iterator<char>(keyfile)), {});
      EXPECT_NE(std::string::npos, settings.find("window-meter@meter-agent")) << settings;
      EXPECT_NE(std::string::npos, settings.find("other@meter-test")) << "the user's other extensions were dropped: " << settings;
    }
  }
}

}  // namespace
