// The binding on its own, with nothing of the agent: what its recovery rules and handshake tell
// the host, and in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/big_endian.h"
#include "service/rpc_transport.h"
#include "service/service_binding.h"
#include "protocol/status_codes.h"
#include "tests/support/fake_vines.h"

namespace {

using testsupport::FakeVines;

// Each callback is logged as a string, so a test can compare both which calls the binding made and
// their order. Reregister always succeeds, and closes the host first when closeOnRegister is set.
class RecordingHost : public BindingHost {
 public:
  bool Reregister() override {
    calls.push_back("register");
    closed = closeOnRegister;
    return true;
  }
  bool IsClosed() const override { return closed; }
  void RecoveryEnded(uint16_t status) override { calls.push_back("ended " + std::to_string(status)); }
  void VersionRefused(const VersionRecord& v) override {
    calls.push_back("refused " + std::to_string(v.major) + "." + std::to_string(v.minor));
  }
  void SetKeepAliveInterval(uint16_t seconds) override { calls.push_back("interval " + std::to_string(seconds)); }
  std::string ModulePath() const override { return "Z:\\NOWHERE"; }

  std::vector<std::string> calls;
  bool closeOnRegister = false;
  bool closed = false;
};

// The members are built in declaration order, so the fake network and the host exist before the
// binding that takes &host.
class BindingAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::ResetTransport();
    binding.SetServiceName("Meter Service@Servers@Acme");
    ASSERT_EQ(0, binding.Bind());
  }
  FakeVines vines;
  RecordingHost host;
  ServiceBinding binding{&host};
};

// Rule A tells the host nothing. Rule B reports the end of its recovery. Rule C registers again
// and then reports the end. kUnreachable is handled like a lost binding, so a second kUnreachable
// is what a lost recovery returns, and it is reported as 157.
TEST_F(BindingAloneTest, EachRuleTellsTheHostWhatItsRecoveryCameTo) {
  VersionRecord version{};
  uint8_t address[16] = {}, block[16] = {};
  uint32_t value = 0;
  struct Case {
    const char* name;
    uint16_t procedure;
    std::function<uint16_t()> call;
    uint16_t lostWith;  // the second answer: 0 repaired, else the status of a recovery that failed
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"A repaired", 1, [&] { return binding.GetServiceVersion(version); }, 0, {}},
      {"A lost", 1, [&] { return binding.GetServiceVersion(version); }, status::kUnreachable, {}},
      {"B repaired", 21, [&] { return binding.GetNotifyAddress(address, value, block); }, 0, {"ended 0"}},
      {"B lost", 21, [&] { return binding.GetNotifyAddress(address, value, block); }, status::kUnreachable, {"ended 157"}},
      {"C repaired", 38, [&] { return binding.KeepAlive(1); }, 0, {"register", "ended 0"}},
      {"C lost", 38, [&] { return binding.KeepAlive(1); }, status::kUnreachable, {"register", "ended 157"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.calls.clear();
    // When repair is expected, the first answer is kBindingLost and the repeat takes the fake's
    // default answer. When loss is expected, both answers carry lostWith.
    vines.Script(c.procedure, FakeVines::Rejected(c.lostWith ? c.lostWith : status::kBindingLost));
    if (c.lostWith) vines.Script(c.procedure, FakeVines::Rejected(c.lostWith));
    EXPECT_EQ(c.lostWith, c.call());
    EXPECT_EQ(c.told, host.calls);
  }
}

// Reregister returns true but closes the host, so KeepAlive returns kReregistrationFailed, does
// not repeat the call and does not report RecoveryEnded.
TEST_F(BindingAloneTest, AHostClosedByItsRegistrationHearsNothingMore) {
  host.closeOnRegister = true;
  vines.Script(38, FakeVines::Rejected(status::kBindingLost));
  EXPECT_EQ(status::kReregistrationFailed, binding.KeepAlive(1));
  EXPECT_EQ(1, vines.CountRequests(38));  // not repeated
  EXPECT_EQ(std::vector<std::string>{"register"}, host.calls);
}

// The handshake first asks for the version. A major of 2 is refused, reported as "2.0", and
// nothing follows it. A version of 1.10 is accepted, and an interval of 0 from the service reaches
// the host as 1.
TEST_F(BindingAloneTest, HandshakeTellsTheRefusedVersionOrTheInterval) {
  auto versionReply = [](uint16_t major, uint16_t minor) {
    // A 20-byte version reply with the major at 0 and the minor at 2, both big-endian.
    std::vector<uint8_t> v(20, 0);
    be::Store16(&v[0], major);
    be::Store16(&v[2], minor);
    return FakeVines::Results(v);
  };
  RegistrationRecord registration{};
  vines.Script(1, versionReply(2, 0));
  EXPECT_EQ(status::kVersionRefused, binding.Handshake(registration));
  EXPECT_EQ(std::vector<std::string>{"refused 2.0"}, host.calls);
  EXPECT_EQ(1, vines.requests.back().procedure);

  host.calls.clear();
  vines.Script(1, versionReply(1, 10));  // the info's interval is 0: the shortest
  EXPECT_EQ(0, binding.Handshake(registration));
  EXPECT_EQ(std::vector<std::string>{"interval 1"}, host.calls);
}

}  // namespace
