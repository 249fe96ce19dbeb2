// The document/view framework: start-up through a single-document template, title
// composition, message maps with registered messages, commands, boxes, close and exit.
#include <gtest/gtest.h>

#include "platform/appframe/afxwin.h"
#include "resources/agent_resources.h"
#include "resources/starter_resources.h"
#include "tests/support/local_desktop.h"

namespace {

// Registered once, when the program starts; the frame's message map sends this id to OnPing, so
// sending it with wParam 4 returns 5.
UINT g_ping = RegisterWindowMessageA("TEST_PING");

// Every test shares this global, and SetUp resets it before each test.
struct Trace {
  std::vector<std::string> events;
  // Recorded during OnInitialUpdate, which shows that the main window is already set when the view
  // gets its first update.
  CWnd* mainAtInitialUpdate = nullptr;
} g_trace;

// Empties the document title after the base class accepts the new document, so the frame caption
// starts with " - " before the template's window title.
class TestDoc : public CDocument {
 public:
  static const CRuntimeClass kRuntimeClass;
  const CRuntimeClass* GetRuntimeClass() const override { return &kRuntimeClass; }
  BOOL OnNewDocument() override {
    // A failure from the base class is passed straight back, so the title is only cleared on a
    // document the base accepted.
    if (!CDocument::OnNewDocument()) return FALSE;
    SetTitle("");
    return TRUE;
  }
};
const CRuntimeClass TestDoc::kRuntimeClass = MakeRuntimeClass<TestDoc>("TestDoc");

class TestFrame : public CFrameWnd {
 public:
  static const CRuntimeClass kRuntimeClass;
  // Logged in the destructor so the close test can check that deletion comes after DestroyWindow.
  ~TestFrame() override { g_trace.events.push_back("frame deleted"); }
  BOOL PreCreateWindow(CREATESTRUCT& cs) override {
    // Shrinks the window to 30 by 30 before the base class fills in the rest; the first test reads
    // cx back from m_createStruct.
    cs.cx = cs.cy = 30;
    return CFrameWnd::PreCreateWindow(cs);
  }
  BOOL DestroyWindow() override {
    // Logging here shows that closing goes through this virtual override.
    g_trace.events.push_back("DestroyWindow");
    return CFrameWnd::DestroyWindow();
  }
  LRESULT OnPing(WPARAM w, LPARAM) { return static_cast<LRESULT>(w) + 1; }
  // Logs, then returns the frame's default answer, which the first test expects to be TRUE.
  BOOL OnQueryEnd() {
    g_trace.events.push_back("query end");
    return CFrameWnd::OnQueryEndSession();
  }
  // Chains to CFrameWnd's map so messages not listed here still reach the base class; the local
  // static is built on the first call only.
  const MessageMap* GetMessageMap() const override {
    static const MessageMap map{CFrameWnd::GetMessageMap(),
                                {OnRegisteredMessage(g_ping, &TestFrame::OnPing),
                                 OnQueryEndSessionMessage(&TestFrame::OnQueryEnd),
                                 OnDefaultProcessing(WM_SHOWWINDOW)}};
    return &map;
  }
};
const CRuntimeClass TestFrame::kRuntimeClass = MakeRuntimeClass<TestFrame>("TestFrame");

class TestView : public CView {
 public:
  static const CRuntimeClass kRuntimeClass;
  void OnInitialUpdate() override {
    CView::OnInitialUpdate();
    g_trace.mainAtInitialUpdate = AfxGetMainWnd();
    g_trace.events.push_back("initial update");
  }
};
const CRuntimeClass TestView::kRuntimeClass = MakeRuntimeClass<TestView>("TestView");

class TestApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    Enable3dControls();
    LoadStdProfileSettings(0);
    // Set before ProcessShellCommand so the new frame starts hidden, which IsWindowVisible checks.
    m_nCmdShow = SW_HIDE;
    AddDocTemplate(new CSingleDocTemplate(agent_res::kIdrMainFrame, &TestDoc::kRuntimeClass, &TestFrame::kRuntimeClass,
                                          &TestView::kRuntimeClass));
    CCommandLineInfo info;
    ParseCommandLine(info);
    // InitInstance returns this result, so a file argument that cannot be opened makes start-up
    // fail.
    return ProcessShellCommand(info);
  }
  BOOL OnCmdMsg(UINT id) override {
    if (id == ID_APP_ABOUT) {
      // DoModal returns only once the box is dismissed; the desktop records the box so its
      // caption, text and owner can be read.
      CDialog(agent_res::kIddAboutBox).DoModal();
      return TRUE;
    }
    return CWinApp::OnCmdMsg(id);
  }
};

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_trace = Trace{};
    // Set in every test because one test switches to the starter resources.
    appframe::SetResources(&agent_res::Resources());
  }
  testsupport::LocalDesktop desktop;
};

