// The programs as they run on a desktop: the real agent and starter processes on an Xvfb of
// the test's own, with a real meterd and the real VINES library. Every end of the session (a
// signal, the display gone) returns the seats and exits 0; the hand-over works from a folder
// with a blank in its name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/agent_app.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "agent/notify_channel.h"
#include "platform/vines/login_state.h"
#include "platform/vines/vnsapi.h"
#include "service/rpc_transport.h"
#include "service/vines_client.h"
#include "tests/support/local_desktop.h"
#include "platform/win/ini_file.h"
#include "platform/win/x11/x11_backend.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool) would rename GoogleTest's own names.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentTitle = " - Application Metering Agent";
constexpr const char* kStarterTitle = " - Veldrin Windows Application";

// What is awaited here happens in other processes.
using testsupport::Eventually;

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs that the agent and the starter start are reparented here, so they can be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/agentprocXXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VINES_DIRECTORY", (root + "/directory.ini").c_str(), 1);
    ::setenv("VINES_STATE_DIR", (root + "/state").c_str(), 1);
    meterd = std::make_unique<testsupport::MeterdProcess>(
        std::vector<std::string>{"--register", "Meter Service@Servers@Acme"});
    ASSERT_TRUE(meterd->Start());
    auto directory = win::IniFile::Load(root + "/directory.ini");
    ASSERT_TRUE(directory);
    directory->Set("attributes", "alice@Sales@Acme:!setstlegal", "\"Meter Service@Servers@Acme\"");
    ASSERT_TRUE(directory->Save(root + "/directory.ini"));
    ASSERT_EQ(0, meterd->Ctl("apps add xclock --seats 1"));
  }
  void TearDown() override {
    for (pid_t pid : children) End(pid, SIGKILL);
    xvfb.Stop();
    meterd.reset();
    fs::remove_all(root);
  }

  bool StartDesktop() {
    if (!xvfb.Start()) return false;
    ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
    return true;
  }
  // A program on the test's desktop (not the in-process one the other suites use).
  pid_t Spawn(const std::vector<std::string>& args, const std::string& output, bool ownGroup = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (ownGroup) ::setpgid(0, 0);  // as a shell or a launcher starts a program
      ::unsetenv("METER_BACKEND");
      FILE* out = std::fopen(output.c_str(), "w");
      if (out) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    children.push_back(pid);
    return pid;
  }
  // The exit status of a child (or of a program reparented here), -1 if it did not end in time.
  int ExitCode(pid_t pid) {
    int status = 0;
    bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    std::erase(children, pid);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void End(pid_t pid, int signal) {
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
  }
  bool WindowShown(const char* title) {
    auto desktop = win::CreateX11Backend();
    return desktop && desktop->FindTopLevel(title) != 0;
  }
  bool SeatHeld() {
    std::string out;
    meterd->Ctl("status", &out);
    return out.find("holds") != std::string::npos;
  }
  // The process running this executable (started by another program, so not known by pid).
  static pid_t ProcessOf(const std::string& executable) {
    for (auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      auto exe = fs::read_symlink(entry.path() / "exe", error);
      if (!error && exe == executable) return static_cast<pid_t>(std::stoi(entry.path().filename()));
    }
    return -1;
  }
  // openbox on the test's display; true once it manages the screen.
  bool StartWindowManager() {
    Spawn({"/usr/bin/openbox", "--sm-disable"}, root + "/openbox.out");
    return Eventually([] {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return false;
      Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True), type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      bool up = check && XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format,
                                            &count, &after, &data) == 0 && count == 1;
      if (data) XFree(data);
      XCloseDisplay(d);
      return up;
    });
  }
  bool BoxShown() { return WindowShown("Application Metering"); }
  int Holders() {
    std::string out;
    meterd->Ctl("status", &out);
    int n = 0;
    for (size_t at = out.find("holds"); at != std::string::npos; at = out.find("holds", at + 1)) ++n;
    return n;
  }
  std::string Read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root;
  std::unique_ptr<testsupport::MeterdProcess> meterd;
  testsupport::XvfbServer xvfb;
  std::vector<pid_t> children;
};

