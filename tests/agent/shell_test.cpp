// The agent shell on the in-process desktop: start-up, the timer's restart rule, the hook
// messages, logout and close requests, end of session.
#include <gtest/gtest.h>

#include "agent/agent_app.h"
#include "agent/app_table.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "agent/registered_messages.h"
#include "service/vines_client.h"
#include "tests/support/local_desktop.h"

namespace {

// Shared record that the fakes write to and the tests read. SetUp resets it with World{} before
// every test, so no count carries over from one test to the next.
struct World {
  int sessionsMade = 0;
  int sessionsDeleted = 0;
  bool startResult = true;
  BOOL admitResult = TRUE;
  std::vector<std::pair<HWND, std::string>> admitted;
  std::vector<HWND> withdrawn;
  int keepAliveChecks = 0;
  // Number of true results ReceiveNotification gives before it gives false. With 2 waiting, the
  // post-decrement yields true, true, then false, which is three calls.
  int notificationsWaiting = 0;
  int receiveCalls = 0;
  bool closeDuringReceive = false;
  int endUseCalls = 0;
  std::vector<std::pair<std::string, UINT>> launched;
  // Value the fake launcher returns. With the default, the logout test's launch counts as started.
  // LogoutWithoutAStarter sets 2 to get the error box.
  UINT launchResult = 33;
} g;

// Records every Admit and Withdraw in g. Admit answers with g.admitResult; Withdraw always answers
// TRUE.
class FakeTable : public AppTable {
 public:
  using AppTable::AppTable;
  BOOL Admit(HWND window, const std::string& path) override {
    g.admitted.emplace_back(window, path);
    return g.admitResult;
  }
  BOOL Withdraw(HWND window) override {
    g.withdrawn.push_back(window);
    return TRUE;
  }
};

// Session made by the factory installed in SetUp. It counts its construction and destruction, and
// its answers come from g.
class FakeSession : public MeterSession {
 public:
  FakeSession() {
    ++g.sessionsMade;
    // Installing the fake table in the constructor sends the table calls made during start-up into
    // g as well.
    ReplaceAppTable(new FakeTable(this));
  }
  ~FakeSession() override { ++g.sessionsDeleted; }
  bool Start() override { return g.startResult; }
  void CheckKeepAlive() override { ++g.keepAliveChecks; }
  // The closeDuringReceive branch closes the session from inside the call and still returns true.
  // This shows whether the frame's drain loop re-checks the session before calling again.
  bool ReceiveNotification() override {
    ++g.receiveCalls;
    if (g.closeDuringReceive) {
      AgentMainFrame()->CloseMeterSession();  // as a logout inside a box would
      return true;
    }
    return g.notificationsWaiting-- > 0;
  }
};

// Stands in for VINES EndUse, so the tests can count how often the frame ends its use.
uint16_t FakeEndUse() {
  ++g.endUseCalls;
  return 0;
}

class AgentShellTest : public ::testing::Test {
 protected:
  // The restart counter and the VINES API table are global, like g, so both are reset here. Only
  // EndUse is replaced; every other entry stays the library's.
  void SetUp() override {
    g = World{};
    RestartTickCounter() = 0;
    VinesApi api = LibraryVinesApi();
    api.EndUse = FakeEndUse;
    SetVinesApi(api);
    SetMeterSessionFactory([] { return new FakeSession(); });
    win::testing::SetModulePath("Z:\\OPT\\METER\\ZENTORIX.EXE");
    win::testing::SetLauncher([](const std::string& cmd, UINT show) {
      g.launched.emplace_back(cmd, show);
      return g.launchResult;
    });
  }
  // Destroys a main window a test left open, then restores the real factory and API for the tests
  // that follow.
  void TearDown() override {
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    SetMeterSessionFactory(nullptr);
    SetVinesApi(LibraryVinesApi());
  }

  // Fails if InitInstance fails or leaves no main frame. Otherwise it caches the frame for Main().
  bool StartAgent() {
    if (!app.InitInstance()) return false;
    frame = AgentMainFrame();
    return frame != nullptr;
  }
  HWND Main() const { return frame->m_hWnd; }
  void Tick(int n = 1) {
    // Sends timer id 1, the id the start-up test expects in m_timerId.
    for (int i = 0; i < n; ++i) SendMessageA(Main(), WM_TIMER, 1, 0);
  }
  // Pumps messages for up to 1000 ms, because the agent's close may be posted rather than done
  // inside the sending call.
  bool AgentGone() { return testsupport::PumpUntil([] { return AfxGetMainWnd() == nullptr; }, 1000); }

