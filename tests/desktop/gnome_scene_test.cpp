// The whole system on a GNOME Shell desktop: the real agent (as the desktop's user, its own
// windows and boxes through the shell's XWayland) against a real meterd meters a native Wayland
// program through our extension, refuses a second copy, returns the seat, and reports native
// and X11 programs that are not metered.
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

#include "tests/desktop/gnome_session.h"
#include "tests/desktop/sway_session.h"
#include "tests/meterd/meterd_process.h"

namespace {

using nlohmann::json;

class GnomeSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = shell.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell here: " << why;
    char pattern[] = "/tmp/gnomesceneXXXXXX";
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
    directory = work + "/directory.ini";
    ::setenv("VINES_DIRECTORY", directory.c_str(), 1);
    meterd = std::make_unique<testsupport::MeterdProcess>(
        std::vector<std::string>{"--register", "Meter Service@Servers@Acme"});
    ASSERT_TRUE(meterd->Start());
    std::string attribute = std::string(VINES_TOOL) +
                            " directory set-attribute 'alice@Sales@Acme:!setstlegal' '\"Meter Service@Servers@Acme\"'";
    ASSERT_EQ(0, std::system(attribute.c_str()));
    ::chmod(directory.c_str(), 0644);  // the agent reads it as the desktop's user
    vinesEnv = {"VINES_DIRECTORY=" + directory, "VINES_STATE_DIR=" + shell.Runtime() + "/vines",
                "LD_LIBRARY_PATH=" + work + "/bin"};
    ASSERT_EQ(0, shell.Run({work + "/bin/vines", "login", "alice@Sales@Acme"}, vinesEnv));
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
    programs.push_back(shell.Spawn(argv, env, output));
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
  // Runs of a program in the usage table (ended ones only, if asked).
  size_t Runs(const std::string& app, bool ended) {
    size_t n = 0;
    sqlite3* db = nullptr;
    std::string path = meterd->Folder() + "/data/meterd.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT kind, app, ended IS NOT NULL FROM usage", -1, &s, nullptr);
      while (s && sqlite3_step(s) == SQLITE_ROW)
        n += reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) == app &&
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) != "seat" &&
             (!ended || sqlite3_column_int(s, 2) != 0);
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
  }
  std::string Dump() {
    std::ostringstream out;
    out << Ctl("status").dump() << "\nagent log:\n";
    std::ifstream log(work + "/agent.log");
    out << log.rdbuf() << "\nshell log:\n" << shell.Log();
    return out.str();
  }
  // Whether the shell shows the native window of a process (false: minimized, or none).
  bool Shown(pid_t pid) {
    std::vector<testsupport::ShellWindow> windows;
    shell.Windows(windows);
    for (auto& w : windows)
      if (w.pid == static_cast<uint32_t>(pid) && !w.x11) return w.visible;
    return false;
  }
  bool HasWindow(pid_t pid) {
    std::vector<testsupport::ShellWindow> windows;
    shell.Windows(windows);
    for (auto& w : windows)
      if (w.pid == static_cast<uint32_t>(pid) && !w.x11) return true;
    return false;
  }

  testsupport::GnomeSession shell;
  std::unique_ptr<testsupport::MeterdProcess> meterd;
  std::string work, directory, agentPath;
  std::vector<std::string> vinesEnv;
  std::vector<pid_t> programs;
};

TEST_F(GnomeSceneTest, NativeProgramsAreMeteredAndReportedBesideX11Ones) {
  ASSERT_EQ(0, meterd->Ctl("apps add foot --seats 1"));
  pid_t agent = Start({agentPath}, vinesEnv, work + "/agent.log");
  ASSERT_TRUE(testsupport::PollUntil([&] { return Ctl("agents").size() == 1; }, 20000)) << Dump();

  // The first copy of the metered native program takes the seat.
  pid_t first = Start({"foot", "sleep", "600"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 1; }, 20000)) << Dump();
  EXPECT_NE(std::string::npos, Ctl("status").dump().find("Z:\\\\USR\\\\BIN\\\\FOOT")) << Ctl("status").dump();

  // The second is refused: hidden (minimized) while the agent asks, then closed on "No".
  pid_t second = Start({"foot", "sleep", "600"});
  std::vector<std::string> box = {"xdotool", "search", "--name", "^Application Metering$"};
  ASSERT_TRUE(testsupport::PollUntil([&] { return shell.Run(box) == 0; }, 20000)) << Dump();
  EXPECT_TRUE(HasWindow(second));
  EXPECT_FALSE(Shown(second));
  EXPECT_TRUE(Shown(first));
  // xdotool fails when the key's release finds the box already gone: the outcome tells.
  shell.Run({"sh", "-c", "xdotool search --name '^Application Metering$' | head -n 1 | xargs -I{} xdotool key --window {} n"});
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
  EXPECT_NE(std::string::npos, text.find("desktop: native Wayland windows through GNOME Shell")) << text;
}

}  // namespace