TEST_F(AgentProcessTest, EveryEndOfTheSessionReturnsTheSeatsAndExitsZero) {
  ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
  struct Case {
    const char* name;
    int signal;  // 0: the X server goes away
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"display lost", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartDesktop());
    pid_t agent = Spawn({ZENTORIX_EXE}, root + "/agent.out");
    ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); })) << Read(root + "/agent.out");
    pid_t clock = Spawn({"/usr/bin/xclock"}, root + "/xclock.out");
    ASSERT_TRUE(Eventually([&] { return SeatHeld(); })) << Read(root + "/agent.out");
    if (c.signal)
      ::kill(agent, c.signal);
    else
      xvfb.Stop(SIGKILL);
    EXPECT_EQ(0, ExitCode(agent)) << Read(root + "/agent.out");
    EXPECT_FALSE(SeatHeld());
    End(clock, SIGKILL);
    std::erase(children, clock);
    xvfb.Stop();
  }
}

// Under a window manager: a logout returns the seat; at the next login the copy still running
// takes it again, so a further copy on one seat is refused and asked about.
TEST_F(AgentProcessTest, LogoutAndLoginKeepTheCount) {
  ASSERT_TRUE(StartDesktop());
  ASSERT_TRUE(StartWindowManager());
  ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
  pid_t agent = Spawn({ZENTORIX_EXE}, root + "/agent.out");
  ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); })) << Read(root + "/agent.out");
  pid_t first = Spawn({"/usr/bin/xclock"}, root + "/first.out");
  ASSERT_TRUE(Eventually([&] { return SeatHeld(); })) << Read(root + "/agent.out");

  EXPECT_EQ(0, ExitCode(Spawn({VINES_TOOL, "logout"}, root + "/logout.out")));
  EXPECT_EQ(0, ExitCode(agent));
  EXPECT_TRUE(Eventually([&] { return !SeatHeld(); }));
  ASSERT_TRUE(Eventually([&] { return WindowShown(kStarterTitle); }));

  EXPECT_EQ(0, ExitCode(Spawn({VINES_TOOL, "login", "alice@Sales@Acme"}, root + "/login.out")));
  ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); }));
  pid_t again = ProcessOf(ZENTORIX_EXE);  // started by the starter
  ASSERT_GT(again, 0);
  children.push_back(again);
  EXPECT_TRUE(Eventually([&] { return SeatHeld(); })) << "the copy still running holds no seat";
  Spawn({"/usr/bin/xclock"}, root + "/second.out");
  EXPECT_TRUE(Eventually([&] { return BoxShown(); })) << "a second copy on one seat was let through";
  EXPECT_EQ(1, Holders());

  // The new agent's hook found that copy running when it started: its end still returns the seat.
  End(first, SIGTERM);
  std::erase(children, first);
  EXPECT_TRUE(Eventually([&] { return Holders() == 0; })) << "a copy counted at the login ended with its seat held";
}

// meterd stops while a second copy starts and comes back: both copies are asked for again, the
// first holds the seat and the second is refused and asked about.
TEST_F(AgentProcessTest, CopiesRunningAcrossAnOutageAreCountedAgain) {
  ASSERT_TRUE(StartDesktop());
  ASSERT_TRUE(StartWindowManager());
  ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
  ::setenv("METER_DEBUG", "1", 1);
  pid_t agent = Spawn({ZENTORIX_EXE}, root + "/agent.out");
  ::unsetenv("METER_DEBUG");
  (void)agent;
  ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); })) << Read(root + "/agent.out");
  Spawn({"/usr/bin/xclock"}, root + "/first.out");
  ASSERT_TRUE(Eventually([&] { return SeatHeld(); })) << Read(root + "/agent.out");

  meterd->Stop(SIGTERM);
  Spawn({"/usr/bin/xclock"}, root + "/second.out");
  ASSERT_TRUE(Eventually([&] { return Read(root + "/agent.out").find("did not reach the service") != std::string::npos; }, std::chrono::seconds(30)))
      << Read(root + "/agent.out");
  ASSERT_TRUE(meterd->Start());
  EXPECT_TRUE(Eventually([&] { return BoxShown(); }, std::chrono::seconds(100))) << Read(root + "/agent.out");
  EXPECT_EQ(1, Holders());
}

