// The whole system on one desktop: the real agent (as the desktop's user, its own windows and
// boxes through XWayland) against a real meterd meters a native Wayland program, refuses a
// second copy, returns the seat, and reports native and X11 programs that are not metered.
// Each desktop's test gives its session and what differs (the program, how a hidden window is
// recognised, what the agent's log says).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/desktop/sway_session.h"
#include "tests/support/meterd_process.h"

namespace testsupport {

// What differs between desktops in the scene.
struct Scene {
  std::vector<std::string> program;  // the metered native program, as started
  std::string path;                  // its path as the agent reports it
  std::vector<std::string> agentEnv;  // beside the login's
  // Checks while the agent asks about the second copy (its window hidden meanwhile).
  std::function<void(pid_t first, pid_t second)> whileAsked;
  // Checks on the desktop while the agent runs (true), and once it has ended (false).
  std::function<void(bool agentRuns)> aroundAgentEnd;
  std::vector<std::string> logLines;  // what the agent's log must say
  // Whether a process's native window is up on the desktop (the scenes that start copies before
  // the agent, or while it is stopped).
  std::function<bool(pid_t)> shown;
};

template <typename Session>
class DesktopSceneTest : public ::testing::Test {
 protected:
  // `name` for the skip message and the work folder; `extraFiles` go beside the agent's copy.
  DesktopSceneTest(std::string name, std::vector<std::string> extraFiles = {})
      : m_name(std::move(name)), m_extraFiles(std::move(extraFiles)) {}

  void SetUp() override {
    std::string why = session.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless " << m_name << " here: " << why;
    std::string pattern = "/tmp/scene-XXXXXX";
    work = ::mkdtemp(pattern.data());
    ::chmod(work.c_str(), 0755);
    // The desktop's user runs the programs from a copy: the build folder may be closed to it.
    std::filesystem::path built = std::filesystem::path(ZENTORIX).parent_path();
    std::filesystem::create_directory(work + "/bin");
    for (const auto& entry : std::filesystem::directory_iterator(built)) {
      std::string name = entry.path().filename();
      if (entry.is_regular_file() &&
          (name == "ZENTORIX.EXE" || name == "vines" || name.find(".so") != std::string::npos ||
           std::find(m_extraFiles.begin(), m_extraFiles.end(), name) != m_extraFiles.end()))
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
    vinesEnv = {"VINES_DIRECTORY=" + directory, "VINES_STATE_DIR=" + session.Runtime() + "/vines",
                "LD_LIBRARY_PATH=" + work + "/bin"};
    ASSERT_EQ(0, session.Run({work + "/bin/vines", "login", "alice@Sales@Acme"}, vinesEnv));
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
    programs.push_back(session.Spawn(argv, env, output));
    return programs.back();
  }
  bool Ended(pid_t pid) {
    if (!testsupport::WaitExit(pid, 15000)) return false;
    programs.erase(std::find(programs.begin(), programs.end(), pid));
    return true;
  }
  nlohmann::json Ctl(const std::string& args) {
    std::string out;
    if (meterd->Ctl("--json " + args, &out) != 0) return nlohmann::json();
    return nlohmann::json::parse(out, nullptr, false);
  }
  size_t Holders() {
    size_t count = 0;
    for (auto& app : Ctl("status"))
      if (app.is_object() && app.contains("holders")) count += app["holders"].size();
    return count;
  }
  struct Usage {
    std::string kind, app;
    bool ended;
  };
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
  // Runs of a program in the usage table (ended ones only, if asked).
  size_t Runs(const std::string& app, bool ended) {
    size_t n = 0;
    for (auto& u : UsageRows())
      if (u.app == app && u.kind != "seat" && (!ended || u.ended)) ++n;
    return n;
  }
  std::string Dump() {
    std::ostringstream out;
    for (auto& u : UsageRows()) out << u.kind << " " << u.app << (u.ended ? " ended" : "") << "\n";
    out << Ctl("status").dump() << "\nagent log:\n";
    std::ifstream log(work + "/agent.log");
    out << log.rdbuf() << "\n" << m_name << " log:\n" << session.Log();
    return out.str();
  }

  void Play(const Scene& scene) {
    ASSERT_EQ(0, meterd->Ctl("apps add " + scene.program.front() + " --seats 1"));
    std::vector<std::string> env = vinesEnv;
    env.insert(env.end(), scene.agentEnv.begin(), scene.agentEnv.end());
    pid_t agent = Start({agentPath}, env, work + "/agent.log");
    ASSERT_TRUE(testsupport::PollUntil([&] { return Ctl("agents").size() == 1; }, 20000)) << Dump();

    // The first copy of the metered native program takes the seat.
    pid_t first = Start(scene.program);
    ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 1; }, 20000)) << Dump();
    std::string escaped = nlohmann::json(scene.path).dump();
    EXPECT_NE(std::string::npos, Ctl("status").dump().find(escaped.substr(1, escaped.size() - 2)))
        << Ctl("status").dump();

