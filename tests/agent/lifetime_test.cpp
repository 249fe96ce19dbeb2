// Every end of the agent's work returns what it holds, and no handler outlives its frame: boxes
// that run the loop while the agent is closed, releases before the end of VINES use, lost
// sessions closed or reopened, verdicts at the service's boundary. Meant for the sanitizer
// build too, where a write into a freed frame fails the test.
#include <signal.h>

#include "agent/registered_messages.h"
#include "platform/win/session_end.h"
#include "service/rpc_transport.h"
#include "protocol/status_codes.h"
#include "tests/agent/running_agent.h"

namespace {

using testsupport::FakeVines;
using testsupport::RunningAgentTest;

const std::string kClock = "Z:\\USR\\BIN\\XCLOCK";
const std::string kVersionShown = "(the service has version 1.11)";

class LifetimeTest : public RunningAgentTest {
 protected:
  bool Gone() { return testsupport::PumpUntil([] { return AfxGetMainWnd() == nullptr; }, 2000); }
  void TickAt(HWND main, int n = 1) {
    for (int i = 0; i < n && IsWindow(main); ++i) SendMessageA(main, WM_TIMER, 1, 0);
  }
  // The window of a metered program, admitted through the hook's message.
  HWND AdmittedClock() {
    HWND w = Foreign(kClock);
    SendMessageA(Main(), ZX_CREATEWINDOW, w, GlobalAddAtomA(kClock.c_str()));
    return w;
  }
  // The service goes away for good: the binding's repair fails.
  void ServiceUnreachable(uint16_t procedure) {
    vines.Script(procedure, FakeVines::Failure(status::kBindingLost));
    vines.bindStatuses = {77, 77, 77, 77};
  }
  int Returned(const std::string& name) const {
    int n = 0;
    for (auto& r : service.returns) n += name == r.application;
    return n;
  }
  std::vector<std::string> boxes;
};

// A box that the version refusal shows inside a handler; the user's logout or a close request
// arrives while it is up, and the frame is destroyed before the outer handler goes on.
struct NestedClose {
  const char* name;
  enum Outer { kRestartTick, kLogout, kCloseRequest } outer;
  bool innerLogout;  // else a close request
};

class NestedCloseTest : public LifetimeTest, public ::testing::WithParamInterface<NestedClose> {};

TEST_P(NestedCloseTest, NoHandlerTouchesTheFrameAfterABoxClosedIt) {
  const NestedClose& c = GetParam();
  if (c.outer == NestedClose::kRestartTick) {
    vines.bindStatuses = {77};  // the first start fails: the agent retries on the fifth tick
  } else {
    service.pages = {{{"ZENTORIX", 0}}};  // the agent's own start is a request, its end a return
  }
  StartAgent();
  ASSERT_NE(nullptr, frame);
  HWND main = Main();
  service.minor = 11;  // from now on the service's version is refused
  desktop->SetResponder([&](const win::BoxRequest& box) {
    boxes.push_back(box.text);
    if (c.innerLogout) {
      SendMessageA(main, VM_LOGINLOGOUT, 0, 0);
      win::PumpPending();  // its WM_CLOSE is handled inside the box
    } else {
      SendMessageA(main, PLEASECLOSEME, kPleaseCloseMeKey, 0);
    }
    return IDOK;
  });
  switch (c.outer) {
    case NestedClose::kRestartTick:
      ASSERT_FALSE(frame->m_active);
      TickAt(main, 5);
      break;
    case NestedClose::kLogout:
      vines.Script(5, FakeVines::Failure(status::kBindingLost));  // the return registers again
      SendMessageA(main, VM_LOGINLOGOUT, 0, 0);
      break;
    case NestedClose::kCloseRequest:
      vines.Script(5, FakeVines::Failure(status::kBindingLost));
      SendMessageA(main, PLEASECLOSEME, kPleaseCloseMeKey, 0);
      break;
  }
  EXPECT_TRUE(Gone());
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(std::string::npos, boxes[0].find(kVersionShown));
}

INSTANTIATE_TEST_SUITE_P(Orders, NestedCloseTest,
                         ::testing::Values(NestedClose{"RestartTickThenCloseRequest", NestedClose::kRestartTick, false},
                                           NestedClose{"RestartTickThenLogout", NestedClose::kRestartTick, true},
                                           NestedClose{"LogoutThenCloseRequest", NestedClose::kLogout, false},
                                           NestedClose{"CloseRequestThenLogout", NestedClose::kCloseRequest, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifetimeTest, EveryEndReleasesBeforeTheUseOfVinesEnds) {
  struct Case {
    const char* name;
    std::function<void(HWND main)> end;
  };
  const Case cases[] = {
      // WM_CLOSE from outside: the frame's destructor finds the session still open.
      {"window closed", [](HWND main) { PostMessageA(main, WM_CLOSE, 0, 0); }},
      {"end of session", [](HWND main) { SendMessageA(main, WM_QUERYENDSESSION, 0, 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.pages = {{{"XCLOCK", 0}}};
    rpc::ResetTransport();  // the last case's end of use closed the transport's socket
    ASSERT_TRUE(StartAgent());
    HWND clock = AdmittedClock();
    service.returns.clear();
    vines.reports.clear();
    int endUses = vines.endUses;
    c.end(Main());
    win::PumpPending();
    EXPECT_EQ(endUses + 1, vines.endUses);
    EXPECT_EQ(1, Returned("XCLOCK"));
    EXPECT_EQ(1u, vines.reports.size());  // the agent's own end
    EXPECT_EQ(0, vines.sendsOnEndedSockets);
    desktop->DestroyForeignWindow(clock);  // the next agent would find it running
  }
}

TEST_F(LifetimeTest, ASignalEndsTheSessionThroughTheLoopAndTheProgramExitsZero) {
  service.pages = {{{"XCLOCK", 0}}};
  ASSERT_TRUE(StartAgent());
  AdmittedClock();
  struct sigaction saved[3];
  const int signals[3] = {SIGTERM, SIGHUP, SIGINT};
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], nullptr, &saved[i]);
  win::WatchSessionEndSignals();
  ::raise(SIGTERM);
  int code = app.Run();  // the loop queries the frame, the session ends, the loop ends
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
  EXPECT_EQ(0, code);
  EXPECT_EQ(nullptr, AfxGetMainWnd());
  EXPECT_EQ(1, Returned("XCLOCK"));
  EXPECT_EQ(2, vines.endUses);  // the query's and the frame's
  EXPECT_EQ(0, vines.sendsOnEndedSockets);
}

TEST_F(LifetimeTest, ReleasesFailingAfterALogoutBringNoRetryBack) {
  launched.clear();
  win::testing::SetLauncher([this](const std::string& cmd, UINT show) {
    launched.emplace_back(cmd, show);
    return 2u;  // the starter is missing: the agent stays, idle
  });
  service.pages = {{{"XCLOCK", 0}}};
  ASSERT_TRUE(StartAgent());
  AdmittedClock();
  ServiceUnreachable(5);
  SendMessageA(Main(), VM_LOGINLOGOUT, 0, 0);
  EXPECT_FALSE(frame->m_active);
  EXPECT_FALSE(frame->m_retry);
  int versions = vines.CountRequests(1);
  TickAt(Main(), 10);
  EXPECT_EQ(versions, vines.CountRequests(1));  // idle: no tick builds a session
  EXPECT_EQ(nullptr, frame->m_meterSession);
}

// A keep-alive that cannot reach the service marks the session lost; the session stays.
class LostSessionTest : public LifetimeTest {
 protected:
  void SetUp() override {
    LifetimeTest::SetUp();
    service.pages = {{{"XCLOCK", 0}}};
    ASSERT_TRUE(StartAgent());
    clock = AdmittedClock();
    ServiceUnreachable(38);
    now += 1000;
    TickAt(Main());
    ASSERT_FALSE(frame->m_active);
    ASSERT_TRUE(frame->m_retry);
    ASSERT_NE(nullptr, frame->m_meterSession);
    vines.bindStatuses.clear();  // the service is back
  }
  HWND clock = 0;
};

TEST_F(LostSessionTest, LogoutReleasesTheLostTablesWindowsAndStartsTheStarter) {
  SendMessageA(Main(), VM_LOGINLOGOUT, 0, 0);
  EXPECT_EQ(1, Returned("XCLOCK"));
  EXPECT_EQ(std::vector<std::string>{"Z:\\OPT\\METER\\VELDRN32.EXE"}, Launched());
  EXPECT_TRUE(Gone());
}

TEST_F(LostSessionTest, ReopenedOnTheFifthTickAfterReleasingTheOldTable) {
  int versions = vines.CountRequests(1);
  int requests = vines.CountRequests(4);
  TickAt(Main(), 4);
  EXPECT_EQ(versions, vines.CountRequests(1));
  EXPECT_EQ(0, Returned("XCLOCK"));
  TickAt(Main());
  EXPECT_EQ(versions + 1, vines.CountRequests(1));
  EXPECT_TRUE(frame->m_active);
  EXPECT_EQ(1, Returned("XCLOCK"));  // the old table's
  // The program runs on: the new session asks for its seat again, and its end returns it.
  EXPECT_EQ(requests + 1, vines.CountRequests(4));
  EXPECT_EQ(1u, Table()->Windows().count(clock));
  SendMessageA(Main(), ZX_DESTROYWINDOW, clock, 0);
  EXPECT_EQ(2, Returned("XCLOCK"));
}

TEST_F(LifetimeTest, VerdictsFrom11000OnRefuseWithMessage105) {
  service.pages = {{{"XCLOCK", 0}}};
  ASSERT_TRUE(StartAgent());
  desktop->SetResponder([this](const win::BoxRequest& box) {
    boxes.push_back(box.text);
    return IDOK;
  });
  struct Case {
    const char* name;
    uint16_t verdict;
    bool rejectingReply;  // the code in a rejecting reply instead of the record
    bool refused;
  };
  const Case cases[] = {
      {"10999 in the record", 10999, false, false}, {"11000 in the record", 11000, false, true},
      {"11018 in the record", 11018, false, true},  {"11018 rejected", 11018, true, true},
      {"65535 in the record", 65535, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    if (c.rejectingReply)
      vines.Script(4, FakeVines::Rejected(c.verdict));
    else
      service.verdicts[kClock] = {c.verdict, 3};
    HWND w = Foreign(kClock);
    EXPECT_EQ(c.refused ? 1 : 0, SendMessageA(Main(), ZX_CREATEWINDOW, w, GlobalAddAtomA(kClock.c_str())));
    if (c.refused) {
      EXPECT_EQ(std::vector<std::string>{"Request to use application " + kClock + " failed.\n(Error: " +
                                         std::to_string(c.verdict) + ".)"},
                boxes);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(c.refused ? 0u : 1u, Table()->Windows().count(w));
  }
}

TEST_F(LifetimeTest, VersionRefusedWhileRegisteringAgainClosesTheAgent) {
  service.pages = {{{"XCLOCK", 0}}};
  ASSERT_TRUE(StartAgent());
  desktop->SetResponder([this](const win::BoxRequest& box) {
    boxes.push_back(box.text);
    return IDOK;
  });
  service.minor = 11;
  vines.Script(4, FakeVines::Failure(status::kBindingLost));  // the request rebinds, registers again
  AdmittedClock();
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(std::string::npos, boxes[0].find(kVersionShown));
  EXPECT_TRUE(Gone());
}

}  // namespace