// Two copies on one seat under a window manager: the second is refused and its box is up.
class RefusalBoxTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    ASSERT_TRUE(StartDesktop());
    ASSERT_TRUE(StartWindowManager());
    ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
    agent = Spawn({ZENTORIX_EXE}, root + "/agent.out");
    ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); })) << Read(root + "/agent.out");
    Spawn({"/usr/bin/xclock"}, root + "/first.out");
    ASSERT_TRUE(Eventually([&] { return SeatHeld(); })) << Read(root + "/agent.out");
    Spawn({"/usr/bin/xclock"}, root + "/second.out");
    ASSERT_TRUE(Eventually([&] { return BoxShown(); }, std::chrono::seconds(15), std::chrono::milliseconds(10))) << Read(root + "/agent.out");
  }
  pid_t agent = -1;
};

TEST_F(RefusalBoxTest, ALogoutWithTheBoxOpenFreesTheSeatAtOnce) {
  EXPECT_EQ(0, ExitCode(Spawn({VINES_TOOL, "logout"}, root + "/logout.out")));
  EXPECT_EQ(0, ExitCode(agent)) << Read(root + "/agent.out");
  EXPECT_FALSE(SeatHeld());
  EXPECT_FALSE(BoxShown());
  ASSERT_TRUE(Eventually([&] { return WindowShown(kStarterTitle); }));
  pid_t starter = ProcessOf(VELDRN32_EXE);
  ASSERT_GT(starter, 0);
  children.push_back(starter);
}

// The user types on as the box appears (xdotool types into the focused window, which the window
// manager has made the box): the first keys are no answer, later ones are.
TEST_F(RefusalBoxTest, AKeyTypedAsTheBoxAppearsDoesNotAnswerIt) {
  int presses = 0;
  EXPECT_TRUE(Eventually([&] {
    ExitCode(Spawn({"/usr/bin/xdotool", "key", "n"}, root + "/xdotool.out"));
    ++presses;
    return !BoxShown();
  }));
  EXPECT_GE(presses, 2) << "the first key answered the box";
  EXPECT_EQ(1, Holders());
}

TEST_F(AgentProcessTest, StarterEndsQuietlyOnTheSameSignals) {
  ASSERT_TRUE(StartDesktop());
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    pid_t starter = Spawn({VELDRN32_EXE}, root + "/starter.out");
    ASSERT_TRUE(Eventually([&] { return WindowShown(kStarterTitle); }));  // nobody is logged in
    ::kill(starter, signal);
    EXPECT_EQ(0, ExitCode(starter));
    EXPECT_EQ("", Read(root + "/starter.out"));
    EXPECT_TRUE(Eventually([&] { return !WindowShown(kStarterTitle); }));
  }
}

TEST_F(AgentProcessTest, HandOverBothWaysFromAFolderWithABlank) {
  ASSERT_TRUE(StartDesktop());
  std::string folder = root + "/Meter Apps";
  fs::create_directory(folder);
  for (const char* file : {ZENTORIX_EXE, VELDRN32_EXE, VNSAPI32_SO, TIVOSH32_SO})
    fs::copy_file(file, folder + "/" + fs::path(file).filename().string());
  std::string agentPath = folder + "/ZENTORIX.EXE", starterPath = folder + "/VELDRN32.EXE";

  pid_t starter = Spawn({starterPath}, root + "/starter.out");
  ASSERT_TRUE(Eventually([&] { return WindowShown(kStarterTitle); }));
  // The login broadcast reaches the starter, which starts the agent beside it and ends.
  pid_t login = Spawn({VINES_TOOL, "login", "alice@Sales@Acme"}, root + "/login.out");
  EXPECT_EQ(0, ExitCode(login));
  EXPECT_EQ(0, ExitCode(starter));
  ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); }));
  pid_t agent = ProcessOf(agentPath);
  ASSERT_GT(agent, 0);

  // The logout: the agent starts the starter beside it, which waits for the next login.
  pid_t logout = Spawn({VINES_TOOL, "logout"}, root + "/logout.out");
  EXPECT_EQ(0, ExitCode(logout));
  EXPECT_EQ(0, ExitCode(agent));
  ASSERT_TRUE(Eventually([&] { return WindowShown(kStarterTitle); }));
  pid_t again = ProcessOf(starterPath);
  ASSERT_GT(again, 0);
  ::kill(again, SIGTERM);
  EXPECT_EQ(0, ExitCode(again));
}

