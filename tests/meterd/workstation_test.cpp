// meterd on a service host and the agent on a workstation, each a network namespace of the test's
// own on one bridge: the agent learns an address it can hear from, and hears from it, whether
// meterd is bound to the host's address or to every address. And what --register writes then.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/agent_app.h"
#include "agent/app_table.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "agent/notify_channel.h"
#include "platform/vines/directory.h"
#include "platform/vines/login_state.h"
#include "service/rpc_transport.h"
#include "service/vines_client.h"
#include "tests/meterd/inside_namespace.h"
#include "tests/meterd/agent_side.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/support/local_desktop.h"
#include "tests/support/net_namespaces.h"

namespace {

constexpr const char* kService = "Meter Service@Servers@Acme";

using testsupport::InsideNamespace;

class WorkstationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hosts.Ok()) GTEST_SKIP() << hosts.Error();
    ASSERT_TRUE(hosts.AddHost("service", "10.77.0.2")) << hosts.Error();
    ASSERT_TRUE(hosts.AddHost("workstation", "10.77.0.10")) << hosts.Error();
    root = testsupport::FreshAgentSide("workstation");
    ASSERT_NO_FATAL_FAILURE(testsupport::AliceMeteredBy(kService));
  }
  void TearDown() override {
    ::unsetenv("VINES_HOST_ADDRESS");
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    VnsEndUse();
    rpc::ResetTransport();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  std::string Listed() {
    auto directory = win::IniFile::Load(root + "/directory.ini");
    return directory ? directory->Get("services", kService).value_or("") : "";
  }
  // Runs meterd with these arguments inside a host until it ends by itself: its exit code and
  // what it said on standard error.
  std::pair<int, std::string> RunIn(const std::string& host, const std::vector<std::string>& args) {
    std::string data = root + "/" + host;
    std::filesystem::create_directories(data);
    testsupport::MeterdProcess run;
    run.InNamespace(hosts.Namespace(host));
    run.LogToFile();
    std::vector<std::string> all{"--data", data, "--rpc-port", "0", "--datagram-port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    int code = run.Run(all);
    return {code, run.Log()};
  }

  testsupport::NetNamespaces hosts;
  std::string root;
  testsupport::LocalDesktop desktop;
};

TEST_F(WorkstationTest, TheAgentHearsFromTheAddressItWasGiven) {
  struct Case {
    const char* address;
  };
  for (const Case& c : {Case{"10.77.0.2"}, Case{"0.0.0.0"}}) {
    SCOPED_TRACE(std::string("--address ") + c.address);
    ::unlink((root + "/directory.ini").c_str());
    ASSERT_EQ("", vines::EditDirectory([](win::IniFile& d) {
                d.Set("attributes", "alice@Sales@Acme:!setstlegal", std::string("\"") + kService + "\"");
                return std::string();
              }));
    testsupport::MeterdProcess meterd({"--address", c.address, "--register", kService, "--keepalive", "1"});
    meterd.InNamespace(hosts.Namespace("service"));
    ASSERT_TRUE(meterd.Start());
    ASSERT_EQ(0, meterd.Ctl("apps add xclock --seats 1"));
    // Agents elsewhere are sent to the host's own address, never to 0.0.0.0.
    uint16_t rpcPort = meterd.Rpc()[4] << 8 | meterd.Rpc()[5];
    EXPECT_EQ("10.77.0.2:" + std::to_string(rpcPort), Listed());

    {
      InsideNamespace workstation(hosts.Namespace("workstation"));
      ASSERT_TRUE(workstation.Ok());
      ::setenv("VINES_HOST_ADDRESS", "10.77.0.10", 1);  // the library's sockets are the workstation's
      rpc::ResetTransport();
      LastNotificationSerial() = 0;
      std::vector<std::string> boxes;
      desktop->SetResponder([&](const win::BoxRequest& box) {
        boxes.push_back(box.text);
        return IDOK;
      });
      AgentApp app;
      ASSERT_TRUE(app.InitInstance());
      MainFrame* frame = AgentMainFrame();
      ASSERT_TRUE(frame->m_active);
      // Procedure 21 gave the host's address with the datagram port: the one the agent can reach.
      const uint8_t* given = frame->m_meterSession->GetChannel()->ServiceAddress();
      const uint8_t expected[6] = {10, 77, 0, 2, meterd.Datagram()[4], meterd.Datagram()[5]};
      EXPECT_TRUE(std::equal(expected, expected + 6, given))
          << int(given[0]) << "." << int(given[1]) << "." << int(given[2]) << "." << int(given[3]) << ":"
          << (given[4] << 8 | given[5]);

      // A metered-name notification and a text, taken only from that address.
      ASSERT_EQ(0, meterd.Ctl("apps add edit"));
      ASSERT_EQ(0, meterd.Ctl("send \"hello from the service host\""));
      auto heard = [&] {
        auto names = frame->m_appTable->MeteredNames();
        return std::find(names.begin(), names.end(), "EDIT") != names.end() && !boxes.empty();
      };
      EXPECT_TRUE(testsupport::Eventually(
          [&] {
            if (heard()) return true;
            SendMessageA(frame->m_hWnd, WM_TIMER, 1, 0);
            return false;
          },
          std::chrono::seconds(5), std::chrono::milliseconds(10)));
      EXPECT_EQ(std::vector<std::string>{"hello from the service host"}, boxes);
      // Its calls reach the instance too.
      std::string agents;
      meterd.Ctl("agents", &agents);
      EXPECT_NE(std::string::npos, agents.find("alice@Sales@Acme")) << agents;
      frame->DestroyWindow();
      VnsEndUse();
      rpc::ResetTransport();
    }
  }
}

TEST_F(WorkstationTest, RegisterOnEveryAddressNeedsOneToList) {
  ASSERT_TRUE(hosts.AddHost("multihomed", "10.77.0.4")) << hosts.Error();
  ASSERT_EQ(0, std::system(("ip -n " + hosts.Namespace("multihomed") + " addr add 10.77.0.9/24 dev eth0").c_str()));
  ASSERT_TRUE(hosts.AddHost("unwired", "10.77.0.5")) << hosts.Error();
  ASSERT_EQ(0, std::system(("ip -n " + hosts.Namespace("unwired") + " link set eth0 down").c_str()));
  struct Case {
    const char* host;
    const char* said;
  };
  const Case cases[] = {
      {"multihomed", "several addresses (10.77.0.4, 10.77.0.9); give --address the one agents reach it by"},
      {"unwired", "no address but loopback"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto [code, said] = RunIn(c.host, {"--address", "0.0.0.0", "--register", kService});
    EXPECT_EQ(1, code);
    EXPECT_NE(std::string::npos, said.find(c.said)) << said;
    EXPECT_EQ("", Listed());
  }
}

}  // namespace
