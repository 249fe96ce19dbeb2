// A compositor adapter against a real headless desktop, and the checks every adapter that knows
// its windows' processes must pass: a native window reported once with its program, X11 ones
// left to the X side, hide, show, find, activate and close; the windows of one process as one
// program.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/sway_session.h"

namespace testsupport {

template <typename Session>
class AdapterTest : public ::testing::Test {
 protected:
  explicit AdapterTest(std::string name) : m_name(std::move(name)) {}

  // The adapter, once the session runs.
  virtual std::unique_ptr<win::wayland::DesktopAdapter> Create() = 0;

  void SetUp() override {
    std::string why = session.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless " << m_name << " here: " << why;
    adapter = Create();
    ASSERT_TRUE(adapter);
    watch = adapter->Watch();
    ASSERT_TRUE(watch);
  }
  void TearDown() override {
    for (pid_t pid : programs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Events until `done` holds of what came, or the time is up.
  bool ReadUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    return testsupport::PollUntil([&] {
      pollfd fd{watch->Fd(), POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0) {
        EXPECT_TRUE(watch->Read(events));
      }
      return done();
    }, timeoutMs);
  }

  // xclock (X11) and wev (native): only wev is reported; `xShown` tells when xclock's window is up.
  void ANativeWindowIsReportedOnceAndObeys(const std::function<bool(pid_t)>& xShown) {
    pid_t clock = session.Spawn({"xclock"});
    programs.push_back(clock);
    ASSERT_TRUE(testsupport::PollUntil([&] { return xShown(clock); }, 10000)) << session.Log();
    pid_t wev = session.Spawn({"wev"});
    programs.push_back(wev);
    ASSERT_TRUE(ReadUntil([&] { return !events.empty(); })) << session.Log();
    ASSERT_EQ(1u, events.size()) << "the X11 program is the X watcher's, not the adapter's";
    win::wayland::WindowEvent created = events[0];
    EXPECT_TRUE(created.created);
    EXPECT_EQ("Z:\\usr\\bin\\wev", created.executable);
    HWND w = created.window;
    EXPECT_TRUE(win::wayland::IsAdapterHandle(w));

    EXPECT_TRUE(adapter->Exists(w));
    EXPECT_TRUE(adapter->IsVisible(w));
    EXPECT_EQ(w, adapter->FindByTitle("wev"));
    EXPECT_EQ(0u, adapter->FindByTitle("xclock"));  // X windows are found on the X side
    EXPECT_TRUE(adapter->Show(w, false));
    EXPECT_FALSE(adapter->IsVisible(w));
    EXPECT_TRUE(adapter->Exists(w));  // hidden, not gone
    EXPECT_FALSE(adapter->Show(w, false));
    EXPECT_FALSE(adapter->Show(w, true));
    EXPECT_TRUE(adapter->IsVisible(w));
    EXPECT_TRUE(adapter->Activate(w));

    // Close asks the program; wev ends, and its end is reported under the same handle.
    EXPECT_TRUE(adapter->Close(w));
    ASSERT_TRUE(ReadUntil([&] { return events.size() == 2; }));
    EXPECT_FALSE(events[1].created);
    EXPECT_EQ(w, events[1].window);
    EXPECT_TRUE(testsupport::WaitExit(wev, 10000));
    programs.erase(std::find(programs.begin(), programs.end(), wev));
    EXPECT_FALSE(adapter->Exists(w));
    EXPECT_FALSE(adapter->Close(w));
    EXPECT_FALSE(adapter->Show(w, true));
    EXPECT_FALSE(adapter->Activate(w));
    EXPECT_FALSE(adapter->Exists(w + 1));

    // The next window gets a handle of its own, never the one just released.
    programs.push_back(session.Spawn({"wev"}));
    ASSERT_TRUE(ReadUntil([&] { return events.size() == 3; }));
    EXPECT_NE(w, events[2].window);
  }

  // Two windows of one foot server: one program, started by the first window and ended with the
  // last. `windowsOf` counts a process's native windows; `endServer` makes the server's last go.
  void TheWindowsOfOneProcessAreOneProgram(const std::function<size_t(pid_t)>& windowsOf,
                                           const std::function<void(pid_t)>& endServer) {
    pid_t server = session.Spawn({"foot", "--server"});
    programs.push_back(server);
    auto serverSocket = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(session.Runtime()))
        if (entry.path().filename().string().rfind("foot-", 0) == 0) return true;
      return false;
    };
    ASSERT_TRUE(testsupport::PollUntil(serverSocket, 10000));
    programs.push_back(session.Spawn({"footclient", "sleep", "600"}));
    programs.push_back(session.Spawn({"footclient", "sleep", "600"}));
    ASSERT_TRUE(testsupport::PollUntil([&] { return windowsOf(server) == 2; }, 10000)) << session.Log();
    ASSERT_TRUE(ReadUntil([&] { return !events.empty(); }));
    EXPECT_FALSE(ReadUntil([&] { return events.size() > 1; }, 300));
    ASSERT_EQ(1u, events.size());
    HWND program = events[0].window;
    EXPECT_EQ("Z:\\usr\\bin\\foot", events[0].executable);

    EXPECT_TRUE(adapter->Close(program));  // its first window goes; the program goes on
    ASSERT_TRUE(testsupport::PollUntil([&] { return windowsOf(server) == 1; }, 10000));
    EXPECT_FALSE(ReadUntil([&] { return events.size() > 1; }, 300));

    endServer(server);
    ASSERT_TRUE(ReadUntil([&] { return events.size() == 2; }));
    EXPECT_FALSE(events[1].created);
    EXPECT_EQ(program, events[1].window);
  }

  // A native window open before the watch began: the watch's first look at the compositor's
  // list names its program as there before (listed, not told as new), a window opened after is
  // new, and the first one's end is told under the handle it was listed by.
  void AWindowThereBeforeTheWatchIsListedAndItsEndTold() {
    watch.reset();
    pid_t before = session.Spawn({"wev"});
    programs.push_back(before);
    ASSERT_TRUE(testsupport::PollUntil([&] { return adapter->FindByTitle("wev") != 0; }, 10000)) << session.Log();
    watch = adapter->Watch();
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->Reconcile(events));
    ASSERT_EQ(1u, events.size()) << session.Log();
    EXPECT_TRUE(events[0].created);
    EXPECT_TRUE(events[0].before);
    EXPECT_EQ("Z:\\usr\\bin\\wev", events[0].executable);
    ASSERT_TRUE(watch->Reconcile(events));
    EXPECT_EQ(1u, events.size()) << "listed once";

    programs.push_back(session.Spawn({"wev"}));
    ASSERT_TRUE(ReadUntil([&] { return events.size() == 2; })) << session.Log();
    EXPECT_TRUE(events[1].created);
    EXPECT_FALSE(events[1].before);
    ::kill(before, SIGTERM);
    ASSERT_TRUE(ReadUntil([&] { return events.size() == 3; })) << session.Log();
    EXPECT_FALSE(events[2].created);
    EXPECT_EQ(events[0].window, events[2].window);
  }

  Session session;
  std::unique_ptr<win::wayland::DesktopAdapter> adapter;
  std::unique_ptr<win::wayland::WindowWatch> watch;
  std::vector<win::wayland::WindowEvent> events;
  std::vector<pid_t> programs;

 private:
  std::string m_name;
};

}  // namespace testsupport