  // Declared before app, so the desktop is built before the AgentApp and torn down after it.
  testsupport::LocalDesktop desktop;
  AgentApp app;
  MainFrame* frame = nullptr;
};

TEST_F(AgentShellTest, SecondAgentEndsAtOnceWithoutAMessage) {
  // An existing window with the agent's title makes InitInstance fail before it creates any
  // session or shows any box.
  desktop->CreateForeignWindow(kAgentWindowTitle, "/opt/meter/ZENTORIX.EXE");
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(nullptr, AfxGetMainWnd());
  EXPECT_EQ(0, g.sessionsMade);
  EXPECT_TRUE(desktop->Boxes().empty());
}

TEST_F(AgentShellTest, StartUpMakesAHiddenFrameAndReportsTheAgentsOwnStart) {
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(Main(), FindWindowA(nullptr, kAgentWindowTitle));
  EXPECT_FALSE(IsWindowVisible(Main()));
  EXPECT_EQ(30, frame->m_createStruct.cx);
  EXPECT_EQ(30, frame->m_createStruct.cy);
  EXPECT_EQ(320, frame->m_createStruct.x);
  EXPECT_EQ(240, frame->m_createStruct.y);
  EXPECT_EQ(1u, frame->m_timerId);
  EXPECT_TRUE(frame->m_active);
  EXPECT_FALSE(frame->m_retry);
  EXPECT_EQ("Z:\\OPT\\METER\\ZENTORIX.EXE", app.m_modulePath);
  ASSERT_EQ(1u, g.admitted.size());
  EXPECT_EQ(Main(), g.admitted[0].first);
  EXPECT_EQ("Z:\\OPT\\METER\\ZENTORIX.EXE", g.admitted[0].second);
}

// InitInstance still succeeds when the table refuses the agent's own start. The agent then closes
// itself, deleting the session and calling EndUse once.
TEST_F(AgentShellTest, RefusedOwnStartClosesTheAgent) {
  g.admitResult = FALSE;
  ASSERT_TRUE(StartAgent());
  EXPECT_TRUE(AgentGone());
  EXPECT_EQ(1, g.sessionsDeleted);
  EXPECT_EQ(1, g.endUseCalls);  // the frame's destructor ends the agent's VINES use
}

TEST_F(AgentShellTest, FailedStartRetriesOnTheFifthInactiveTickAndEveryFifthAfter) {
  g.startResult = false;
  ASSERT_TRUE(StartAgent());
  EXPECT_FALSE(frame->m_active);
  EXPECT_TRUE(frame->m_retry);
  EXPECT_TRUE(g.admitted.empty());  // inactive: the own start is not reported
  // The session made inside InitInstance counts as 1. The fifth tick makes the 2nd session and the
  // tenth makes the 3rd, so the counter stands at 0 after tick 10.
  const int expectedSessionsAfterTick[] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
  for (int tick = 0; tick < 10; ++tick) {
    SCOPED_TRACE(tick + 1);
    Tick();
    EXPECT_EQ(expectedSessionsAfterTick[tick], g.sessionsMade);
  }
  EXPECT_EQ(0, RestartTickCounter());
  g.startResult = true;
  // Because the counter is back at 0, exactly five more ticks reach the next restart, and this one
  // succeeds.
  Tick(5);
  EXPECT_TRUE(frame->m_active);
  // The restart reports the agent's own start again.
  ASSERT_EQ(1u, g.admitted.size());
  EXPECT_EQ(Main(), g.admitted[0].first);
}

TEST_F(AgentShellTest, ActiveTickKeepsAliveAndDrainsNotifications) {
  ASSERT_TRUE(StartAgent());
  g.notificationsWaiting = 2;
  Tick();
  EXPECT_EQ(1, g.keepAliveChecks);
  // One receive for each waiting notification, plus the final false call: 2 + 1 = 3.
  EXPECT_EQ(3, g.receiveCalls);
}

TEST_F(AgentShellTest, DrainStopsWhenTheSessionIsClosedUnderIt) {
  ASSERT_TRUE(StartAgent());
  g.closeDuringReceive = true;
  Tick();
  // Only one receive happens, because the loop sees the session closed under it.
  EXPECT_EQ(1, g.receiveCalls);
  EXPECT_EQ(nullptr, frame->m_meterSession);
}

TEST_F(AgentShellTest, CreateWindowAdmitsTheUpperCasedPath) {
  ASSERT_TRUE(StartAgent());
  HWND app1 = desktop->CreateForeignWindow("clock", "/usr/bin/xclock");
  ATOM atom = GlobalAddAtomA("Z:\\usr\\bin\\xclock");
  // The path from the atom is upper-cased before Admit. The reply is 0 when the window is admitted
  // and 1 when it is refused.
  EXPECT_EQ(0, SendMessageA(Main(), ZX_CREATEWINDOW, app1, atom));
  ASSERT_EQ(2u, g.admitted.size());
  EXPECT_EQ(app1, g.admitted[1].first);
  EXPECT_EQ("Z:\\USR\\BIN\\XCLOCK", g.admitted[1].second);
  g.admitResult = FALSE;
  EXPECT_EQ(1, SendMessageA(Main(), ZX_CREATEWINDOW, app1, atom));
}

TEST_F(AgentShellTest, DestroyOfARefusedWindowOnlyRemovesTheMark) {
  ASSERT_TRUE(StartAgent());
  HWND refused = desktop->CreateForeignWindow("a", "/usr/bin/a");
  HWND admitted = desktop->CreateForeignWindow("b", "/usr/bin/b");
  // Marks the window with the "LShide" property holding the instance handle, as a refused window
  // carries.
  SetPropA(refused, "LShide", app.m_hInstance);
  // The hook reports destructions after they happened.
  desktop->DestroyForeignWindow(refused);
  desktop->DestroyForeignWindow(admitted);
  // A marked window only loses its property and is not withdrawn. An unmarked one is withdrawn.
  SendMessageA(Main(), ZX_DESTROYWINDOW, refused, 0);
  EXPECT_EQ(nullptr, GetPropA(refused, "LShide"));
  EXPECT_TRUE(g.withdrawn.empty());
  SendMessageA(Main(), ZX_DESTROYWINDOW, admitted, 0);
  EXPECT_EQ(std::vector<HWND>{admitted}, g.withdrawn);
}

TEST_F(AgentShellTest, InactiveAgentIgnoresHookMessages) {
  g.startResult = false;
  ASSERT_TRUE(StartAgent());
  HWND w = desktop->CreateForeignWindow("a", "/usr/bin/a");
  SetPropA(w, "LShide", app.m_hInstance);
  // While inactive, both hook messages answer 0 and leave the table and the mark alone.
  EXPECT_EQ(0, SendMessageA(Main(), ZX_CREATEWINDOW, w, GlobalAddAtomA("Z:\\A")));
  EXPECT_EQ(0, SendMessageA(Main(), ZX_DESTROYWINDOW, w, 0));
  EXPECT_TRUE(g.admitted.empty());
  EXPECT_TRUE(g.withdrawn.empty());
  EXPECT_NE(nullptr, GetPropA(w, "LShide"));
}

TEST_F(AgentShellTest, LogoutStartsTheStarterBesideTheAgentAndCloses) {
  struct Case {
    const char* modulePath;
    const char* command;
  };
  const Case cases[] = {
      {"C:\\VINES\\ZENTORIX.EXE", "C:\\VINES\\VELDRN32.EXE"},
      {"A:ZENTORIX.EXE", "A:VELDRN32.EXE"},
      {"ZENTORIX.EXE", "VELDRN32.EXE"},
      {"Z:\\OPT\\METER APPS\\ZENTORIX.EXE", "\"Z:\\OPT\\METER APPS\\VELDRN32.EXE\""},  // a blank: quoted
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.modulePath);
    // Each case resets g and uses its own AgentApp instead of the fixture's.
    g = World{};
    win::testing::SetModulePath(c.modulePath);
    AgentApp agent;
    ASSERT_TRUE(agent.InitInstance());
    HWND main = AfxGetMainWnd()->m_hWnd;
    EXPECT_EQ(0, SendMessageA(main, VM_LOGINLOGOUT, 0, 0));
    ASSERT_EQ(1u, g.launched.size());
    EXPECT_EQ(c.command, g.launched[0].first);
    EXPECT_EQ(static_cast<UINT>(SW_HIDE), g.launched[0].second);
    EXPECT_EQ(std::vector<HWND>{main}, g.withdrawn);  // the agent's own end
    EXPECT_EQ(1, g.sessionsDeleted);
    EXPECT_TRUE(AgentGone());
  }
}