// The agent under a window manager that adds frames (openbox), metering our own program of each
// window shape at one seat. A second copy started while the agent is stopped 200 ms is still
// refused; a first copy's further windows, dialogs and splash never count as copies; the copy
// refused is judged by the window the user sees and "No" ends that copy alone, politely first.
class AgentUnderWindowManagerTest : public AgentProcessTest {
 protected:
  void SetUp() override {
    AgentProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, meterd->Ctl("apps add window_shapes --seats 1"));
    ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
    ASSERT_TRUE(StartDesktop());
    ASSERT_TRUE(xvfb.StartWindowManager(Manager()));
    agent = Spawn({ZENTORIX_EXE}, root + "/agent.out");
    ASSERT_TRUE(Eventually([&] { return WindowShown(kAgentTitle); })) << Read(root + "/agent.out");
  }

  virtual const char* Manager() const { return "openbox"; }

  struct Program {
    pid_t started;
    std::string output;
    pid_t shows = -1;  // the process that shows its windows, once it told
  };
  Program StartShape(const std::string& shape, const std::string& name, const std::string& option = "") {
    Program p{-1, root + "/" + name + std::to_string(++started) + ".out"};  // never an earlier one's
    std::vector<std::string> args{WINDOW_SHAPES, shape};
    if (!option.empty()) args.push_back(option);
    p.started = Spawn(args, p.output, true);
    return p;
  }
  bool Says(const Program& p, const std::string& text) { return Read(p.output).find(text) != std::string::npos; }
  // Waits for the program's process that shows the windows (a forking program's child).
  bool Showing(Program& p) {
    if (!Eventually([&] { return Says(p, "pid "); })) return false;
    std::string out = Read(p.output);
    p.shows = static_cast<pid_t>(std::stoi(out.substr(out.find("pid ") + 4)));
    if (p.shows != p.started) {
      EXPECT_EQ(0, ExitCode(p.started));  // the forking program's first process
      children.push_back(p.shows);        // its child came to this process (a subreaper)
    }
    return true;
  }
  static bool Alive(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  bool Stopped(pid_t pid) {
    std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  }
  HWND Box() {
    auto desktop = win::CreateX11Backend();
    return desktop ? desktop->FindTopLevel("Application Metering") : 0;
  }
  // As the window manager's close button does: the box takes it as its last answer, No.
  void AnswerNo(HWND box) {
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(nullptr, d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = box;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, box, False, NoEventMask, &e);
    XCloseDisplay(d);
  }
  // A copy started while the agent is stopped, until it has been on screen and 200 ms passed.
  // `until`: what the copy prints once all its windows are up.
  Program StartWhileAgentStopped(const std::string& shape, const std::string& name, const std::string& option = "",
                                 const std::string& until = "shown") {
    ::kill(agent, SIGSTOP);
    EXPECT_TRUE(Eventually([&] { return Stopped(agent); }));
    auto start = Clock::now();
    Program p = StartShape(shape, name, option);
    EXPECT_TRUE(Eventually([&] { return Says(p, until) && Clock::now() - start >= std::chrono::milliseconds(200); }))
        << Read(p.output);
    ::kill(agent, SIGCONT);
    return p;
  }
  // How long the refused copy's window was on screen before it was hidden: since the program
  // read its map, and since it asked for it; -1: not hidden.
  std::pair<long long, long long> OnScreenMicroseconds(const Program& p) {
    std::string out = Read(p.output);
    auto at = out.find("hidden ");
    if (at == std::string::npos) return {-1, -1};
    std::istringstream in(out.substr(at + 7));
    long long mapped = -1, asked = -1;
    in >> mapped >> asked;
    return {mapped, asked};
  }

  struct ShapeCase {
    const char* first;   // the copy holding the seat
    const char* done;    // what it prints once all its windows are up
    const char* second;  // the copy refused
    const char* option;
    int exit;            // the refused copy's: 0 closed politely, 1 its connection was ended
    bool two = false;    // the refused copy shows two windows: both are hidden
    bool later = false;  // its second only once it is hidden
  };
  // For each case: the first copy takes the seat, the second is started while the agent is
  // stopped, is refused, and No ends it alone.
  void PlayShapes(const std::vector<ShapeCase>& cases) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.second + " " + c.option);
      Program first = StartShape(c.first, "first");
      ASSERT_TRUE(Showing(first)) << Read(first.output);
      ASSERT_TRUE(Eventually([&] { return Says(first, c.done) && SeatHeld(); })) << Read(root + "/agent.out");

      // Both windows of a two-window copy are up when it is judged.
      Program second = StartWhileAgentStopped(c.second, "second", c.option, c.two && !c.later ? "second" : "shown");
      ASSERT_TRUE(Showing(second));
      HWND box = 0;
      ASSERT_TRUE(Eventually([&] { return (box = Box()) != 0; })) << "the second copy was let through";
      EXPECT_TRUE(Eventually([&] {
        return Says(second, "hidden") && (!c.two || (Says(second, "second\n") && Says(second, "second hidden")));
      }))
          << Read(second.output) << Read(root + "/agent.out");
      EXPECT_FALSE(Says(first, "hidden"));
      AnswerNo(box);
      EXPECT_EQ(c.exit, ExitCode(second.shows)) << Read(second.output);
      EXPECT_TRUE(Says(second, "deleted")) << "not asked politely first";
      EXPECT_TRUE(Alive(first.shows)) << "the copy holding the seat was ended";
      EXPECT_FALSE(Says(first, "deleted"));
      EXPECT_TRUE(SeatHeld());

      End(first.shows, SIGKILL);
      std::erase(children, first.shows);
      EXPECT_TRUE(Eventually([&] { return !SeatHeld(); }));
      ASSERT_TRUE(Eventually([&] { return Box() == 0; }));
    }
  }

  pid_t agent = -1;
  int started = 0;
};

