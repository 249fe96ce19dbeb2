// Two meterd instances listed under one service name: the agent, unchanged, moves to the live
// one when its own dies (the library's bind passes over the instance that stopped answering).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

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
#include "tests/support/meterd_process.h"
#include "tests/support/local_desktop.h"

namespace {

constexpr const char* kService = "Meter Service@Servers@Acme";

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testsupport::FreshAgentSide("failover");
    // Two hosts' worth of instances on loopback, registered one after the other.
    for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
      instances.push_back(std::make_unique<testsupport::MeterdProcess>(
          std::vector<std::string>{"--address", host, "--register", kService}));
      ASSERT_TRUE(instances.back()->Start());
      ASSERT_EQ(0, instances.back()->Ctl("apps add xclock --seats 1"));
    }
    ASSERT_NO_FATAL_FAILURE(testsupport::AliceMeteredBy(kService));
  }
  void TearDown() override {
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    VnsEndUse();
    rpc::ResetTransport();
    instances.clear();
    std::filesystem::remove_all(root);
  }
  LRESULT Created(HWND w) {
    return SendMessageA(AfxGetMainWnd()->m_hWnd, ZX_CREATEWINDOW, w, GlobalAddAtomA("Z:\\usr\\bin\\xclock"));
  }
  bool InUse(testsupport::MeterdProcess& instance, int seats) {
    std::string out;
    instance.Ctl("--json status", &out);
    return out.find("\"in_use\": " + std::to_string(seats)) != std::string::npos;
  }

  std::string root;
  testsupport::LocalDesktop desktop;
  std::vector<std::unique_ptr<testsupport::MeterdProcess>> instances;
};

TEST_F(FailoverTest, TheAgentMovesToTheLiveInstance) {
  auto directory = win::IniFile::Load(root + "/directory.ini");
  ASSERT_TRUE(directory);
  auto listed = vines::SplitServiceAddresses(directory->Get("services", kService).value_or(""));
  ASSERT_TRUE(listed);
  ASSERT_EQ(2u, listed->size());
  EXPECT_EQ(0u, (*listed)[0].find("127.0.0.2:"));
  EXPECT_EQ(0u, (*listed)[1].find("127.0.0.3:"));

  AgentApp app;
  ASSERT_TRUE(app.InitInstance());
  ASSERT_TRUE(AgentMainFrame()->m_active);
  HWND one = desktop->CreateForeignWindow("xclock 1", "/usr/bin/xclock");
  EXPECT_EQ(0, Created(one));
  EXPECT_TRUE(InUse(*instances[0], 1));

  instances[0]->Stop(SIGKILL);
  // The request to the dead instance times out; the wrappers bind again, reach the second
  // instance, register there and repeat the request.
  HWND two = desktop->CreateForeignWindow("xclock 2", "/usr/bin/xclock");
  EXPECT_EQ(0, Created(two));
  EXPECT_TRUE(InUse(*instances[1], 1));

  // The first comes back on its old address and stays listed once.
  ASSERT_TRUE(instances[0]->Start());
  directory = win::IniFile::Load(root + "/directory.ini");
  ASSERT_TRUE(directory);
  EXPECT_EQ(vines::JoinServiceAddresses(*listed), directory->Get("services", kService).value_or(""));
}

}  // namespace
