// The whole agent against a real meterd through the real VINES library: seats granted and
// refused, the waiting list, the application started when a copy frees up, and a grant whose
// reply comes after the agent's allowance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent_app.h"
#include "agent/app_table.h"
#include "agent/main_frame.h"
#include "agent/notify_channel.h"
#include "agent/registered_messages.h"
#include "platform/vines/directory.h"
#include "platform/vines/login_state.h"
#include "service/rpc_transport.h"
#include "service/vines_client.h"
#include "tests/meterd/agent_side.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/support/local_desktop.h"

namespace {

// Bytes waiting in the receive queue of the loopback UDP socket bound to `port`.
long QueuedAt(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0 && queues.size() == 17)
      return std::stol(queues.substr(9), nullptr, 16);
  }
  return -1;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::FreshAgentSide("e2e");
    meterd = std::make_unique<testsupport::MeterdProcess>(
        std::vector<std::string>{"--register", "Meter Service@Servers@Acme"});
    ASSERT_TRUE(meterd->Start());
    auto directory = win::IniFile::Load(root + "/directory.ini");
    ASSERT_TRUE(directory);
    directory->Set("attributes", "alice@Sales@Acme:!setstlegal", "\"Meter Service@Servers@Acme\"");
    ASSERT_TRUE(directory->Save(root + "/directory.ini"));
    ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
    win::testing::SetModulePath("Z:\\OPT\\METER\\ZENTORIX.EXE");
    win::testing::SetLauncher([this](const std::string& cmd, UINT) {
      launched.push_back(cmd);
      return 33u;
    });
  }
  void TearDown() override {
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    VnsEndUse();
    rpc::ResetTransport();
    meterd.reset();
    std::filesystem::remove_all(root);
  }
  LRESULT Created(HWND w) {
    return SendMessageA(AfxGetMainWnd()->m_hWnd, ZX_CREATEWINDOW, w, GlobalAddAtomA("Z:\\usr\\bin\\xclock"));
  }

  std::string root;
  testsupport::LocalDesktop desktop;
  std::unique_ptr<testsupport::MeterdProcess> meterd;
  std::vector<std::string> launched;
};

TEST_F(EndToEndTest, SeatsWaitingListAndAvailability) {
  ASSERT_EQ(0, meterd->Ctl("apps add xclock --seats 2"));
  AgentApp app;
  ASSERT_TRUE(app.InitInstance());
  MainFrame* frame = AgentMainFrame();
  ASSERT_TRUE(frame->m_active);
  EXPECT_EQ(std::list<std::string>{"XCLOCK"}, frame->m_appTable->MeteredNames());

  std::vector<std::string> boxes;
  desktop->SetResponder([&](const win::BoxRequest& box) {
    boxes.push_back(box.text);
    return IDYES;
  });
  HWND one = desktop->CreateForeignWindow("xclock 1", "/usr/bin/xclock");
  HWND two = desktop->CreateForeignWindow("xclock 2", "/usr/bin/xclock");
  HWND three = desktop->CreateForeignWindow("xclock 3", "/usr/bin/xclock");
  EXPECT_EQ(0, Created(one));
  EXPECT_EQ(0, Created(two));
  EXPECT_EQ(1, Created(three));  // refused: all copies in use
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(0u, boxes[0].find("Currently all copies"));
  EXPECT_FALSE(IsWindowVisible(three));
  EXPECT_EQ(std::list<std::string>{"Z:\\USR\\BIN\\XCLOCK"}, frame->m_appTable->WaitingList());

  SendMessageA(frame->m_hWnd, ZX_DESTROYWINDOW, one, 0);  // a copy frees up
  ASSERT_TRUE(testsupport::PumpUntil([&] {
    SendMessageA(frame->m_hWnd, WM_TIMER, 1, 0);
    return !launched.empty();
  }, 3000));
  EXPECT_EQ(0u, boxes.back().find("The application, XCLOCK, that you requested, has become available."));
  EXPECT_EQ(std::vector<std::string>{"Z:\\USR\\BIN\\XCLOCK"}, launched);
  EXPECT_TRUE(frame->m_appTable->WaitingList().empty());

  // The started copy's window takes the seat held for it.
  HWND four = desktop->CreateForeignWindow("xclock 4", "/usr/bin/xclock");
  EXPECT_EQ(0, Created(four));
  std::string out;
  meterd->Ctl("--json status", &out);
  EXPECT_NE(std::string::npos, out.find("\"in_use\": 2"));
}

// meterd stalls (stopped here) while the agent asks for a seat: the agent's allowance passes,
// it registers again and repeats. The repeat is the same grant, so the window stays open.
TEST_F(EndToEndTest, AGrantWhoseReplyComesLateKeepsTheWindowOpen) {
  ASSERT_EQ(0, meterd->Ctl("apps add xclock --seats 1"));
  AgentApp app;
  ASSERT_TRUE(app.InitInstance());
  MainFrame* frame = AgentMainFrame();
  ASSERT_TRUE(frame->m_active);
  std::vector<std::string> boxes;
  desktop->SetResponder([&](const win::BoxRequest& box) {
    boxes.push_back(box.text);
    return IDNO;
  });

  uint16_t port = static_cast<uint16_t>(meterd->Rpc()[4] << 8 | meterd->Rpc()[5]);
  ASSERT_EQ(0, QueuedAt(port));
  ASSERT_TRUE(meterd->Pause());
  // meterd goes on once the request waits for it and, past the allowance, the agent's next
  // call (its registration) waits behind it.
  std::thread release([&] {
    long first = 0;
    testsupport::Eventually(
        [&] {
          long queued = QueuedAt(port);
          if (first == 0 && queued > 0) first = queued;
          return first != 0 && queued > first;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
    meterd->Resume();
  });
  HWND one = desktop->CreateForeignWindow("xclock 1", "/usr/bin/xclock");
  LRESULT verdict = Created(one);
  release.join();
  EXPECT_EQ(0, verdict);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_TRUE(IsWindowVisible(one));
  EXPECT_TRUE(frame->m_active);
  std::string out;
  meterd->Ctl("--json status", &out);
  EXPECT_NE(std::string::npos, out.find("\"in_use\": 1")) << out;
  frame->DestroyWindow();
}

}  // namespace