TEST_F(AgentShellTest, LogoutWithoutAStarterTellsTheUserAndStaysIdle) {
  g.launchResult = 2;
  ASSERT_TRUE(StartAgent());
  SendMessageA(Main(), VM_LOGINLOGOUT, 0, 0);
  ASSERT_EQ(1u, desktop->Boxes().size());
  auto& box = desktop->Boxes()[0];
  EXPECT_EQ("Unable to start Application Metering Agent Executor (VELDRN32.EXE). Please contact you "
            "administrator. (WinExec error: 2)",
            box.text);
  EXPECT_EQ("Application Metering", box.caption);
  EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), box.type);
  // Runs any posted close before checking that the main window survived the failed launch.
  win::PumpPending();
  ASSERT_NE(nullptr, AfxGetMainWnd());
  EXPECT_FALSE(frame->m_active);
  EXPECT_FALSE(frame->m_retry);
  HWND w = desktop->CreateForeignWindow("a", "/usr/bin/a");
  EXPECT_EQ(0, SendMessageA(Main(), ZX_CREATEWINDOW, w, GlobalAddAtomA("Z:\\A")));
  Tick(10);
  EXPECT_EQ(1, g.sessionsMade);  // idle: no restart
}

TEST_F(AgentShellTest, LoginBroadcastChangesNothing) {
  ASSERT_TRUE(StartAgent());
  // wParam 1 launches nothing and leaves the agent active, while wParam 0 takes the logout path.
  EXPECT_EQ(0, SendMessageA(Main(), VM_LOGINLOGOUT, 1, 0));
  EXPECT_TRUE(g.launched.empty());
  EXPECT_TRUE(frame->m_active);
}

