// The agent in a desktop session, from the unpacked packages: the autostart entry's command is
// run as a session runs it on an Xvfb of the test's own; the starter waits, `vines login`
// starts the agent, which registers with the installed meterd, and ends with the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/support/xvfb_server.h"
#include "tests/packaging/run_command.h"

namespace {

using testsupport::Eventually;
using testsupport::RunCommand;

// A session starting up takes its time; each look runs a program.
constexpr std::chrono::seconds kStartLimit(30);
constexpr std::chrono::milliseconds kLookEvery(100);

// Processes whose program is this file: the agent is started detached, so it is found by it.
std::vector<pid_t> ProcessesOf(const std::string& program) {
  std::vector<pid_t> pids;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == program) pids.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
  }
  return pids;
}

// The program the autostart entry starts, and its arguments.
std::vector<std::string> AutostartCommand(const std::string& entry) {
  std::ifstream in(entry);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Exec=", 0) == 0) {
      std::istringstream split(line.substr(5));
      for (std::string w; split >> w;) words.push_back(w);
    }
  return words;
}

TEST(Autostart, StarterWaitsForTheLoginThenTheAgentServesTheSession) {
  char pattern[] = "/tmp/autostartXXXXXX";
  std::string folder = ::mkdtemp(pattern);
  std::filesystem::copy_file(ROOT "/etc/vines/directory.ini", folder + "/directory.ini");
  ::setenv("VINES_DIRECTORY", (folder + "/directory.ini").c_str(), 1);
  ::setenv("VINES_STATE_DIR", (folder + "/vines").c_str(), 1);
  ::unsetenv("METER_BACKEND");

  // The X server that plays the session; it picks a free display and says which.
  testsupport::XvfbServer xvfb;
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) started = xvfb.Start();
  ASSERT_TRUE(started);
  std::string display = xvfb.Display();
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(Eventually([] { return RunCommand("xdotool getdisplaygeometry >/dev/null 2>&1", nullptr) == 0; },
                         kStartLimit, kLookEvery));

  // The installed meterd enters its address under the installed directory's service name.
  testsupport::MeterdProcess meterd({"--config", ROOT "/etc/meterd/meterd.conf", "--admin-socket",
                                     folder + "/admin", "--register", "Meter Service@Servers@Acme"});
  ASSERT_TRUE(meterd.Start());
  std::string ctl = METERCTL " --socket " + folder + "/admin ";
  ASSERT_EQ(0, RunCommand(ROOT "/usr/bin/vines directory set-attribute 'alice@Sales@Acme:!setstlegal' "
                          "'\"Meter Service@Servers@Acme\"'", nullptr));

  auto command = AutostartCommand(ROOT "/etc/xdg/autostart/meter-agent.desktop");
  ASSERT_EQ(std::vector<std::string>{"/usr/lib/meter-agent/VELDRN32.EXE"}, command);
  std::string starterProgram = ROOT + command[0];
  pid_t starter = ::fork();
  if (starter == 0) {
    ::freopen((folder + "/session.log").c_str(), "w", stdout);
    ::freopen((folder + "/session.log").c_str(), "a", stderr);
    ::execl(starterProgram.c_str(), starterProgram.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The starter waits, hidden, with its window on the desktop and no agent yet.
  EXPECT_TRUE(Eventually([] {
    return RunCommand("xdotool search --name '^ - Veldrin Windows Application$' >/dev/null 2>&1", nullptr) == 0;
  }, kStartLimit, kLookEvery));
  std::string agentProgram = ROOT "/usr/lib/meter-agent/ZENTORIX.EXE";
  EXPECT_TRUE(ProcessesOf(agentProgram).empty());
  int status = 0;
  EXPECT_EQ(0, ::waitpid(starter, &status, WNOHANG));

  ASSERT_EQ(0, RunCommand(ROOT "/usr/bin/vines login alice@Sales@Acme >/dev/null", nullptr));
  std::string agents;
  EXPECT_TRUE(Eventually([&] {
    return RunCommand(ctl + "agents", &agents) == 0 && agents.find("alice@Sales@Acme") != std::string::npos;
  }, kStartLimit, kLookEvery)) << agents;
  EXPECT_TRUE(Eventually([&] { return ::waitpid(starter, &status, WNOHANG) == starter; }, kStartLimit));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(1u, ProcessesOf(agentProgram).size());

  // The session ends with its X server; the agent goes with it.
  xvfb.Stop(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(agentProgram).empty(); }, kStartLimit));
  for (pid_t left : ProcessesOf(agentProgram)) ::kill(left, SIGKILL);
  if (::waitpid(starter, &status, WNOHANG) == 0) {
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
  }
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(folder);
}

}  // namespace
