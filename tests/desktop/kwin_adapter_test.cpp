// The KWin adapter on a real headless KWin: it reports native windows (not X11 ones) with their executables, hides, shows, activates and
// closes them, refuses reports from anyone but KWin, and notices KWin's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/kwin_script.h"
#include "tests/desktop/kwin_session.h"
#include "tests/desktop/sway_session.h"

namespace {

// A headless KWin and the adapter in this process, on KWin's private bus.
class KWinAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = kwin.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless KWin here: " << why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kwin.BusAddress().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", kwin.Runtime().c_str(), 1);  // where the operations' scripts go
    adapter = win::wayland::CreateKWinAdapter();
    ASSERT_NE(nullptr, adapter) << kwin.Log();
    watch = adapter->Watch();
    ASSERT_NE(nullptr, watch) << kwin.Log();
  }
  void TearDown() override {
    watch.reset();
    adapter.reset();
    for (pid_t pid : programs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  pid_t Start(const std::vector<std::string>& argv) {
    programs.push_back(kwin.Spawn(argv));
    return programs.back();
  }
  // Reads the watch until an event matches.
  bool Next(win::wayland::WindowEvent& found, bool created, int timeoutMs = 20000) {
    return testsupport::PollUntil([&] {
      std::vector<win::wayland::WindowEvent> events;
      if (!watch->Read(events)) return false;
      for (auto& e : events) {
        seen.push_back(e);
        if (e.created == created) {
          found = e;
          return true;
        }
      }
      return false;
    }, timeoutMs);
  }

  testsupport::KWinSession kwin;
  std::unique_ptr<win::wayland::DesktopAdapter> adapter;
  std::unique_ptr<win::wayland::WindowWatch> watch;
  std::vector<pid_t> programs;
  std::vector<win::wayland::WindowEvent> seen;
};

TEST_F(KWinAdapterTest, NativeWindowsAreReportedAndDriven) {
  EXPECT_STREQ("kwin", adapter->Name());
  // An X11 program first: it is the X11 watcher's, the adapter never reports it.
  Start({"xclock"});
  pid_t flower = Start({"weston-flower"});
  win::wayland::WindowEvent created;
  ASSERT_TRUE(Next(created, true)) << kwin.Log();
  EXPECT_TRUE(win::wayland::IsAdapterHandle(created.window));
  EXPECT_EQ("Z:\\usr\\bin\\weston-flower", created.executable);

  ASSERT_EQ(created.window, adapter->FindByTitle("Flower"));
  EXPECT_EQ(0u, adapter->FindByTitle("no such window"));
  EXPECT_TRUE(adapter->Exists(created.window));
  EXPECT_TRUE(adapter->IsVisible(created.window));
  EXPECT_TRUE(adapter->Show(created.window, false)) << "it was visible";
  EXPECT_FALSE(adapter->IsVisible(created.window));
  EXPECT_TRUE(adapter->Exists(created.window)) << "a hidden window still exists";
  auto shown = [&] {
    for (auto& w : kwin.Windows())
      if (w.pid == flower) return !w.minimized && !w.skipTaskbar;
    return false;
  };
  EXPECT_FALSE(shown()) << "KWin shows the hidden window";
  EXPECT_FALSE(adapter->Show(created.window, true)) << "it was hidden";
  EXPECT_TRUE(adapter->IsVisible(created.window));
  EXPECT_TRUE(shown());
  EXPECT_TRUE(adapter->Activate(created.window));

  // Close asks politely; the program ends, and its window's end is reported under the same handle.
  EXPECT_TRUE(adapter->Close(created.window));
  EXPECT_TRUE(testsupport::WaitExit(flower, 15000));
  programs.erase(std::find(programs.begin(), programs.end(), flower));
  win::wayland::WindowEvent destroyed;
  ASSERT_TRUE(Next(destroyed, false));
  EXPECT_EQ(created.window, destroyed.window);
  EXPECT_FALSE(adapter->Exists(created.window));
  EXPECT_FALSE(adapter->Close(created.window));
  for (auto& e : seen) EXPECT_EQ(created.window, e.window) << "one native window, nothing else";
}

// A window open before the watch began: the watch's first look at KWin's list names its program
// as there before, once; its end is told under the handle it was listed by.
TEST_F(KWinAdapterTest, AWindowThereBeforeTheWatchIsListedAndItsEndTold) {
  watch.reset();
  pid_t flower = Start({"weston-flower"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return adapter->FindByTitle("Flower") != 0; }, 20000)) << kwin.Log();
  watch = adapter->Watch();
  ASSERT_NE(nullptr, watch) << kwin.Log();
  std::vector<win::wayland::WindowEvent> listed;
  ASSERT_TRUE(watch->Reconcile(listed));
  ASSERT_EQ(1u, listed.size()) << kwin.Log();
  EXPECT_TRUE(listed[0].created);
  EXPECT_TRUE(listed[0].before);
  EXPECT_EQ("Z:\\usr\\bin\\weston-flower", listed[0].executable);
  ASSERT_TRUE(watch->Reconcile(listed));
  EXPECT_EQ(1u, listed.size()) << "listed once";
  ::kill(flower, SIGTERM);
  win::wayland::WindowEvent destroyed;
  ASSERT_TRUE(Next(destroyed, false));
  EXPECT_EQ(listed[0].window, destroyed.window);
}

