// The application table: admitting, refusing, hiding and closing, the waiting list, returns,
// name normalisation, and boxes that outlive their session.
#include "agent/registered_messages.h"
#include "service/memory.h"
#include "protocol/status_codes.h"
#include "tests/agent/running_agent.h"

namespace {

using testsupport::RunningAgentTest;

class AppTableTest : public RunningAgentTest {
 protected:
  void SetUp() override {
    RunningAgentTest::SetUp();
    service.pages = {{{"XCLOCK", 0}, {"c:\\apps\\edit.exe", 0}}};
    ASSERT_TRUE(StartAgent());
    desktop->SetResponder([this](const win::BoxRequest& box) {
      boxes.push_back(box.text);
      return answer;
    });
  }
  // The messages a refused window received, in order.
  std::vector<UINT> Received(HWND w) const {
    std::vector<UINT> out;
    for (auto& r : desktop->ReceivedBy(w)) out.push_back(r.msg);
    return out;
  }
  std::vector<std::string> boxes;
  int answer = IDYES;
};

TEST_F(AppTableTest, GrantedApplicationIsEnteredAndReturnedUnderTheNameThatMatched) {
  HWND w = Foreign("Z:\\USR\\BIN\\XCLOCK");
  EXPECT_TRUE(Table()->Admit(w, "Z:\\USR\\BIN\\XCLOCK"));
  ASSERT_EQ(1u, service.requests.size());
  auto& request = service.requests[0];
  EXPECT_STREQ("Z:\\USR\\BIN\\XCLOCK", request.application);
  EXPECT_EQ(kAnyApplication, request.applicationNumber);
  EXPECT_EQ(0x1234u, request.registrationNumber);
  EXPECT_EQ(7, request.agentNumber);
  EXPECT_STREQ("alice@Sales@Acme", request.userName);
  EXPECT_EQ(1u, Table()->Windows().count(w));

  EXPECT_TRUE(Table()->Withdraw(w));
  ASSERT_EQ(1u, service.returns.size());
  EXPECT_STREQ("XCLOCK", service.returns[0].application);
  EXPECT_EQ(0, service.returns[0].verdict);
  EXPECT_EQ(0u, Table()->Windows().count(w));
  EXPECT_FALSE(Table()->Withdraw(w));
  EXPECT_EQ(1u, service.returns.size());
}

TEST_F(AppTableTest, ApplicationsNotMeteredAreReportedNotRequested) {
  HWND w = Foreign("Z:\\USR\\BIN\\XTERM");
  size_t reports = vines.reports.size();
  EXPECT_TRUE(Table()->Admit(w, "Z:\\USR\\BIN\\XTERM"));
  EXPECT_TRUE(Table()->Withdraw(w));
  ASSERT_EQ(reports + 2, vines.reports.size());
  EXPECT_TRUE(service.requests.empty());
  EXPECT_TRUE(service.returns.empty());
}

TEST_F(AppTableTest, QuietAdmissionsAndTransportFailuresAdmit) {
  struct Case {
    const char* path;
    uint16_t verdict;
  };
  for (Case c : {Case{"Z:\\A\\XCLOCK", 11006}, Case{"Z:\\B\\XCLOCK", 11019}}) {
    SCOPED_TRACE(c.verdict);
    service.verdicts[c.path] = {c.verdict, 3};
    HWND w = Foreign(c.path);
    EXPECT_TRUE(Table()->Admit(w, c.path));
    EXPECT_EQ(1u, Table()->Windows().count(w));
  }
  vines.Script(4, testsupport::FakeVines::Rejected(200));
  HWND w = Foreign("Z:\\C\\XCLOCK");
  EXPECT_TRUE(Table()->Admit(w, "Z:\\C\\XCLOCK"));
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(IsWindowVisible(w));
}

TEST_F(AppTableTest, RefusalHidesMarksTellsAndClosesTheWindow) {
  service.verdicts["Z:\\USR\\BIN\\XCLOCK"] = {11010, 3};
  HWND w = Foreign("Z:\\USR\\BIN\\XCLOCK");
  EXPECT_FALSE(Table()->Admit(w, "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_EQ(app.m_hInstance, GetPropA(w, "LShide"));
  EXPECT_EQ((std::vector<std::string>{"Request to use application Z:\\USR\\BIN\\XCLOCK failed.\n(Error: 11010.)"}), boxes);
  EXPECT_EQ((std::vector<UINT>{WM_QUERYENDSESSION, WM_CLOSE}), Received(w));
  EXPECT_TRUE(desktop->ReceivedBy(w)[0].sent);
  EXPECT_FALSE(desktop->ReceivedBy(w)[1].sent);
  EXPECT_EQ(0u, Table()->Windows().count(w));
  // Its destruction only removes the mark.
  SendMessageA(Main(), ZX_DESTROYWINDOW, w, 0);
  EXPECT_EQ(nullptr, GetPropA(w, "LShide"));
  EXPECT_TRUE(service.returns.empty());
}

TEST_F(AppTableTest, AllCopiesInUseOffersTheWaitingList) {
  const std::string path = "Z:\\USR\\BIN\\XCLOCK";
  service.verdicts[path] = {11008, 42};
  for (int reply : {IDNO, IDYES}) {
    SCOPED_TRACE(reply);
    answer = reply;
    boxes.clear();
    HWND w = Foreign(path);
    EXPECT_FALSE(Table()->Admit(w, path));
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].find("Currently all copies"));
    EXPECT_EQ((std::vector<UINT>{WM_QUERYENDSESSION, WM_CLOSE}), Received(w));
    EXPECT_NE(nullptr, GetPropA(w, "LShide"));
  }
  ASSERT_EQ(1u, service.waits.size());
  EXPECT_EQ(42, service.waits[0].applicationNumber);
  EXPECT_EQ(7, service.waits[0].agentNumber);
  EXPECT_EQ(std::list<std::string>{path}, Table()->WaitingList());
}

TEST_F(AppTableTest, AlreadyWaitingAsksAgainWithoutAskingTheUser) {
  const std::string a = "Z:\\A\\XCLOCK", b = "Z:\\B\\XCLOCK";
  service.verdicts[a] = {11008, 1};
  service.verdicts[b] = {11008, 2};
  Table()->Admit(Foreign(a), a);
  Table()->Admit(Foreign(b), b);
  EXPECT_EQ((std::list<std::string>{b, a}), Table()->WaitingList());

  boxes.clear();
  answer = IDNO;  // not asked: the answer is taken as yes
  service.waitStatus = 11018;
  EXPECT_FALSE(Table()->Admit(Foreign(a), a));
  EXPECT_EQ(std::vector<std::string>{"Sorry, the application has not yet become available."}, boxes);
  EXPECT_EQ((std::list<std::string>{a, b}), Table()->WaitingList());  // moved to the head

  service.waitStatus = 300;  // refused now: it leaves the list
  Table()->Admit(Foreign(b), b);
  EXPECT_EQ(std::list<std::string>{a}, Table()->WaitingList());
}

TEST_F(AppTableTest, WindowsAreKeptByTheirWholeHandle) {
  HWND first = Foreign("Z:\\USR\\BIN\\XCLOCK", 0x40000a);
  HWND second = Foreign("Z:\\USR\\BIN\\XCLOCK", 0x60000a);
  Table()->Admit(first, "Z:\\USR\\BIN\\XCLOCK");
  Table()->Admit(second, "Z:\\USR\\BIN\\XCLOCK");
  EXPECT_TRUE(Table()->Withdraw(first));
  EXPECT_TRUE(Table()->Withdraw(second));
  EXPECT_EQ(2u, service.returns.size());
}

TEST_F(AppTableTest, FailedReleaseKeepsTheEntryAndTheTableReleasesWhatItHolds) {
  HWND a = Foreign("Z:\\A\\XCLOCK"), b = Foreign("Z:\\B\\XCLOCK"), c = Foreign("Z:\\C\\XTERM");
  for (HWND w : {a, b, c}) Table()->Admit(w, desktop->ExecutablePath(w));
  vines.Script(5, testsupport::FakeVines::Rejected(200));
  EXPECT_FALSE(Table()->Withdraw(a));
  EXPECT_EQ(1u, Table()->Windows().count(a));
  size_t reports = vines.reports.size();
  service.returns.clear();
  frame->CloseMeterSession();
  // a and b are returned, c (not metered) reported ended, the agent's own window reported too.
  EXPECT_EQ(2u, service.returns.size());
  EXPECT_EQ(reports + 2, vines.reports.size());
}

TEST_F(AppTableTest, NoMemoryForTheRecordLeavesTheWindowAlone) {
  SetAllocationFailure([](size_t n) { return n == sizeof(AppRecord); });
  HWND w = Foreign("Z:\\USR\\BIN\\XCLOCK");
  EXPECT_FALSE(Table()->Admit(w, "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_TRUE(desktop->ReceivedBy(w).empty());
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(service.requests.empty());
}

TEST_F(AppTableTest, LogoutWhileTheWaitingListQuestionIsOpen) {
  const std::string path = "Z:\\USR\\BIN\\XCLOCK";
  service.verdicts[path] = {11008, 42};
  desktop->SetResponder([this](const win::BoxRequest&) {
    SendMessageA(Main(), VM_LOGINLOGOUT, 0, 0);  // the user logs out meanwhile
    return IDYES;
  });
  HWND w = Foreign(path);
  EXPECT_EQ(1, SendMessageA(Main(), ZX_CREATEWINDOW, w, GlobalAddAtomA(path.c_str())));
  EXPECT_TRUE(service.waits.empty());  // the closed session asks nothing more
  EXPECT_EQ(nullptr, frame->m_meterSession);
  EXPECT_EQ(std::vector<std::string>{"Z:\\OPT\\METER\\VELDRN32.EXE"}, Launched());
  EXPECT_TRUE(testsupport::PumpUntil([] { return AfxGetMainWnd() == nullptr; }, 1000));
}

TEST(MeteredNames, NormalisationAndLookup) {
  testsupport::FakeVines vines;
  MeterSession session;
  AppTable& table = *session.GetAppTable();
  std::string name = "Z:\\BIN\\EDIT.EXE";
  EXPECT_FALSE(table.IsMetered(name));  // empty list: nothing is metered, name untouched
  EXPECT_EQ("Z:\\BIN\\EDIT.EXE", name);

  table.AddMeteredName("edit.exe");
  table.AddMeteredName("c:\\apps\\calc.exe");
  EXPECT_EQ((std::list<std::string>{"C:\\APPS\\CALC", "EDIT"}), table.MeteredNames());
  table.AddMeteredName("b\xfcro.exe");  // the code page's letters are upper-cased too
  EXPECT_EQ("B\xdcRO", table.MeteredNames().front());
  struct Case {
    std::string in;
    bool metered;
    std::string matched;
  };
  const Case cases[] = {
      {"C:\\APPS\\EDIT.EXE", true, "EDIT"},
      {"C:\\APPS\\CALC.EXE", true, "C:\\APPS\\CALC"},
      {"A:EDIT", true, "EDIT"},
      {"EDIT", true, "EDIT"},
      {"TOOL.EXE.BAK", false, "TOOL.EXE"},
      {"C:\\APPS\\edit.exe", false, "edit.exe"},
      {"Z:\\OPT\\B\xdcRO", true, "B\xdcRO"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string n = c.in;
    EXPECT_EQ(c.metered, table.IsMetered(n) == TRUE);
    EXPECT_EQ(c.matched, n);
  }
  EXPECT_FALSE(table.RemoveMeteredName("edit.exe"));
  EXPECT_TRUE(table.RemoveMeteredName("EDIT"));
  EXPECT_EQ((std::list<std::string>{"B\xdcRO", "C:\\APPS\\CALC"}), table.MeteredNames());
}

}  // namespace