TEST_F(AgentUnderWindowManagerTest, ASecondCopyIsRefusedAndNoEndsOnlyItWhateverTheShapes) {
  PlayShapes({
      {"one", "shown", "one", "", 0},
      {"two", "second", "one", "", 0},
      {"late-transient", "second", "one", "", 0},
      {"dialog", "second", "one", "", 0},
      {"splash", "shown", "one", "", 0},
      {"one", "shown", "inner", "", 0},
      {"fork", "shown", "fork-pid", "", 0},
      {"one", "shown", "one", "--ignore-delete", 1},
      {"one", "shown", "two", "", 0, true},
      {"one", "shown", "second-when-hidden", "", 0, true, true},  // shown while it is being closed
      {"one", "shown", "splash", "", 0},  // its splash gone while the agent was stopped
  });
}

// twm keeps no _NET_CLIENT_LIST (nor any other EWMH property): the windows it manages are
// known by the WM_STATE it gives them inside its frames.
class AgentUnderAWindowManagerWithoutAListTest : public AgentUnderWindowManagerTest {
 protected:
  const char* Manager() const override { return "twm"; }
};

TEST_F(AgentUnderAWindowManagerWithoutAListTest, ASecondCopyIsRefusedAndNoEndsOnlyIt) {
  PlayShapes({
      {"one", "shown", "one", "", 0},
      {"two", "second", "one", "", 0},
      {"one", "shown", "two", "", 0, true},
      {"one", "shown", "splash", "", 0},
  });
}

// A refused copy asked to close that shows a window instead (asking about unsaved work) is left
// to its user; one that shows nothing is ended when the grace is over.
TEST_F(AgentUnderWindowManagerTest, ACopyThatAsksBeforeClosingIsLeftToItsUser) {
  Program first = StartShape("one", "first");
  ASSERT_TRUE(Showing(first));
  ASSERT_TRUE(Eventually([&] { return SeatHeld(); }));
  auto refuse = [&](const std::string& option) {
    Program p = StartShape("one", "refused", option);
    EXPECT_TRUE(Showing(p));
    HWND box = 0;
    EXPECT_TRUE(Eventually([&] { return (box = Box()) != 0; }));
    AnswerNo(box);
    EXPECT_TRUE(Eventually([&] { return Says(p, "deleted") && Box() == 0; }));
    return p;
  };
  Program asking = refuse("--ask-on-delete");
  ASSERT_TRUE(Eventually([&] { return Says(asking, "asking"); }));
  // Asked later, its grace ends later: once it is ended, the first one's grace is over too.
  Program silent = refuse("--ignore-delete");
  EXPECT_EQ(1, ExitCode(silent.shows)) << Read(silent.output);
  EXPECT_TRUE(Alive(asking.shows));
  EXPECT_TRUE(Alive(first.shows));
}

