// The procedure wrappers' recovery rules, the verdict step, and the handshake's version test
// and keep-alive interval.
#include <gtest/gtest.h>

#include "agent/agent_app.h"
#include "agent/app_table.h"
#include "agent/binding_host.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "protocol/big_endian.h"
#include "service/rpc_transport.h"
#include "service/service_binding.h"
#include "protocol/status_codes.h"
#include "tests/support/fake_vines.h"
#include "tests/support/local_desktop.h"

namespace {

using testsupport::FakeVines;

// These counters are global because the overriding classes below have no way to reach the fixture;
// SetUp and each loop reset them.
struct Observed {
  int registrations = 0;
  bool registerResult = true;
  int ownStartReports = 0;
} g;

// Admit always admits. Counting its calls shows whether a recovery reported an own start to the
// frame's table.
class RecordingTable : public AppTable {
 public:
  using AppTable::AppTable;
  BOOL Admit(HWND, const std::string&) override {
    ++g.ownStartReports;
    return TRUE;
  }
};

// Start always fails. Register counts each call and answers with g.registerResult, which lets a
// test make re-registration fail.
class OwnerSession : public MeterSession {
 public:
  bool Start() override { return false; }
  bool Register() override {
    ++g.registrations;
    return g.registerResult;
  }
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Observed{};
    rpc::ResetTransport();
    // The factory makes the app's InitInstance create an OwnerSession as the frame's session.
    SetMeterSessionFactory([] { return new OwnerSession(); });
    ASSERT_TRUE(app.InitInstance());
    frame = AgentMainFrame();
    // An active agent whose table records the own-start reports of a recovery.
    frame->m_active = TRUE;
    frame->m_retry = FALSE;
    // The binding speaks for the frame's current session: a recovery of any other changes nothing.
    owner = frame->m_meterSession;
    ASSERT_NE(nullptr, owner);
    table = std::make_unique<RecordingTable>(owner);
    frame->m_appTable = table.get();
    host = std::make_unique<AgentBindingHost>(owner);
    binding = std::make_unique<ServiceBinding>(host.get());
    binding->SetServiceName("Meter Service@Servers@Acme");
    ASSERT_EQ(0, binding->Bind());
    // Names bound during SetUp are cleared, so tests see only the rebinding that a recovery does.
    vines.boundNames.clear();
  }
  // The binding holds the host's pointer and the host refers to the session, so they go in reverse
  // order of creation, before the window and the factory.
  void TearDown() override {
    binding.reset();
    host.reset();
    table.reset();
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    SetMeterSessionFactory(nullptr);
  }
  // A lost agent is one that is no longer active and is set to retry.
  bool Inactive() const { return !frame->m_active && frame->m_retry; }

  testsupport::LocalDesktop desktop;
  FakeVines vines;
  AgentApp app;
  MainFrame* frame = nullptr;
  MeterSession* owner = nullptr;  // the frame's
  std::unique_ptr<RecordingTable> table;
  std::unique_ptr<AgentBindingHost> host;  // the agent's side of the binding, as a session makes it
  std::unique_ptr<ServiceBinding> binding;
};

enum class Rule { A, B, C };
struct Wrapper {
  const char* name;
  Rule rule;
  uint16_t procedure;
  std::function<uint16_t(ServiceBinding&)> call;
};

// The out-parameters are static so that they outlive the call, since the lambdas capture nothing.
// The application record is reset before each request or return.
std::vector<Wrapper> Wrappers() {
  static VersionRecord version;
  static ServiceInfoRecord info;
  static AppListPage page;
  static uint32_t cursor;
  static uint8_t address[16], block[16];
  static uint32_t value;
  static AppRecord app;
  static WaitRecord wait;
  return {
      {"GetServiceVersion", Rule::A, 1, [](ServiceBinding& b) { return b.GetServiceVersion(version); }},
      {"GetServiceInfo", Rule::A, 30, [](ServiceBinding& b) { return b.GetServiceInfo(info); }},
      {"GetNotifyAddress", Rule::B, 21, [](ServiceBinding& b) { return b.GetNotifyAddress(address, value, block); }},
      {"RegisterNotifyAddress", Rule::B, 37, [](ServiceBinding& b) { return b.RegisterNotifyAddress(1, address); }},
      {"ListApplications", Rule::C, 31, [](ServiceBinding& b) { return b.ListApplications(page, cursor); }},
      {"KeepAlive", Rule::C, 38, [](ServiceBinding& b) { return b.KeepAlive(1); }},
      {"RequestApplication", Rule::C, 4, [](ServiceBinding& b) { return b.RequestApplication(app = AppRecord{}); }},
      {"ReturnApplication", Rule::C, 5, [](ServiceBinding& b) { return b.ReturnApplication(app = AppRecord{}); }},
      {"RequestNotification", Rule::C, 6, [](ServiceBinding& b) { return b.RequestNotification(wait); }},
  };
}

