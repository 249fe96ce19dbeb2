// A reply that comes after the agent's allowance (meterd stopped across it): the agent's
// recovery, registering again and repeating the call, is answered as the first call was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "protocol/status_codes.h"
#include "tests/support/meterd_process.h"
#include "protocol/status_codes.h"
#include "tests/meterd/simulated_agent.h"

namespace {

using testsupport::MeterdProcess;
using testsupport::SimulatedAgent;

const std::string kPath = "Z:\\USR\\BIN\\XCLOCK";

class LostReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rpc::ResetTransport();
    ASSERT_TRUE(meterd.Start());
    service = meterd.Rpc().data();
  }
  void TearDown() override {
    meterd.Resume();
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
  }
  // The call reaches a stopped meterd: the agent's allowance passes without a reply. Once
  // meterd runs again it handles the call but withholds the reply, which the agent would take
  // for the answer to its next call: the version call behind it gets its own answer.
  template <class Call>
  void Stalled(Call call) {
    ASSERT_TRUE(meterd.Pause());
    uint16_t status = call();
    meterd.Resume();
    ASSERT_TRUE(status::IsBindingLost(status)) << status;
    VersionRecord version{};
    ASSERT_EQ(0, rpcGetVersion(service, version));
    EXPECT_EQ(1, version.major);
    EXPECT_EQ(10, version.minor);
  }
  // What the agent's recovery does after a lost reply: register again from the same socket.
  void RegisterAgain(SimulatedAgent& agent) {
    uint32_t before = agent.registration.registrationNumber;
    ASSERT_EQ(0, rpcRegisterAgent(service, agent.registration));
    ASSERT_NE(before, agent.registration.registrationNumber);
    ASSERT_EQ(0, rpcRegisterNotifyAddress(service, agent.registration.agentNumber, agent.channelAddress));
  }
  nlohmann::json Status() {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl("--json status", &out)) << out;
    return nlohmann::json::parse(out, nullptr, false)[0];
  }

  MeterdProcess meterd;
  const uint8_t* service = nullptr;
};

TEST_F(LostReplyTest, ARepeatedRequestKeepsItsOneSeatUnderTheNewRegistration) {
  ASSERT_EQ(0, meterd.Ctl("apps add xclock --seats 1"));
  SimulatedAgent a;
  ASSERT_EQ(0, a.Register(service, "alice@Sales@Acme"));
  AppRecord request = a.Record(kPath);
  Stalled([&] { return rpcRequestApplication(service, request); });
  RegisterAgain(a);
  // The agent repeats the record it sent: the numbers it had then still count from its socket.
  ASSERT_EQ(0, rpcRequestApplication(service, request));
  EXPECT_EQ(0, request.verdict);
  EXPECT_EQ(1, request.applicationNumber);
  auto status = Status();
  EXPECT_EQ(1, status["in_use"]);
  ASSERT_EQ(1u, status["holders"].size());
  EXPECT_EQ(a.registration.registrationNumber, status["holders"][0]["registration"]);

  // A second window of the same program carries no registration between: it needs a seat.
  AppRecord second = a.Record(kPath);
  ASSERT_EQ(0, rpcRequestApplication(service, second));
  EXPECT_EQ(11008, second.verdict);
  ASSERT_EQ(0, meterd.Ctl("apps seats xclock 2"));
  second = a.Record(kPath);
  ASSERT_EQ(0, rpcRequestApplication(service, second));
  EXPECT_EQ(0, second.verdict);
  EXPECT_EQ(2, Status()["in_use"]);
}

TEST_F(LostReplyTest, ARepeatedReturnFreesNothingTwice) {
  ASSERT_EQ(0, meterd.Ctl("apps add xclock --seats 2"));
  SimulatedAgent a;
  ASSERT_EQ(0, a.Register(service, "alice@Sales@Acme"));
  for (int window = 0; window < 2; ++window) {
    AppRecord request = a.Record(kPath);
    ASSERT_EQ(0, rpcRequestApplication(service, request));
    ASSERT_EQ(0, request.verdict);
  }
  AppRecord back = a.Record("XCLOCK");
  Stalled([&] { return rpcReturnApplication(service, back); });
  RegisterAgain(a);
  ASSERT_EQ(0, rpcReturnApplication(service, back));
  auto status = Status();
  EXPECT_EQ(1, status["in_use"]);  // the other window keeps its seat
  ASSERT_EQ(1u, status["holders"].size());
  EXPECT_EQ(a.registration.registrationNumber, status["holders"][0]["registration"]);
}

TEST_F(LostReplyTest, ARepeatedJoinLeavesOneEntryOnTheList) {
  ASSERT_EQ(0, meterd.Ctl("apps add xclock --seats 1"));
  SimulatedAgent a, b;
  ASSERT_EQ(0, b.Register(service, "bob@Sales@Acme"));
  AppRecord held = b.Record(kPath);
  ASSERT_EQ(0, rpcRequestApplication(service, held));
  ASSERT_EQ(0, a.Register(service, "alice@Sales@Acme"));
  AppRecord refused = a.Record(kPath);
  ASSERT_EQ(0, rpcRequestApplication(service, refused));
  ASSERT_EQ(11008, refused.verdict);
  WaitRecord wait = a.Wait(refused.applicationNumber);
  Stalled([&] { return rpcJoinWaitingList(service, wait); });
  RegisterAgain(a);
  uint16_t answer = rpcJoinWaitingList(service, wait);
  EXPECT_TRUE(answer == 0 || answer == status::kAlreadyWaiting) << answer;
  auto status = Status();
  ASSERT_EQ(1u, status["waiters"].size());
  EXPECT_EQ("alice@Sales@Acme", status["waiters"][0]["user"]);
  EXPECT_EQ(1, status["in_use"]);
}

}  // namespace
