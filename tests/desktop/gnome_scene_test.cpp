// The scene on a GNOME Shell desktop: native windows through our Shell extension.
#include "tests/desktop/desktop_scene.h"
#include "tests/desktop/gnome_session.h"

namespace {

class GnomeSceneTest : public testsupport::DesktopSceneTest<testsupport::GnomeSession> {
 protected:
  GnomeSceneTest() : DesktopSceneTest("GNOME Shell") {}

  // Whether the shell shows the native window of a process (false: minimized, or none).
  bool Shown(pid_t pid) {
    std::vector<testsupport::ShellWindow> windows;
    session.Windows(windows);
    for (auto& w : windows)
      if (w.pid == static_cast<uint32_t>(pid) && !w.x11) return w.visible;
    return false;
  }
  bool HasWindow(pid_t pid) {
    std::vector<testsupport::ShellWindow> windows;
    session.Windows(windows);
    for (auto& w : windows)
      if (w.pid == static_cast<uint32_t>(pid) && !w.x11) return true;
    return false;
  }
};

TEST_F(GnomeSceneTest, NativeProgramsAreMeteredAndReportedBesideX11Ones) {
  testsupport::Scene scene;
  scene.program = {"foot", "sleep", "600"};
  scene.path = "Z:\\USR\\BIN\\FOOT";
  // Hidden is minimized here: the window is still there.
  scene.whileAsked = [&](pid_t first, pid_t second) {
    EXPECT_TRUE(HasWindow(second));
    EXPECT_FALSE(Shown(second));
    EXPECT_TRUE(Shown(first));
  };
  scene.logLines = {"desktop: native Wayland windows through GNOME Shell"};
  Play(scene);
}

TEST_F(GnomeSceneTest, CopiesRunningAtTheAgentsStartOrStartedWhileItWasStoppedAreCounted) {
  testsupport::Scene scene;
  scene.program = {"foot", "sleep", "600"};
  scene.path = "Z:\\USR\\BIN\\FOOT";
  scene.shown = [&](pid_t pid) { return HasWindow(pid); };
  PlayAroundTheAgentsStart(scene);
}

}  // namespace