TEST_F(FrameworkTest, NewDocumentCreatesAHiddenFrameWithComposedTitle) {
  TestApp app;
  ASSERT_TRUE(app.InitInstance());
  CWnd* main = AfxGetMainWnd();
  ASSERT_NE(nullptr, main);
  EXPECT_EQ(main, g_trace.mainAtInitialUpdate);  // the view sees its frame as the main window
  // The caption is the empty document title, then " - ", then the template's window title.
  EXPECT_EQ(main->m_hWnd, FindWindowA(nullptr, " - Application Metering Agent"));
  EXPECT_FALSE(IsWindowVisible(main->m_hWnd));
  EXPECT_EQ(30, main->m_createStruct.cx);
  EXPECT_EQ(std::string("TestFrame"), TestFrame::kRuntimeClass.m_lpszClassName);
  EXPECT_EQ(5, SendMessageA(main->m_hWnd, g_ping, 4, 0));
  EXPECT_EQ(TRUE, SendMessageA(main->m_hWnd, WM_QUERYENDSESSION, 0, 0));
  EXPECT_EQ("query end", g_trace.events.back());
  // Left open, the window could still be found by a later FindWindowA for the same caption.
  main->DestroyWindow();
}

TEST_F(FrameworkTest, CloseDestroysThroughTheOverrideAndEndsTheLoop) {
  TestApp app;
  ASSERT_TRUE(app.InitInstance());
  // Posted, not sent, so WM_CLOSE is handled inside Run's loop, which then returns 0.
  AfxGetMainWnd()->PostMessage(WM_CLOSE);
  EXPECT_EQ(0, app.Run());
  EXPECT_EQ(nullptr, AfxGetMainWnd());
  EXPECT_EQ(0u, FindWindowA(nullptr, " - Application Metering Agent"));
  EXPECT_EQ((std::vector<std::string>{"initial update", "DestroyWindow", "frame deleted"}), g_trace.events);
}

TEST_F(FrameworkTest, AboutCommandShowsTheAboutBoxModally) {
  TestApp app;
  ASSERT_TRUE(app.InitInstance());
  HWND main = AfxGetMainWnd()->m_hWnd;
  SendMessageA(main, WM_COMMAND, ID_APP_ABOUT, 0);
  ASSERT_EQ(1u, desktop->Boxes().size());
  EXPECT_EQ("About Zentorix", desktop->Boxes()[0].caption);
  EXPECT_EQ("Zentorix Version 1.0", desktop->Boxes()[0].text);
  EXPECT_EQ(main, desktop->Boxes()[0].owner);
  AfxGetMainWnd()->DestroyWindow();
}

TEST_F(FrameworkTest, MessageBoxTakesTheApplicationTitle) {
  TestApp app;
  // No main window exists yet, so the box has no owner and takes its caption from the resources'
  // application title.
  EXPECT_EQ(IDOK, AfxMessageBox(agent_res::kIdsNotYetAvailable, MB_ICONINFORMATION));
  ASSERT_EQ(1u, desktop->Boxes().size());
  EXPECT_EQ("Application Metering", desktop->Boxes()[0].caption);
  EXPECT_EQ("Sorry, the application has not yet become available.", desktop->Boxes()[0].text);
  EXPECT_EQ(0u, desktop->Boxes()[0].owner);  // no main window yet

  appframe::SetResources(&starter_res::Resources());
  AfxMessageBox(starter_res::kIdsOneInstanceOnly);
  // Boxes pile up in the desktop, so the second box is at index 1.
  EXPECT_EQ("Veldrin Windows Application", desktop->Boxes()[1].caption);
}

TEST_F(FrameworkTest, TemplateStringFields) {
  // Null runtime classes are enough because only the template's string fields are read.
  CSingleDocTemplate t(agent_res::kIdrMainFrame, nullptr, nullptr, nullptr);
  std::string field;
  EXPECT_TRUE(t.GetDocString(field, CDocTemplate::windowTitle));
  EXPECT_EQ("Application Metering Agent", field);
  EXPECT_TRUE(t.GetDocString(field, CDocTemplate::docName));
  EXPECT_EQ("", field);
}

TEST_F(FrameworkTest, CommandLineFileThatDoesNotExistFailsTheShellCommand) {
  TestApp app;
  // The missing file makes ProcessShellCommand fail, so start-up returns FALSE and leaves no main
  // window.
  app.m_arguments = {"/Embedding", "Z:\\NO\\SUCH\\FILE.DOC"};
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(nullptr, AfxGetMainWnd());
}

TEST_F(FrameworkTest, AfxWinMainRunsExitInstanceAlsoWhenStartUpFails) {
  struct FailingApp : CWinApp {
    int exits = 0;
    BOOL InitInstance() override { return FALSE; }
    int ExitInstance() override {
      ++exits;
      return CWinApp::ExitInstance();
    }
  } app;
  // argv must hold writable char pointers, so the name is kept in a local array.
  char name[] = "prog";
  char* argv[] = {name};
  EXPECT_EQ(0, AfxWinMain(1, argv));
  EXPECT_EQ(1, app.exits);
}

}  // namespace