// The figures for the record, over N rounds (X11_WATCH_ROUNDS, 5 unless set; the first kind
// X11_WATCH_STOPPED_ROUNDS if set): of N second
// copies each started while the agent is stopped 200 ms, how many went by without a box (none
// may); and how long each of N refused copies started while the agent runs was on screen.
TEST_F(AgentUnderWindowManagerTest, NoSecondCopyIsMissedWithTheAgentStoppedAtEachStart) {
  const char* set = std::getenv("X11_WATCH_ROUNDS");
  int rounds = set ? std::atoi(set) : 5;
  const char* setStopped = std::getenv("X11_WATCH_STOPPED_ROUNDS");  // another number of the first kind
  int stoppedRounds = setStopped ? std::atoi(setStopped) : rounds;
  Program first = StartShape("one", "first");
  ASSERT_TRUE(Showing(first));
  ASSERT_TRUE(Eventually([&] { return SeatHeld(); }));
  int missed = 0, missedRunning = 0;  // while the agent was stopped, while it ran
  std::vector<long long> sinceMap, sinceAsked;
  for (int round = 0; round < stoppedRounds + rounds; ++round) {
    bool stopped = round < stoppedRounds;
    Program second = stopped ? StartWhileAgentStopped("one", "second") : StartShape("one", "second");
    ASSERT_TRUE(Showing(second));
    HWND box = 0;
    if (!Eventually([&] { return (box = Box()) != 0; }, std::chrono::seconds(10))) {
      ++(stopped ? missed : missedRunning);
      End(second.shows, SIGKILL);
      std::erase(children, second.shows);
      continue;
    }
    if (!stopped) {
      auto [mapped, asked] = OnScreenMicroseconds(second);
      sinceMap.push_back(mapped);
      sinceAsked.push_back(asked);
    }
    AnswerNo(box);
    EXPECT_EQ(0, ExitCode(second.shows));
    ASSERT_TRUE(Eventually([&] { return Box() == 0; }));
  }
  EXPECT_EQ(0, missed);
  EXPECT_EQ(0, missedRunning);
  std::printf("missed %d of %d started while the agent was stopped, %d of %d started while it ran\n", missed,
              stoppedRounds, missedRunning, rounds);
  for (auto* figures : {&sinceMap, &sinceAsked}) {
    if (figures->empty()) continue;
    std::sort(figures->begin(), figures->end());
    std::printf("refused window on screen over %zu, since the program %s: min %lld us, median %lld us, max %lld us\n",
                figures->size(), figures == &sinceMap ? "read its map" : "asked for it", figures->front(),
                (*figures)[figures->size() / 2], figures->back());
  }
  EXPECT_TRUE(Alive(first.shows));
}

// The notification channel on the real library, in this process: anyone who can reach the
// channel's socket can send it a datagram too large for its receive area.
TEST_F(AgentProcessTest, OversizedDatagramsSilenceNoNotificationOnTheRealLibrary) {
  ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
  testsupport::LocalDesktop desktop;
  SetVinesApi(LibraryVinesApi());
  rpc::ResetTransport();
  LastNotificationSerial() = 0;
  std::vector<std::string> boxes;
  desktop->SetResponder([&](const win::BoxRequest& box) {
    boxes.push_back(box.text);
    return IDOK;
  });
  {
    AgentApp app;
    ASSERT_TRUE(app.InitInstance());
    MainFrame* frame = AgentMainFrame();
    ASSERT_TRUE(frame->m_active);
    NotifyChannel* channel = frame->m_meterSession->GetChannel();

    int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, channel->OwnAddress(), 4);
    std::memcpy(&to.sin_port, channel->OwnAddress() + 4, 2);
    for (size_t size : {521u, 4000u}) {
      std::vector<char> junk(size, 'j');
      ASSERT_EQ(static_cast<ssize_t>(size),
                ::sendto(stranger, junk.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    ::close(stranger);
    ASSERT_EQ(0, meterd->Ctl("send \"after the junk\" --user alice@Sales@Acme"));
    HWND main = frame->m_hWnd;
    EXPECT_TRUE(Eventually([&] {
      SendMessageA(main, WM_TIMER, 1, 0);
      return !boxes.empty();
    }));
    EXPECT_EQ(std::vector<std::string>{"after the junk"}, boxes);
    EXPECT_EQ(2u, channel->OversizedDropped());
    frame->DestroyWindow();
  }
  VnsEndUse();
  rpc::ResetTransport();
}

}  // namespace