TEST_F(KWinAdapterTest, OnlyKWinMayReportWindows) {
  // Another client of the session bus claims a window: refused, and nothing is reported. The
  // watch answers on this thread, so the claim is made from another.
  std::atomic<bool> done{false};
  std::string refusal;
  std::thread claimant([&] {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      if (sd_bus_call_method(bus, win::wayland::kKWinReportService, win::wayland::kKWinReportPath,
                             win::wayland::kKWinReportInterface, "Added", &error, nullptr, "ssss",
                             "{00000000-0000-0000-0000-000000000001}", "1", "fake", "fake") < 0 && error.name)
        refusal = error.name;
      sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    done = true;
  });
  std::vector<win::wayland::WindowEvent> events;
  bool alive = true;
  EXPECT_TRUE(testsupport::PollUntil([&] {
    alive = alive && watch->Read(events);
    return done.load();
  }, 30000));
  claimant.join();
  EXPECT_TRUE(alive);
  EXPECT_EQ(SD_BUS_ERROR_ACCESS_DENIED, refusal);
  EXPECT_TRUE(events.empty());
}

TEST_F(KWinAdapterTest, TheResidentScriptReplacesALeftOneAndLeavesWithTheWatch) {
  // An agent killed outright leaves its script in KWin; the next one's windows are still
  // reported once each, and a watch that ends takes its script along.
  const std::string plugin = "meter-agent-window-events";
  watch.reset();
  EXPECT_FALSE(kwin.ScriptLoaded(plugin));
  std::string left = kwin.Runtime() + "/left-behind.js";
  std::filesystem::copy_file(std::filesystem::path(ZENTORIX).parent_path() / win::wayland::kKWinEventsScriptName, left);
  std::filesystem::permissions(left, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  ASSERT_TRUE(kwin.LoadScript(left, plugin));
  watch = adapter->Watch();
  ASSERT_NE(nullptr, watch);
  EXPECT_TRUE(kwin.ScriptLoaded(plugin));

  Start({"weston-flower"});
  win::wayland::WindowEvent created;
  ASSERT_TRUE(Next(created, true));
  EXPECT_FALSE(Next(created, true, 1000)) << "one report for one window";
  watch.reset();
  EXPECT_FALSE(kwin.ScriptLoaded(plugin));
}

TEST_F(KWinAdapterTest, ASecondWatchInTheSessionIsRefusedAndTheFirstGoesOn) {
  // A second agent in the same session cannot take the bus name: it says so and watches nothing.
  auto other = win::wayland::CreateKWinAdapter();
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(nullptr, other->Watch());
  Start({"weston-flower"});
  win::wayland::WindowEvent created;
  EXPECT_TRUE(Next(created, true));
}

TEST_F(KWinAdapterTest, TheWatchEndsWithKWin) {
  kwin.Stop();
  std::vector<win::wayland::WindowEvent> events;
  EXPECT_TRUE(testsupport::PollUntil([&] { return !watch->Read(events); }, 10000));
}

}  // namespace
