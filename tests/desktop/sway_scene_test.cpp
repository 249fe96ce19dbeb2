// The scene on a sway desktop, through sway's IPC and through the foreign-toplevel list.
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/win/wayland/sway_ipc.h"
#include "tests/desktop/desktop_scene.h"
#include "tests/desktop/sway_session.h"

namespace {

using nlohmann::json;

class SwaySceneTest : public testsupport::DesktopSceneTest<testsupport::SwaySession> {
 protected:
  SwaySceneTest() : DesktopSceneTest("sway") {}

  // The sway container of a process's window: whether it is in the scratchpad (hidden).
  bool HiddenInScratchpad(pid_t pid) { return Container(pid) == 2; }
  bool Shown(pid_t pid) { return Container(pid) != 0; }
  // 0: no container of the process; 1: one in sight; 2: one in the scratchpad.
  int Container(pid_t pid) {
    auto ipc = win::wayland::SwayIpc::Connect(session.Socket(), 2000);
    if (!ipc) return 0;
    json tree = ipc->Request(win::wayland::kSwayGetTree, "");
    std::function<int(const json&, bool)> walk = [&](const json& node, bool scratch) {
      if (!node.is_object()) return 0;
      scratch = scratch || (node.value("type", "") == "workspace" && node.value("name", "") == "__i3_scratch");
      if (node.contains("pid") && node["pid"] == pid) return scratch ? 2 : 1;
      for (const char* list : {"nodes", "floating_nodes"})
        if (node.contains(list))
          for (auto& child : node[list])
            if (int found = walk(child, scratch)) return found;
      return 0;
    };
    return walk(tree, false);
  }
  testsupport::Scene Foot(std::vector<std::string> agentEnv = {}) {
    testsupport::Scene scene;
    scene.program = {"foot", "sleep", "600"};
    scene.path = "Z:\\USR\\BIN\\FOOT";
    scene.agentEnv = std::move(agentEnv);
    scene.shown = [&](pid_t pid) { return Shown(pid); };
    return scene;
  }
};

TEST_F(SwaySceneTest, NativeProgramsAreMeteredAndReportedBesideX11Ones) {
  testsupport::Scene scene;
  scene.program = {"foot", "sleep", "600"};
  scene.path = "Z:\\USR\\BIN\\FOOT";
  scene.whileAsked = [&](pid_t first, pid_t second) {
    EXPECT_TRUE(HiddenInScratchpad(second));
    EXPECT_FALSE(HiddenInScratchpad(first));
  };
  scene.logLines = {"desktop: native Wayland windows through sway"};
  Play(scene);
}

// The same desktop seen through the foreign-toplevel list that other wlroots compositors offer:
// no process ids, programs guessed from app ids. sway ignores minimize, so the refused copy
// stays in sight while the box asks; it is closed all the same.
TEST_F(SwaySceneTest, TheForeignToplevelAdapterMetersNativeProgramsByGuess) {
  testsupport::Scene scene;
  scene.program = {"foot", "sleep", "600"};
  scene.path = "Z:\\USR\\BIN\\FOOT";
  scene.agentEnv = {"METER_DESKTOP_ADAPTER=wlroots"};
  scene.logLines = {"desktop: native Wayland windows through the compositor's foreign-toplevel list",
                    "desktop: guessed the program of window"};
  Play(scene);
}

TEST_F(SwaySceneTest, CopiesRunningAtTheAgentsStartOrStartedWhileItWasStoppedAreCounted) {
  PlayAroundTheAgentsStart(Foot());
}

TEST_F(SwaySceneTest, CopiesRunningAtTheAgentsStartAreCountedThroughTheForeignToplevelList) {
  PlayAroundTheAgentsStart(Foot({"METER_DESKTOP_ADAPTER=wlroots"}));
}

}  // namespace