// One kBindingLost answer leads to exactly one rebind to the service name and one repeat, and the
// wrapper returns 0. Rule C registers once and rules B and C each make one Admit call, while the
// agent stays active.
TEST_F(BindingTest, LostBindingIsRepairedOnceAndTheCallRepeated) {
  for (auto& w : Wrappers()) {
    SCOPED_TRACE(w.name);
    g = Observed{};
    vines.boundNames.clear();
    vines.requests.clear();
    vines.Script(w.procedure, FakeVines::Rejected(status::kBindingLost));
    EXPECT_EQ(0, w.call(*binding));
    EXPECT_EQ(std::vector<std::string>{"Meter Service@Servers@Acme"}, vines.boundNames);
    EXPECT_EQ(2, vines.CountRequests(w.procedure));
    EXPECT_EQ(w.rule == Rule::C ? 1 : 0, g.registrations);       // C registers before the repeat
    EXPECT_EQ(w.rule == Rule::A ? 0 : 1, g.ownStartReports);     // B and C report the recovery
    EXPECT_FALSE(Inactive());
  }
}

// A second loss returns 157 and a failed rebind returns the bind status 77. Rules B and C then
// mark the agent lost, while rule A leaves it as it was. Each case first makes the agent active
// again.
TEST_F(BindingTest, FailedRecoveriesReturnTheirStatusAndMarkTheAgentLost) {
  struct Failure {
    const char* name;
    std::function<void(uint16_t procedure)> arrange;
    uint16_t expectedForAB;  // rule C's re-registration failure differs
    uint16_t expectedForC;
  };
  const Failure failures[] = {
      {"lost twice",
       [&](uint16_t p) {
         vines.Script(p, FakeVines::Rejected(status::kUnreachable));
         vines.Script(p, FakeVines::Rejected(status::kUnreachable));
       },
       157, 157},
      {"rebind fails",
       [&](uint16_t p) {
         // A transport failure carrying kBindingLost also starts a recovery, and bindStatuses
         // makes the rebind answer 77.
         vines.Script(p, FakeVines::Failure(status::kBindingLost));
         vines.bindStatuses = {77};
       },
       77, 77},
  };
  for (auto& f : failures) {
    for (auto& w : Wrappers()) {
      SCOPED_TRACE(std::string(f.name) + " " + w.name);
      frame->m_active = TRUE;
      frame->m_retry = FALSE;
      f.arrange(w.procedure);
      EXPECT_EQ(w.rule == Rule::C ? f.expectedForC : f.expectedForAB, w.call(*binding));
      EXPECT_EQ(w.rule != Rule::A, Inactive());
    }
  }
}

// Register fails here, so the repeat is skipped, KeepAlive returns kReregistrationFailed, and the
// agent is marked lost.
TEST_F(BindingTest, FailedReregistrationSkipsTheRepeat) {
  g.registerResult = false;
  vines.Script(38, FakeVines::Rejected(status::kBindingLost));
  EXPECT_EQ(status::kReregistrationFailed, binding->KeepAlive(1));
  EXPECT_EQ(1, vines.CountRequests(38));
  EXPECT_TRUE(Inactive());
}

// The old binding's host speaks for a session the frame does not hold. Its failed recovery leaves
// the frame's state alone, and its repaired recovery makes no Admit call on the frame's table.
TEST_F(BindingTest, RecoveriesOfASessionTheFrameNoLongerHoldsChangeNothing) {
  // A closed agent's releases fail (service gone): neither retry nor activity comes back.
  OwnerSession replaced;
  AgentBindingHost replacedHost(&replaced);
  ServiceBinding old(&replacedHost);
  old.SetServiceName("Meter Service@Servers@Acme");
  struct State {
    const char* name;
    BOOL active, retry;
  };
  for (State state : {State{"idle", FALSE, FALSE}, State{"active", TRUE, FALSE}}) {
    SCOPED_TRACE(state.name);
    frame->m_active = state.active;
    frame->m_retry = state.retry;
    vines.Script(5, FakeVines::Failure(status::kBindingLost));
    vines.bindStatuses = {77};
    AppRecord record{};
    EXPECT_EQ(77, old.ReturnApplication(record));
    EXPECT_EQ(state.active, frame->m_active);
    EXPECT_EQ(state.retry, frame->m_retry);
    // Restored, it reports no own start on the frame's table either.
    vines.Script(5, FakeVines::Failure(status::kBindingLost));
    EXPECT_EQ(0, old.ReturnApplication(record));
    EXPECT_EQ(0, g.ownStartReports);
  }
}

