// Programs that ran before the agent's table knew them: at a session's start (a login, a restart
// after an outage) and when their name becomes metered they take their seats again; a refused
// one is asked about, then asked to close as its user would. Programs let through while the
// service could not be reached are asked for once it answers. Every end returns the seats at
// once, also with a box open; the availability offer takes itself back when its hold runs out.
#include <cstring>

#include "agent/registered_messages.h"
#include "service/rpc_transport.h"
#include "protocol/status_codes.h"
#include "tests/agent/running_agent.h"

namespace {

using testsupport::FakeVines;
using testsupport::RunningAgentTest;

const std::string kClock = "Z:\\USR\\BIN\\XCLOCK";
const std::string kSecondClock = "Z:\\OPT\\X11\\XCLOCK";  // the service refuses this one
const std::string kTerm = "Z:\\USR\\BIN\\XTERM";
const std::string kAllInUse = "Currently all copies";

class RunningProgramsTest : public RunningAgentTest {
 protected:
  void SetUp() override {
    RunningAgentTest::SetUp();
    service.pages = {{{"XCLOCK", 0}}};
    service.verdicts[kSecondClock] = {status::kAllCopiesInUse, 3};
    desktop->SetResponder([this](const win::BoxRequest& box) {
      boxes.push_back(box);
      return onBox ? onBox(box) : IDNO;
    });
  }
  std::vector<std::string> Requested() const {
    std::vector<std::string> out;
    for (auto& r : service.requests) out.push_back(r.application);
    return out;
  }
  int Returned(const std::string& name) const {
    int n = 0;
    for (auto& r : service.returns) n += name == r.application;
    return n;
  }
  // Event reports by kind (1 start, 2 end): the big-endian word after user, address and path.
  int Reports(uint32_t event) const {
    int n = 0;
    for (auto& r : vines.reports)
      n += r.bytes.size() > 343 && r.bytes[343] == event && r.bytes[340] == 0 && r.bytes[341] == 0 && r.bytes[342] == 0;
    return n;
  }
  HWND Reported(const std::string& path) {
    HWND w = Foreign(path);
    SendMessageA(Main(), ZX_CREATEWINDOW, w, GlobalAddAtomA(path.c_str()));
    return w;
  }
  void Tick() { SendMessageA(Main(), WM_TIMER, 1, 0); }
  // A refused copy that ran before: asked about, left on screen and unmarked, and asked to close
  // only as its user would ask it.
  void ExpectAskedToCloseOnlyPolitely(HWND w) {
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(nullptr, GetPropA(w, kHideProperty));
    auto& received = desktop->ReceivedBy(w);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(static_cast<UINT>(WM_SYSCOMMAND), received[0].msg);
    EXPECT_EQ(SC_CLOSE, received[0].wParam);
    EXPECT_EQ(0u, Table()->Windows().count(w));
  }

