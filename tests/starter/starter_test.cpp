// The starter: single instance, login at start or later, the agent's command line, failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>

#include "platform/vines/login_state.h"
#include "starter/starter_app.h"
#include "tests/support/local_desktop.h"

namespace {

class StarterTest : public ::testing::Test {
 protected:
  // The library search path is saved for TearDown and pointed at the logged-in fake. The launcher
  // hook records each command and show state and returns launchResult instead of starting a
  // process.
  void SetUp() override {
    const char* old = std::getenv("LD_LIBRARY_PATH");
    m_savedLibraryPath = old ? old : "";
    UseVines("logged_in");
    win::testing::SetModulePath("C:\\VINES\\VELDRN32.EXE");
    win::testing::SetLauncher([this](const std::string& cmd, UINT show) {
      launched.emplace_back(cmd, show);
      return launchResult;
    });
  }
  void TearDown() override {
    // Destroys any window left by the starter, so a later test's single-instance check does not
    // find it, then restores the saved library path.
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    ::setenv("LD_LIBRARY_PATH", m_savedLibraryPath.c_str(), 1);
  }
  // The starter finds "vnsapi32.dll" on the library path; an unknown variant means none.
  static void UseVines(const std::string& variant) {
    ::setenv("LD_LIBRARY_PATH", (std::string(FAKE_VINES_ROOT) + "/vines_" + variant).c_str(), 1);
  }
  // Pumps messages until the starter has destroyed its main window, giving up after 1000.
  bool StarterGone() { return testsupport::PumpUntil([] { return AfxGetMainWnd() == nullptr; }, 1000); }

  testsupport::LocalDesktop desktop;
  starter::StarterApp app;
  std::vector<std::pair<std::string, UINT>> launched;
  // The launcher's return value; the starter takes 33 as a started agent, while
  // FailedAgentStartKeepsWaitingSilently shows that 2 counts as a failure.
  UINT launchResult = 33;

 private:
  std::string m_savedLibraryPath;
};

// A window with the starter's title already on the desktop makes InitInstance fail after exactly
// one message box, with no launch.
TEST_F(StarterTest, SecondStarterSaysSoAndStartsNothing) {
  desktop->CreateForeignWindow(starter::kStarterWindowTitle, "/opt/vines/VELDRN32.EXE");
  EXPECT_FALSE(app.InitInstance());
  ASSERT_EQ(1u, desktop->Boxes().size());
  EXPECT_EQ("Only one instance of this application can run at a time.\nThere is one running already.",
            desktop->Boxes()[0].text);
  EXPECT_EQ("Veldrin Windows Application", desktop->Boxes()[0].caption);
  EXPECT_TRUE(launched.empty());
}

TEST_F(StarterTest, LoggedInAtStartStartsTheAgentHiddenAndEnds) {
  struct Case {
    const char* modulePath;
    const char* command;
  };
  // The agent command is the module path with its file name replaced by ZENTORIX.EXE, keeping any
  // drive or directory prefix, even a bare "A:". The whole path is quoted when it contains a
  // blank.
  const Case cases[] = {
      {"C:\\VINES\\VELDRN32.EXE", "C:\\VINES\\ZENTORIX.EXE"},
      {"A:VELDRN32.EXE", "A:ZENTORIX.EXE"},
      {"VELDRN32.EXE", "ZENTORIX.EXE"},
      {"Z:\\OPT\\METER APPS\\VELDRN32.EXE", "\"Z:\\OPT\\METER APPS\\ZENTORIX.EXE\""},  // a blank: quoted
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.modulePath);
    launched.clear();
    win::testing::SetModulePath(c.modulePath);
    // A fresh StarterApp for each case, because each one ends by destroying its window.
    starter::StarterApp starter;
    ASSERT_TRUE(starter.InitInstance());
    ASSERT_EQ(1u, launched.size());
    EXPECT_EQ(c.command, launched[0].first);
    EXPECT_EQ(static_cast<UINT>(SW_HIDE), launched[0].second);
    EXPECT_TRUE(StarterGone());
  }
}

TEST_F(StarterTest, NobodyLoggedInWaitsHiddenForALogin) {
  // An empty user name, a library without VnsDone, one without VnsGetUserName, and no library at
  // all all count as nobody logged in.
  const char* variants[] = {"empty_name", "no_done", "no_name_export", "missing"};
  for (const char* variant : variants) {
    SCOPED_TRACE(variant);
    UseVines(variant);
    EXPECT_FALSE(starter::IsUserLoggedIn());
  }
  UseVines("logged_in");
  EXPECT_TRUE(starter::IsUserLoggedIn());

  UseVines("empty_name");
  app.m_nCmdShow = SW_SHOWNORMAL;  // started "normally": the window still stays hidden
  ASSERT_TRUE(app.InitInstance());
  EXPECT_TRUE(launched.empty());
  HWND main = FindWindowA(nullptr, starter::kStarterWindowTitle);
  ASSERT_NE(0u, main);
  EXPECT_FALSE(IsWindowVisible(main));

  // A wParam of 0 is a logout and is ignored. A wParam of 1 launches the agent at once, even
  // though the library still reports an empty name.
  EXPECT_EQ(0, SendMessageA(main, starter::VM_LOGINLOGOUT, 0, 0));  // a logout: nothing
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(0, SendMessageA(main, starter::VM_LOGINLOGOUT, 1, 0));  // a login: not asked again
  ASSERT_EQ(1u, launched.size());
  EXPECT_EQ("C:\\VINES\\ZENTORIX.EXE", launched[0].first);
  EXPECT_TRUE(StarterGone());
}

TEST_F(StarterTest, FailedAgentStartKeepsWaitingSilently) {
  // A result of 2 is a failed start: the starter keeps its window and shows no box, and the next
  // login message tries once more.
  launchResult = 2;
  ASSERT_TRUE(app.InitInstance());
  ASSERT_EQ(1u, launched.size());
  win::PumpPending();
  ASSERT_NE(nullptr, AfxGetMainWnd());
  EXPECT_TRUE(desktop->Boxes().empty());
  launchResult = 33;
  SendMessageA(AfxGetMainWnd()->m_hWnd, starter::VM_LOGINLOGOUT, 1, 0);
  EXPECT_EQ(2u, launched.size());
  EXPECT_TRUE(StarterGone());
}

// The real library reads login state from VINES_STATE_DIR, so the test points it at a fresh
// temporary directory and writes and erases the login there.
TEST_F(StarterTest, SeesTheLoginThroughTheRealLibrary) {
  ::setenv("LD_LIBRARY_PATH", REAL_VINES_DIR, 1);
  char pattern[] = "/tmp/starterstateXXXXXX";
  std::string state = std::string(::mkdtemp(pattern)) + "/vines";
  ::setenv("VINES_STATE_DIR", state.c_str(), 1);
  EXPECT_FALSE(starter::IsUserLoggedIn());
  ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
  EXPECT_TRUE(starter::IsUserLoggedIn());
  vines::EraseLogin();
  EXPECT_FALSE(starter::IsUserLoggedIn());
  // Removes the whole mkdtemp directory, not just the vines subdirectory inside it.
  std::filesystem::remove_all(std::filesystem::path(state).parent_path());
  ::unsetenv("VINES_STATE_DIR");
}

}  // namespace
