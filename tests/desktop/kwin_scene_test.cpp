// The scene on a KDE Plasma desktop's compositor: native windows through KWin's scripting.
#include "tests/desktop/desktop_scene.h"
#include "tests/desktop/kwin_session.h"

namespace {

// Each test plays a scene from the shared desktop-scene fixture on a KWinSession; the constructor
// hands that fixture the name "KWin" and the one file name kwin-window-events.js.
class KWinSceneTest : public testsupport::DesktopSceneTest<testsupport::KWinSession> {
 protected:
  KWinSceneTest() : DesktopSceneTest("KWin", {"kwin-window-events.js"}) {}

  // Whether KWin shows the process's window (not minimized, in the task bar).
  bool Shown(pid_t pid) {
    // Reads KWin's own window list through the session's listing script; the first window of the
    // pid decides, and a pid with no window, or a KWin that gave no answer (an empty list), counts
    // as not shown.
    for (auto& w : session.Windows())
      if (w.pid == pid) return !w.minimized && !w.skipTaskbar;
    return false;
  }
};

TEST_F(KWinSceneTest, NativeProgramsAreMeteredAndReportedBesideX11Ones) {
  testsupport::Scene scene;
  scene.program = {"weston-flower"};
  scene.path = "Z:\\USR\\BIN\\WESTON-FLOWER";
  // While the agent asks, the second copy must be minimized or off the task bar in KWin's eyes,
  // and the first must stay shown.
  scene.whileAsked = [&](pid_t first, pid_t second) {
    EXPECT_FALSE(Shown(second)) << "the refused copy is hidden while the agent asks";
    EXPECT_TRUE(Shown(first));
  };
  // Called around the agent's end: the meter-agent-window-events plugin is loaded in KWin while
  // the agent runs and gone after it ends.
  scene.aroundAgentEnd = [&](bool agentRuns) {
    if (agentRuns)
      EXPECT_TRUE(session.ScriptLoaded("meter-agent-window-events"));
    else
      EXPECT_FALSE(session.ScriptLoaded("meter-agent-window-events")) << "an agent that ends takes its script along";
  };
  scene.logLines = {"desktop: native Wayland windows through a KWin script"};
  Play(scene);
}

TEST_F(KWinSceneTest, CopiesRunningAtTheAgentsStartOrStartedWhileItWasStoppedAreCounted) {
  testsupport::Scene scene;
  scene.program = {"weston-flower"};
  scene.path = "Z:\\USR\\BIN\\WESTON-FLOWER";
  // The fixture checks visibility through KWin's list, for copies that run before or while the
  // agent is stopped.
  scene.shown = [&](pid_t pid) { return Shown(pid); };
  PlayAroundTheAgentsStart(scene);
}

}  // namespace
