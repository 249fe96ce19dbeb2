// The sway adapter against a real headless sway: native windows reported once with their
// program, XWayland windows left to the X side, and hide, show, find, activate and close.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/sway_ipc.h"
#include "tests/desktop/adapter_test_base.h"
#include "tests/desktop/sway_session.h"

namespace {

using win::wayland::WindowEvent;

class SwayAdapterTest : public testsupport::AdapterTest<testsupport::SwaySession> {
 protected:
  SwayAdapterTest() : AdapterTest("sway") {}
  std::unique_ptr<win::wayland::DesktopAdapter> Create() override {
    return win::wayland::CreateSwayAdapter(session.Socket());
  }
  std::string Tree() {
    auto ipc = win::wayland::SwayIpc::Connect(session.Socket(), 2000);
    return ipc ? ipc->Request(win::wayland::kSwayGetTree, "").dump() : "";
  }
};

TEST_F(SwayAdapterTest, ANativeWindowIsReportedOnceAndObeys) {
  ANativeWindowIsReportedOnceAndObeys([&](pid_t) { return Tree().find("\"xwayland\"") != std::string::npos; });
}

// A dialog is a toplevel of its own on Wayland, and sway does not say whose: the windows of one
// process are one program, started by the first and ended with the last.
TEST_F(SwayAdapterTest, TheWindowsOfOneProcessAreOneProgram) {
  auto windowsOf = [&](pid_t pid) {
    std::string tree = Tree();
    size_t count = 0;
    for (size_t at = 0; (at = tree.find("\"pid\":" + std::to_string(pid) + ",", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  TheWindowsOfOneProcessAreOneProgram(windowsOf, [&](pid_t server) {
    auto ipc = win::wayland::SwayIpc::Connect(session.Socket(), 2000);
    ASSERT_TRUE(ipc);
    ipc->Request(win::wayland::kSwayRunCommand, "[pid=" + std::to_string(server) + "] kill");
  });
}

TEST_F(SwayAdapterTest, AWindowThereBeforeTheWatchIsListedAndItsEndTold) {
  AWindowThereBeforeTheWatchIsListedAndItsEndTold();
}

TEST_F(SwayAdapterTest, AWatchEndsWhenTheCompositorDoes) {
  auto second = adapter->Watch();
  ASSERT_TRUE(second);
  session.Stop();
  pollfd fd{second->Fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&fd, 1, 10000));
  std::vector<WindowEvent> none;
  EXPECT_FALSE(second->Read(none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(adapter->Exists(0x80000001u));  // operations answer, without a compositor
}

}  // namespace
