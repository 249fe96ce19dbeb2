// The whole system on a sway desktop: the real agent (as the desktop's user, its own windows
// and boxes through XWayland) against a real meterd meters a native Wayland program, refuses
// a second copy, returns the seat, and reports native and X11 programs that are not metered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/win/wayland/sway_ipc.h"
#include "tests/desktop/sway_session.h"
#include "tests/meterd/meterd_process.h"

namespace {

using nlohmann::json;

struct Usage {
  std::string kind, app;
  bool ended;
};

class SwaySceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sway.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
    char pattern[] = "/tmp/swaysceneXXXXXX";
    work = ::mkdtemp(pattern);
    ::chmod(work.c_str(), 0755);
    // The desktop's user runs the programs from a copy: the build folder may be closed to it.
    std::filesystem::path built = std::filesystem::path(ZENTORIX).parent_path();
    std::filesystem::create_directory(work + "/bin");
    for (const auto& entry : std::filesystem::directory_iterator(built)) {
      std::string name = entry.path().filename();
      if (entry.is_regular_file() && (name == "ZENTORIX.EXE" || name == "vines" || name.find(".so") != std::string::npos))
        std::filesystem::copy_file(entry.path(), work + "/bin/" + name);
    }
    agentPath = work + "/bin/ZENTORIX.EXE";
    vinesPath = work + "/bin/vines";
    directory = work + "/directory.ini";
    ::setenv("VINES_DIRECTORY", directory.c_str(), 1);
    meterd = std::make_unique<testsupport::MeterdProcess>(
        std::vector<std::string>{"--register", "Meter Service@Servers@Acme"});
    ASSERT_TRUE(meterd->Start());
    std::string attribute = std::string(VINES_TOOL) +
                            " directory set-attribute 'alice@Sales@Acme:!setstlegal' '\"Meter Service@Servers@Acme\"'";
    ASSERT_EQ(0, std::system(attribute.c_str()));
    ::chmod(directory.c_str(), 0644);  // the agent reads it as the desktop's user
    vinesEnv = {"VINES_DIRECTORY=" + directory, "VINES_STATE_DIR=" + sway.Runtime() + "/vines",
                "LD_LIBRARY_PATH=" + work + "/bin"};
    ASSERT_EQ(0, sway.Run({vinesPath, "login", "alice@Sales@Acme"}, vinesEnv));
  }
  void TearDown() override {
    for (pid_t pid : programs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    meterd.reset();
    if (!work.empty()) std::filesystem::remove_all(work);
  }

  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& output = "/dev/null") {
    programs.push_back(sway.Spawn(argv, env, output));
    return programs.back();
  }
  bool Ended(pid_t pid) {
    if (!testsupport::WaitExit(pid, 15000)) return false;
    programs.erase(std::find(programs.begin(), programs.end(), pid));
    return true;
  }
  json Ctl(const std::string& args) {
    std::string out;
    if (meterd->Ctl("--json " + args, &out) != 0) return json();
    return json::parse(out, nullptr, false);
  }
  size_t Holders() {
    size_t count = 0;
    for (auto& app : Ctl("status"))
      if (app.is_object() && app.contains("holders")) count += app["holders"].size();
    return count;
  }
  std::vector<Usage> UsageRows() {
    std::vector<Usage> rows;
    sqlite3* db = nullptr;
    std::string path = meterd->Folder() + "/data/meterd.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT kind, app, ended IS NOT NULL FROM usage ORDER BY id", -1, &s, nullptr);
      while (s && sqlite3_step(s) == SQLITE_ROW)
        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_int(s, 2) != 0});
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
  }
  size_t Runs(const std::string& app, bool ended) {
    size_t n = 0;
    for (auto& u : UsageRows())
      if (u.app == app && u.kind != "seat" && (!ended || u.ended)) ++n;
    return n;
  }
  std::string Dump() {
    std::ostringstream out;
    for (auto& u : UsageRows()) out << u.kind << " " << u.app << (u.ended ? " ended" : "") << "\n";
    std::ifstream log(work + "/agent.log");
    out << "agent log:\n" << log.rdbuf();
    return out.str();
  }
  // The sway container of a process's window: whether it is in the scratchpad (hidden).
  bool HiddenInScratchpad(pid_t pid) {
    auto ipc = win::wayland::SwayIpc::Connect(sway.Socket(), 2000);
    if (!ipc) return false;
    json tree = ipc->Request(win::wayland::kSwayGetTree, "");
    std::function<bool(const json&, bool)> walk = [&](const json& node, bool scratch) {
      if (!node.is_object()) return false;
      scratch = scratch || (node.value("type", "") == "workspace" && node.value("name", "") == "__i3_scratch");
      if (node.contains("pid") && node["pid"] == pid) return scratch;
      for (const char* list : {"nodes", "floating_nodes"})
        if (node.contains(list))
          for (auto& child : node[list])
            if (walk(child, scratch)) return true;
      return false;
    };
    return walk(tree, false);
  }

  testsupport::SwaySession sway;
  std::unique_ptr<testsupport::MeterdProcess> meterd;
  std::string work, directory, agentPath, vinesPath;
  std::vector<std::string> vinesEnv;
  std::vector<pid_t> programs;
};

