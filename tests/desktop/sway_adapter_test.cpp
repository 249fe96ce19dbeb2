// The sway adapter against a real headless sway: native windows reported once with their
// program, XWayland windows left to the X side, and hide, show, find, activate and close.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/sway_ipc.h"
#include "tests/desktop/sway_session.h"

namespace {

using win::wayland::WindowEvent;

class SwayAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sway.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
    adapter = win::wayland::CreateSwayAdapter(sway.Socket());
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
  bool XWaylandViewShown() {
    auto ipc = win::wayland::SwayIpc::Connect(sway.Socket(), 2000);
    return ipc && ipc->Request(win::wayland::kSwayGetTree, "").dump().find("\"xwayland\"") != std::string::npos;
  }

  testsupport::SwaySession sway;
  std::unique_ptr<win::wayland::DesktopAdapter> adapter;
  std::unique_ptr<win::wayland::WindowWatch> watch;
  std::vector<WindowEvent> events;
  std::vector<pid_t> programs;
};

TEST_F(SwayAdapterTest, ANativeWindowIsReportedOnceAndObeys) {
  programs.push_back(sway.Spawn({"xclock"}));
  ASSERT_TRUE(testsupport::PollUntil([&] { return XWaylandViewShown(); }, 10000)) << sway.Log();
  pid_t wev = sway.Spawn({"wev"});
  programs.push_back(wev);
  ASSERT_TRUE(ReadUntil([&] { return !events.empty(); })) << sway.Log();
  ASSERT_EQ(1u, events.size()) << "the X11 program is the X watcher's, not the adapter's";
  WindowEvent created = events[0];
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
  EXPECT_FALSE(adapter->Show(w, true));
  EXPECT_TRUE(adapter->IsVisible(w));
  EXPECT_TRUE(adapter->Activate(w));

  // Close asks the program; wev ends, and its end is reported under the same handle.
  EXPECT_TRUE(adapter->Close(w));
  ASSERT_TRUE(ReadUntil([&] { return events.size() == 2; }));
  EXPECT_FALSE(events[1].created);
  EXPECT_EQ(w, events[1].window);
  EXPECT_TRUE(testsupport::WaitExit(wev, 10000));
  programs.pop_back();
  EXPECT_FALSE(adapter->Exists(w));
  EXPECT_FALSE(adapter->Close(w));
  EXPECT_FALSE(adapter->Show(w, true));
  EXPECT_FALSE(adapter->Exists(w + 1));

  // The next window gets a handle of its own, never the one just released.
  programs.push_back(sway.Spawn({"wev"}));
  ASSERT_TRUE(ReadUntil([&] { return events.size() == 3; }));
  EXPECT_NE(w, events[2].window);
}

// A dialog is a toplevel of its own on Wayland, and sway does not say whose: the windows of one
// process are one program, started by the first and ended with the last.
TEST_F(SwayAdapterTest, TheWindowsOfOneProcessAreOneProgram) {
  pid_t server = sway.Spawn({"foot", "--server"});
  programs.push_back(server);
  auto serverSocket = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(sway.Runtime()))
      if (entry.path().filename().string().rfind("foot-", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::PollUntil(serverSocket, 10000));
  auto windowsOf = [&](pid_t pid) {
    auto ipc = win::wayland::SwayIpc::Connect(sway.Socket(), 2000);
    std::string tree = ipc ? ipc->Request(win::wayland::kSwayGetTree, "").dump() : "";
    size_t count = 0;
    for (size_t at = 0; (at = tree.find("\"pid\":" + std::to_string(pid) + ",", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  programs.push_back(sway.Spawn({"footclient", "sleep", "600"}));
  programs.push_back(sway.Spawn({"footclient", "sleep", "600"}));
  ASSERT_TRUE(testsupport::PollUntil([&] { return windowsOf(server) == 2; }, 10000)) << sway.Log();
  ASSERT_TRUE(ReadUntil([&] { return !events.empty(); }));
  EXPECT_FALSE(ReadUntil([&] { return events.size() > 1; }, 300));
  ASSERT_EQ(1u, events.size());
  HWND program = events[0].window;
  EXPECT_EQ("Z:\\usr\\bin\\foot", events[0].executable);

  EXPECT_TRUE(adapter->Close(program));  // its first window goes; the program goes on
  ASSERT_TRUE(testsupport::PollUntil([&] { return windowsOf(server) == 1; }, 10000));
  EXPECT_FALSE(ReadUntil([&] { return events.size() > 1; }, 300));

  auto ipc = win::wayland::SwayIpc::Connect(sway.Socket(), 2000);
  ASSERT_TRUE(ipc);
  ipc->Request(win::wayland::kSwayRunCommand, "[pid=" + std::to_string(server) + "] kill");
  ASSERT_TRUE(ReadUntil([&] { return events.size() == 2; }));
  EXPECT_FALSE(events[1].created);
  EXPECT_EQ(program, events[1].window);
}

TEST_F(SwayAdapterTest, AWatchEndsWhenTheCompositorDoes) {
  auto second = adapter->Watch();
  ASSERT_TRUE(second);
  sway.Stop();
  pollfd fd{second->Fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&fd, 1, 10000));
  std::vector<WindowEvent> none;
  EXPECT_FALSE(second->Read(none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(adapter->Exists(0x80000001u));  // operations answer, without a compositor
}

}  // namespace