// Statuses other than the binding-loss ones come back unchanged, with no rebind, registration or
// own-start report.
TEST_F(BindingTest, OtherStatusesPassStraightThrough) {
  for (uint16_t s : {uint16_t{104}, uint16_t{11008}, uint16_t{200}}) {
    SCOPED_TRACE(s);
    vines.Script(38, FakeVines::Rejected(s));
    EXPECT_EQ(s, binding->KeepAlive(1));
  }
  EXPECT_TRUE(vines.boundNames.empty());
  EXPECT_EQ(0, g.registrations);
  EXPECT_EQ(0, g.ownStartReports);
}

// A results reply returns its verdict from byte 854 and fills the application number from 832. A
// rejection returns its own code even though the record still holds the verdict 11008.
TEST_F(BindingTest, RequestApplicationReturnsTheVerdict) {
  auto reply = [](uint16_t verdict) {
    std::vector<uint8_t> r(856, 0);
    be::Store16(&r[832], 9);
    be::Store16(&r[854], verdict);
    return FakeVines::Results(r);
  };
  AppRecord record{};
  vines.Script(4, reply(11008));
  EXPECT_EQ(11008, binding->RequestApplication(record));
  EXPECT_EQ(9, record.applicationNumber);
  vines.Script(4, reply(0));
  EXPECT_EQ(0, binding->RequestApplication(record));
  record.verdict = 11008;
  vines.Script(4, FakeVines::Rejected(200));
  EXPECT_EQ(200, binding->RequestApplication(record));
}

// Versions from 1.0 revision 4 through 1.10 are accepted, whatever the revision. A refusal shows
// one box naming major.minor under "Application Metering", leaves the interval alone and sends
// nothing more.
TEST_F(BindingTest, HandshakeAcceptsOnlyVersions100r4To110) {
  struct Case {
    uint16_t major, minor, revision;
    bool accepted;
    const char* shown;
  };
  const Case cases[] = {
      {1, 0, 3, false, "(the service has version 1.0)"},
      {1, 0, 4, true, nullptr},
      {1, 1, 0, true, nullptr},
      {1, 10, 0, true, nullptr},
      {1, 11, 0, false, "(the service has version 1.11)"},
      {2, 0, 0, false, "(the service has version 2.0)"},
      {0, 5, 9, false, "(the service has version 0.5)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " r" + std::to_string(c.revision));
    std::vector<uint8_t> version(20, 0);
    be::Store16(&version[0], c.major);
    be::Store16(&version[2], c.minor);
    be::Store16(&version[4], c.revision);
    vines.Script(1, FakeVines::Results(version));
    // Boxes are counted before each case so that only the box from that case is checked.
    size_t boxes = desktop->Boxes().size();
    app.m_keepAliveInterval = 150;
    RegistrationRecord registration{};
    uint16_t status = binding->Handshake(registration);
    EXPECT_EQ(c.accepted ? 0 : status::kVersionRefused, status);
    if (c.accepted) {
      EXPECT_EQ(boxes, desktop->Boxes().size());
    } else {
      ASSERT_EQ(boxes + 1, desktop->Boxes().size());
      auto& box = desktop->Boxes().back();
      EXPECT_NE(std::string::npos, box.text.find(c.shown)) << box.text;
      EXPECT_EQ("Application Metering", box.caption);
      EXPECT_EQ(150, app.m_keepAliveInterval);  // untouched by a refusal
      EXPECT_EQ(1, vines.requests.back().procedure);  // nothing sent after the version
    }
  }
  // Pumping the pending messages lets the closes queued by the refusals run, after which no main
  // window is left.
  win::PumpPending();
  EXPECT_EQ(nullptr, AfxGetMainWnd());  // the refusals closed the agent
}

// The interval is read from the info's 16-bit word at offset 6 and stored on the app, with 0
// stored as 1.
TEST_F(BindingTest, KeepAliveIntervalComesFromTheServiceAndZeroMeansOne) {
  for (auto [sent, stored] : {std::pair<uint16_t, uint16_t>{0, 1}, {300, 300}, {150, 150}}) {
    SCOPED_TRACE(sent);
    std::vector<uint8_t> version(20, 0);
    // Setting the low bytes directly gives version 1.10 revision 0, which the handshake accepts.
    version[1] = 1;
    version[3] = 10;
    vines.Script(1, FakeVines::Results(version));
    std::vector<uint8_t> info(84, 0);
    be::Store16(&info[6], sent);
    vines.Script(30, FakeVines::Results(info));
    RegistrationRecord registration{};
    EXPECT_EQ(0, binding->Handshake(registration));
    EXPECT_EQ(stored, app.m_keepAliveInterval);
  }
}

}  // namespace