TEST_F(SwaySceneTest, NativeProgramsAreMeteredAndReportedBesideX11Ones) {
  ASSERT_EQ(0, meterd->Ctl("apps add foot --seats 1"));
  pid_t agent = Start({agentPath}, vinesEnv, work + "/agent.log");
  ASSERT_TRUE(testsupport::PollUntil([&] { return Ctl("agents").size() == 1; }, 20000)) << Dump();

  // The first copy of the metered native program takes the seat.
  pid_t first = Start({"foot", "sleep", "600"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 1; }, 20000)) << Dump();
  EXPECT_NE(std::string::npos, Ctl("status").dump().find("Z:\\\\USR\\\\BIN\\\\FOOT")) << Ctl("status").dump();

  // The second is refused: hidden while the agent asks, then closed when the user says no.
  pid_t second = Start({"foot", "sleep", "600"});
  std::vector<std::string> box = {"xdotool", "search", "--name", "^Application Metering$"};
  ASSERT_TRUE(testsupport::PollUntil([&] { return sway.Run(box) == 0; }, 20000)) << Dump();
  EXPECT_TRUE(HiddenInScratchpad(second));
  EXPECT_FALSE(HiddenInScratchpad(first));
  // xdotool fails when the key's release finds the box already gone: the outcome tells.
  sway.Run({"sh", "-c", "xdotool search --name '^Application Metering$' | head -n 1 | xargs -I{} xdotool key --window {} n"});
  EXPECT_TRUE(Ended(second)) << "the refused copy was asked to close" << Dump();
  EXPECT_EQ(1u, Holders());

  // The first ends: its seat comes back.
  ::kill(first, SIGTERM);
  EXPECT_TRUE(Ended(first));
  ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 0; }, 20000)) << Dump();

  // Programs that are not metered, native and X11, are reported once each, start and end.
  pid_t wev = Start({"wev"});
  pid_t clock = Start({"xclock"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return Runs("Z:\\USR\\BIN\\WEV", false) == 1; }, 20000)) << Dump();
  ASSERT_TRUE(testsupport::PollUntil([&] { return Runs("Z:\\USR\\BIN\\XCLOCK", false) == 1; }, 20000)) << Dump();
  ::kill(wev, SIGTERM);
  ::kill(clock, SIGTERM);
  EXPECT_TRUE(Ended(wev));
  EXPECT_TRUE(Ended(clock));
  ASSERT_TRUE(testsupport::PollUntil([&] {
    return Runs("Z:\\USR\\BIN\\WEV", true) == 1 && Runs("Z:\\USR\\BIN\\XCLOCK", true) == 1;
  }, 20000)) << Dump();
  EXPECT_EQ(1u, Runs("Z:\\USR\\BIN\\XCLOCK", false)) << "an XWayland window is reported by one side only";

  ::kill(agent, SIGTERM);
  EXPECT_TRUE(Ended(agent));
  std::ifstream log(work + "/agent.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(std::string::npos, text.find("desktop: native Wayland windows through sway")) << text;
}

}  // namespace

// The same desktop seen through the foreign-toplevel list that other wlroots compositors offer:
// no process ids, programs guessed from app ids. sway ignores minimize, so the refused copy
// stays in sight while the box asks; it is closed all the same.
TEST_F(SwaySceneTest, TheForeignToplevelAdapterMetersNativeProgramsByGuess) {
  ASSERT_EQ(0, meterd->Ctl("apps add foot --seats 1"));
  std::vector<std::string> env = vinesEnv;
  env.push_back("METER_DESKTOP_ADAPTER=wlroots");
  pid_t agent = Start({agentPath}, env, work + "/agent.log");
  ASSERT_TRUE(testsupport::PollUntil([&] { return Ctl("agents").size() == 1; }, 20000)) << Dump();

  pid_t first = Start({"foot", "sleep", "600"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 1; }, 20000)) << Dump();
  EXPECT_NE(std::string::npos, Ctl("status").dump().find("Z:\\\\USR\\\\BIN\\\\FOOT")) << Ctl("status").dump();

  pid_t second = Start({"foot", "sleep", "600"});
  std::vector<std::string> box = {"xdotool", "search", "--name", "^Application Metering$"};
  ASSERT_TRUE(testsupport::PollUntil([&] { return sway.Run(box) == 0; }, 20000)) << Dump();
  sway.Run({"sh", "-c", "xdotool search --name '^Application Metering$' | head -n 1 | xargs -I{} xdotool key --window {} n"});
  EXPECT_TRUE(Ended(second)) << "the refused copy was asked to close" << Dump();
  EXPECT_EQ(1u, Holders());

  ::kill(first, SIGTERM);
  EXPECT_TRUE(Ended(first));
  ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 0; }, 20000)) << Dump();

  pid_t wev = Start({"wev"});
  pid_t clock = Start({"xclock"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return Runs("Z:\\USR\\BIN\\WEV", false) == 1; }, 20000)) << Dump();
  ASSERT_TRUE(testsupport::PollUntil([&] { return Runs("Z:\\USR\\BIN\\XCLOCK", false) == 1; }, 20000)) << Dump();
  ::kill(wev, SIGTERM);
  ::kill(clock, SIGTERM);
  EXPECT_TRUE(Ended(wev));
  EXPECT_TRUE(Ended(clock));
  ASSERT_TRUE(testsupport::PollUntil([&] {
    return Runs("Z:\\USR\\BIN\\WEV", true) == 1 && Runs("Z:\\USR\\BIN\\XCLOCK", true) == 1;
  }, 20000)) << Dump();
  EXPECT_EQ(1u, Runs("Z:\\USR\\BIN\\XCLOCK", false)) << "an XWayland window is reported by one side only";

  ::kill(agent, SIGTERM);
  EXPECT_TRUE(Ended(agent));
  std::ifstream log(work + "/agent.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(std::string::npos, text.find("desktop: native Wayland windows through the compositor's foreign-toplevel list"))
      << text;
  EXPECT_NE(std::string::npos, text.find("desktop: guessed the program of window")) << text;
}