TEST_F(AgentShellTest, CloseRequestNeedsItsKey) {
  ASSERT_TRUE(StartAgent());
  for (WPARAM wrong : {WPARAM{0}, WPARAM{3209}, WPARAM{3211}}) {
    SCOPED_TRACE(wrong);
    // A request without the key answers 1 and changes nothing.
    EXPECT_EQ(1, SendMessageA(Main(), PLEASECLOSEME, wrong, 0));
  }
  EXPECT_TRUE(frame->m_active);
  HWND main = Main();
  SendMessageA(main, PLEASECLOSEME, kPleaseCloseMeKey, 0);
  // With the key, the window is gone without pumping, its own window is withdrawn, and no starter
  // is launched, unlike at logout.
  EXPECT_EQ(nullptr, AfxGetMainWnd());
  EXPECT_EQ(std::vector<HWND>{main}, g.withdrawn);
  EXPECT_TRUE(g.launched.empty());
}

TEST_F(AgentShellTest, EndOfSessionClosesTheSessionAndStopsRetrying) {
  ASSERT_TRUE(StartAgent());
  // Answers TRUE, yet closes the session and ends VINES use at once. It also clears m_retry, so
  // the later ticks start nothing.
  EXPECT_EQ(TRUE, SendMessageA(Main(), WM_QUERYENDSESSION, 0, 0));
  EXPECT_EQ(nullptr, frame->m_meterSession);
  EXPECT_FALSE(frame->m_active);
  EXPECT_FALSE(frame->m_retry);
  EXPECT_EQ(1, g.sessionsDeleted);
  EXPECT_EQ(1, g.endUseCalls);
  Tick(10);  // the end was cancelled: the agent stays inactive
  EXPECT_EQ(1, g.sessionsMade);
}

TEST_F(AgentShellTest, AboutCommandShowsTheAboutBox) {
  ASSERT_TRUE(StartAgent());
  SendMessageA(Main(), WM_COMMAND, ID_APP_ABOUT, 0);
  ASSERT_EQ(1u, desktop->Boxes().size());
  EXPECT_EQ("About Zentorix", desktop->Boxes()[0].caption);
  EXPECT_EQ("Zentorix Version 1.0", desktop->Boxes()[0].text);
}

}  // namespace