  std::vector<win::BoxRequest> boxes;
  std::function<int(const win::BoxRequest&)> onBox;
};

TEST_F(RunningProgramsTest, ASessionStartRequestsTheProgramsAlreadyRunning) {
  HWND clock = Foreign(kClock), second = Foreign(kSecondClock), term = Foreign(kTerm);
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ((std::vector<std::string>{kClock, kSecondClock}), Requested());
  EXPECT_EQ(1u, Table()->Windows().count(clock));
  EXPECT_EQ(1u, Table()->Windows().count(term));
  EXPECT_EQ(2, Reports(1));  // the terminal's start and the agent's own
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(0u, boxes[0].text.find(kAllInUse));
  ExpectAskedToCloseOnlyPolitely(second);

  // The hook's own report of a window already held asks for nothing more.
  SendMessageA(Main(), ZX_CREATEWINDOW, clock, GlobalAddAtomA(kClock.c_str()));
  EXPECT_EQ(2u, service.requests.size());
  SendMessageA(Main(), ZX_DESTROYWINDOW, clock, 0);
  EXPECT_EQ(1, Returned("XCLOCK"));
}

TEST_F(RunningProgramsTest, ANameThatBecomesMeteredRequestsItsRunningCopies) {
  service.pages = {};
  ASSERT_TRUE(StartAgent());
  HWND clock = Reported(kClock), second = Reported(kSecondClock);
  EXPECT_EQ(3, Reports(1));
  EXPECT_TRUE(service.requests.empty());

  Deliver(Notification(1, 5, "xclock.exe", 0x80));
  Tick();
  EXPECT_EQ((std::vector<std::string>{kClock, kSecondClock}), Requested());
  EXPECT_EQ(2, Reports(2));  // their runs as programs not metered end
  EXPECT_EQ(1u, Table()->Windows().count(clock));
  ExpectAskedToCloseOnlyPolitely(second);
  SendMessageA(Main(), ZX_DESTROYWINDOW, clock, 0);
  EXPECT_EQ(1, Returned("XCLOCK"));
}

TEST_F(RunningProgramsTest, AdmittedWithoutTheServiceAskedForOnceItAnswers) {
  ASSERT_TRUE(StartAgent());
  // Two programs start while the requests fail on the way (not a lost binding): let through.
  vines.Script(4, FakeVines::Failure(status::kReceiveFailed));
  vines.Script(4, FakeVines::Failure(status::kReceiveFailed));
  HWND clock = Reported(kClock), second = Reported(kSecondClock);
  EXPECT_EQ(2u, Table()->Unconfirmed().size());
  EXPECT_TRUE(boxes.empty());

  // Still out of reach at the next tick: one try, the other waits.
  vines.Script(4, FakeVines::Failure(status::kReceiveFailed));
  Tick();
  EXPECT_EQ(3, vines.CountRequests(4));
  EXPECT_EQ(2u, Table()->Unconfirmed().size());

  Tick();  // the service answers: the first is granted, the second refused
  EXPECT_TRUE(Table()->Unconfirmed().empty());
  EXPECT_EQ(1u, Table()->Windows().count(clock));
  ASSERT_EQ(1u, boxes.size());
  ExpectAskedToCloseOnlyPolitely(second);
  Tick();
  EXPECT_EQ(5, vines.CountRequests(4));  // nothing is asked twice
}

// The user's session ends while a refusal box is up: the seat held by the first copy goes back
// at once, before the box is answered and before the use of VINES ends.
TEST_F(RunningProgramsTest, EveryEndWithABoxOpenReturnsTheSeatsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(HWND main)> end;
  };
  const Case cases[] = {
      // First: the frames closed below leave the loop's WM_QUIT queued, which stops a pump.
      {"window closed", [](HWND main) { PostMessageA(main, WM_CLOSE, 0, 0); }},
      {"logout", [](HWND main) { SendMessageA(main, VM_LOGINLOGOUT, 0, 0); }},
      {"close request", [](HWND main) { SendMessageA(main, PLEASECLOSEME, kPleaseCloseMeKey, 0); }},
      {"end of session", [](HWND main) { SendMessageA(main, WM_QUERYENDSESSION, 0, 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::ResetTransport();  // the last case's end of use closed the transport's socket
    service.returns.clear();
    ASSERT_TRUE(StartAgent());
    HWND first = Reported(kClock);
    int returnedInBox = -1;
    HWND main = Main();
    onBox = [&](const win::BoxRequest&) {
      c.end(main);
      win::PumpPending();  // a posted close is handled inside the box
      returnedInBox = Returned("XCLOCK");
      return IDNO;
    };
    HWND second = Reported(kSecondClock);
    onBox = nullptr;
    EXPECT_EQ(1, returnedInBox);
    win::PumpPending();
    EXPECT_EQ(1, Returned("XCLOCK"));
    EXPECT_EQ(0, vines.sendsOnEndedSockets);
    if (CWnd* left = AfxGetMainWnd()) left->DestroyWindow();
    desktop->DestroyForeignWindow(first);  // the next agent would find them running
    desktop->DestroyForeignWindow(second);
  }
}

TEST_F(RunningProgramsTest, TheOfferOfAFreedCopyEndsWithItsHold) {
  ASSERT_TRUE(StartAgent());
  struct Case {
    const char* name;
    uint32_t holdSeconds;  // as the service sends it; 0: not said
    int timeLimitMs;       // the box's
  };
  const Case cases[] = {
      {"hold 120 s, less a timer period", 120, 105000},
      {"short hold, half of it", 20, 10000},
      {"hold not said", 0, -1},
  };
  uint32_t serial = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    onBox = [](const win::BoxRequest& box) { return box.timeoutMs >= 0 ? MB_TIMEDOUT : IDNO; };
    auto datagram = Notification(7, ++serial, "xclock");
    std::memcpy(&datagram[72], &c.holdSeconds, 4);
    Deliver(datagram);
    Tick();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(c.timeLimitMs, boxes[0].timeoutMs);
    EXPECT_TRUE(launched.empty());
  }
}

}  // namespace