    // The second is refused: hidden while the agent asks, then closed when the user says no.
    pid_t second = Start(scene.program);
    std::vector<std::string> box = {"xdotool", "search", "--name", "^Application Metering$"};
    ASSERT_TRUE(testsupport::PollUntil([&] { return session.Run(box) == 0; }, 20000)) << Dump();
    if (scene.whileAsked) scene.whileAsked(first, second);
    EXPECT_TRUE(AnswerNo()) << Dump();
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

    if (scene.aroundAgentEnd) scene.aroundAgentEnd(true);
    ::kill(agent, SIGTERM);
    EXPECT_TRUE(Ended(agent));
    if (scene.aroundAgentEnd) scene.aroundAgentEnd(false);
    std::ifstream log(work + "/agent.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    for (const std::string& line : scene.logLines) EXPECT_NE(std::string::npos, text.find(line)) << text;
  }

  // Answers No to the refusal box as a user would: it takes no key in its first half second,
  // so the key is pressed until the box goes. xdotool fails when the key's release finds the
  // box already gone: the outcome tells.
  bool AnswerNo() {
    std::vector<std::string> box = {"xdotool", "search", "--name", "^Application Metering$"};
    if (!testsupport::PollUntil([&] { return session.Run(box) == 0; }, 20000)) return false;
    return testsupport::PollUntil(
        [&] {
          session.Run(
              {"sh", "-c", "xdotool search --name '^Application Metering$' | head -n 1 | xargs -I{} xdotool key --window {} n"});
          return session.Run(box) != 0;
        },
        20000);
  }

  // A copy running before the agent starts is counted at its start and holds the seat; copies
  // that start while the agent is stopped are heard of once it goes on: a second is refused, and
  // after the first has ended, a third takes the seat.
  void PlayAroundTheAgentsStart(const Scene& scene) {
    ASSERT_EQ(0, meterd->Ctl("apps add " + scene.program.front() + " --seats 1"));
    pid_t first = Start(scene.program);
    ASSERT_TRUE(testsupport::PollUntil([&] { return scene.shown(first); }, 20000)) << Dump();
    std::vector<std::string> env = vinesEnv;
    env.insert(env.end(), scene.agentEnv.begin(), scene.agentEnv.end());
    pid_t agent = Start({agentPath}, env, work + "/agent.log");
    ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 1; }, 20000))
        << "the copy running before the agent holds the seat" << Dump();

    ::kill(agent, SIGSTOP);
    pid_t second = Start(scene.program);
    bool up = testsupport::PollUntil([&] { return scene.shown(second); }, 20000);
    ::kill(agent, SIGCONT);
    ASSERT_TRUE(up) << Dump();
    EXPECT_TRUE(AnswerNo()) << "the copy started while the agent was stopped is asked about" << Dump();
    EXPECT_TRUE(Ended(second)) << Dump();
    EXPECT_EQ(1u, Holders());

    ::kill(first, SIGTERM);
    EXPECT_TRUE(Ended(first));
    ASSERT_TRUE(testsupport::PollUntil([&] { return Holders() == 0; }, 20000))
        << "the end of a copy listed at the start returns its seat" << Dump();
    ::kill(agent, SIGSTOP);
    pid_t third = Start(scene.program);
    up = testsupport::PollUntil([&] { return scene.shown(third); }, 20000);
    ::kill(agent, SIGCONT);
    ASSERT_TRUE(up) << Dump();
    EXPECT_TRUE(testsupport::PollUntil([&] { return Holders() == 1; }, 20000)) << Dump();
    ::kill(agent, SIGTERM);
    EXPECT_TRUE(Ended(agent));
  }

  Session session;
  std::unique_ptr<testsupport::MeterdProcess> meterd;
  std::string work, directory, agentPath;
  std::vector<std::string> vinesEnv;
  std::vector<pid_t> programs;

 private:
  std::string m_name;
  std::vector<std::string> m_extraFiles;
};

}  // namespace testsupport
