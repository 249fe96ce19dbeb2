// The Win32 subset and the shell hook on a real X server: an Xvfb the test starts itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shellhook/shellhook.h"
#include "platform/win/backend.h"
#include "platform/win/window.h"
#include "tests/support/xvfb_server.h"
#include "platform/win/x11/x11_backend.h"
#include "platform/win/x11/x11_names.h"
#include "tests/support/local_desktop.h"

// Last: Xlib's macros (None, Bool) would rename GoogleTest's own names.
#include <X11/Xlib.h>

namespace {

// One Xvfb for the whole binary, on a display number nobody uses.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The server is the harness, not the subject: a start that fails is tried again.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) started = m_server.Start();
    if (started) {
      ::setenv("DISPLAY", m_server.Display().c_str(), 1);
      m_ready = win::CreateX11Backend() != nullptr;  // the display takes clients of this layer
    }
    ::unsetenv("METER_BACKEND");
  }
  void TearDown() override { m_server.Stop(); }
  bool Ready() const { return m_ready; }

 private:
  testsupport::XvfbServer m_server;
  bool m_ready = false;
};

XvfbEnvironment* g_xvfb = static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

struct Recorded {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_xvfb->Ready()) << "Xvfb did not start";
    auto backend = win::CreateX11Backend();
    ASSERT_TRUE(backend);
    win::InstallBackend(std::move(backend));
  }
  void TearDown() override { win::InstallBackend(std::make_unique<win::LocalBackend>()); }
  HWND MakeWindow(const std::string& title) {
    return win::CreateOwnWindow(title, 0, [this](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m != WM_SHOWWINDOW) log.push_back({m, w, l});
      return 0;
    });
  }
  bool Saw(UINT msg) const {
    for (auto& r : log)
      if (r.msg == msg) return true;
    return false;
  }
  std::vector<Recorded> log;
};

TEST_F(X11Test, RegisteredMessagesAgreeAcrossConnections) {
  auto other = win::CreateX11Backend();
  UINT here = RegisterWindowMessageA("ZX_CREATEWINDOW");
  EXPECT_GE(here, 0xC000u);
  EXPECT_EQ(here, other->RegisterMessage("zx_createwindow"));
  EXPECT_NE(here, RegisterWindowMessageA("ZX_DESTROYWINDOW"));
}

TEST_F(X11Test, HiddenWindowFoundByTitleAndReachedFromAnotherConnection) {
  HWND w = MakeWindow(" - Application Metering Agent");
  ASSERT_NE(0u, w);
  EXPECT_FALSE(IsWindowVisible(w));
  auto other = win::CreateX11Backend();  // as another process would see the desktop
  EXPECT_EQ(w, other->FindTopLevel(" - Application Metering Agent"));
  UINT ping = RegisterWindowMessageA("TEST_PING");
  EXPECT_TRUE(other->PostForeign(w, ping, 0x400001, 42));
  ASSERT_TRUE(testsupport::PumpUntil([&] { return Saw(ping); }));
  EXPECT_EQ(0x400001u, log.back().wParam);
  other->BroadcastForeign(ping, 7, 0);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return log.back().wParam == 7; }));
  DestroyWindow(w);
  EXPECT_EQ(0u, other->FindTopLevel(" - Application Metering Agent"));
}

TEST_F(X11Test, PropertiesOutliveTheirWindow) {
  // A window of another connection, as a program's window is: marked, then destroyed by its
  // owner before the mark is read, as the hook reports a destruction after the fact.
  auto other = win::CreateX11Backend();
  HANDLE value = reinterpret_cast<HANDLE>(0x400000);
  HWND w = other->CreateOwnWindow("props", 0);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return IsWindow(w) == TRUE; }));
  EXPECT_TRUE(SetPropA(w, "LShide", value));
  EXPECT_EQ(value, GetPropA(w, "LShide"));
  other->DestroyOwnWindow(w);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return IsWindow(w) == FALSE; }));
  EXPECT_EQ(value, GetPropA(w, "LShide"));
  EXPECT_EQ(value, RemovePropA(w, "LShide"));
  EXPECT_EQ(nullptr, GetPropA(w, "LShide"));

  // While a window of that id exists, the server decides: a window that no longer carries the
  // property (an id handed to a new window does not) has no mark.
  HWND live = other->CreateOwnWindow("live", 0);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return IsWindow(live) == TRUE; }));
  EXPECT_TRUE(SetPropA(live, "LShide", value));
  // Two connections: each one's round trip makes the server take its requests before the
  // other's next ones, so the mark is set before it is removed, and removed before it is read.
  ASSERT_TRUE(IsWindow(live));
  other->RemoveProp(live, "LShide");
  ASSERT_TRUE(other->Exists(live));
  EXPECT_EQ(nullptr, GetPropA(live, "LShide"));
  other->DestroyOwnWindow(live);

  EXPECT_FALSE(IsWindow(0x7FFFFF));  // a vanished window is an answer, not a crash
  EXPECT_FALSE(ShowWindow(0x7FFFFF, SW_HIDE));
}

TEST_F(X11Test, MessageBoxIsARealWindowAnsweredFromTheKeyboardWhileTimersRun) {
  HWND owner = MakeWindow("owner");
  SetTimer(owner, 1, 20, nullptr);
  std::thread user([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::system("xdotool search --sync --name '^Box caption$' key --window %1 n >/dev/null 2>&1");
  });
  int answer = MessageBoxA(owner, "A question?\nSecond line.", "Box caption", MB_YESNO | MB_ICONQUESTION);
  user.join();
  EXPECT_EQ(IDNO, answer);
  EXPECT_TRUE(Saw(WM_TIMER));
  EXPECT_EQ(0u, FindWindowA(nullptr, "Box caption"));

  // With no timer and nothing else going on, the key alone ends the box.
  KillTimer(owner, 1);
  std::thread again([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::system("xdotool search --sync --name '^Quiet box$' key --window %1 Return >/dev/null 2>&1");
  });
  EXPECT_EQ(IDOK, MessageBoxA(owner, "Nothing else happens.", "Quiet box", MB_OK));
  again.join();
}

TEST_F(X11Test, TheHookReportsAProgramsWindowAndWmCloseEndsIt) {
  HWND agent = MakeWindow("hook target");
  UINT created = RegisterWindowMessageA("ZX_CREATEWINDOW");
  UINT destroyed = RegisterWindowMessageA("ZX_DESTROYWINDOW");
  ASSERT_EQ(1, ShellHook_Start());
  ShellHook_InitDll(agent);
  ASSERT_EQ(33u, WinExec("Z:\\USR\\BIN\\XCLOCK", SW_SHOWNORMAL));
  ASSERT_TRUE(testsupport::PumpUntil([&] { return Saw(created); }, 5000));
  Recorded report{};
  for (auto& r : log)
    if (r.msg == created) report = r;
  char path[MAX_PATH];
  GlobalGetAtomNameA(static_cast<ATOM>(report.lParam), path, MAX_PATH);
  EXPECT_STREQ("Z:\\usr\\bin\\xclock", path);
  HWND clock = static_cast<HWND>(report.wParam);
  EXPECT_TRUE(IsWindowVisible(clock));
  EXPECT_TRUE(ShowWindow(clock, SW_HIDE));
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !IsWindowVisible(clock); }, 2000));
  PostMessageA(clock, WM_CLOSE, 0, 0);  // the ICCCM delete request
  ASSERT_TRUE(testsupport::PumpUntil([&] { return Saw(destroyed); }, 5000));
  EXPECT_EQ(clock, log.back().wParam);
  ShellHook_Stop();
}

// A program is reported once, under its first window, with its path (the process is looked up
// once per client); another program beside it has its own report. The hook names the path atoms
// it made from memory, and only those.
TEST_F(X11Test, TheHookReportsEachProgramOnceAndNamesItsPathsItself) {
  HWND agent = MakeWindow("hook target");
  UINT created = RegisterWindowMessageA("ZX_CREATEWINDOW");
  ASSERT_EQ(1, ShellHook_Start());
  struct HookStop {
    ~HookStop() { ShellHook_Stop(); }
  } stopHook;
  ShellHook_InitDll(agent);
  // Programs not built on this layer: plain X connections of this test's own process.
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
  std::unique_ptr<Display, int (*)(Display*)> otherConnection(XOpenDisplay(nullptr), XCloseDisplay);
  Display* program = connection.get();
  ASSERT_NE(nullptr, program);
  ASSERT_NE(nullptr, otherConnection.get());
  Window windows[3];
  for (int i = 0; i < 3; ++i) {
    Display* of = i < 2 ? program : otherConnection.get();
    windows[i] = XCreateSimpleWindow(of, DefaultRootWindow(of), 0, 0, 60, 40, 0, 0, 0);
    XMapWindow(of, windows[i]);
    XSync(of, False);  // in this order: the other program's window comes last
  }
  auto report = [&](Window w) -> const Recorded* {
    for (auto& r : log)
      if (r.msg == created && r.wParam == w) return &r;
    return nullptr;
  };
  ASSERT_TRUE(testsupport::PumpUntil([&] { return report(windows[0]) && report(windows[2]); }, 5000));
  EXPECT_EQ(nullptr, report(windows[1])) << "a program's second window was reported as another program";
  std::string self = "Z:" + std::filesystem::read_symlink("/proc/self/exe").string();
  std::replace(self.begin(), self.end(), '/', '\\');
  for (Window w : {windows[0], windows[2]}) {
    ATOM atom = static_cast<ATOM>(report(w)->lParam);
    char path[MAX_PATH] = {}, known[512] = {};
    GlobalGetAtomNameA(atom, path, MAX_PATH);
    EXPECT_EQ(self, path);
    EXPECT_EQ(static_cast<int>(self.size()), ShellHook_AtomName(atom, known, sizeof known));
    EXPECT_EQ(self, known);
    EXPECT_EQ(0, ShellHook_AtomName(atom, known, 4));  // too small: not named
  }
  ATOM other = GlobalAddAtomA("NOT FROM THE HOOK");
  char name[64] = {}, known[64] = {};
  EXPECT_EQ(0, ShellHook_AtomName(other, known, sizeof known));
  GlobalGetAtomNameA(other, name, sizeof name);
  EXPECT_STREQ("NOT FROM THE HOOK", name);

  XDestroyWindow(program, windows[0]);
  XSync(program, False);
  EXPECT_FALSE(ShowWindow(windows[0], SW_SHOW));  // gone: not visible before, nothing shown
  EXPECT_TRUE(ShowWindow(windows[1], SW_HIDE));
}

// A real interpreter's window is reported as the script it runs, and an interpreter started
// by a link to its executable (wish -> wish8.6) as that name.
TEST_F(X11Test, TheHookNamesAnInterpretersWindowByItsScript) {
  if (::access("/usr/bin/wish", X_OK) != 0) GTEST_SKIP() << "no wish (Debian package tk)";
  HWND agent = MakeWindow("hook target");
  UINT created = RegisterWindowMessageA("ZX_CREATEWINDOW");
  ASSERT_EQ(1, ShellHook_Start());
  struct HookStop {
    ~HookStop() { ShellHook_Stop(); }
  } stopHook;
  ShellHook_InitDll(agent);
  char folder[] = "/tmp/hook-script-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  std::string script = std::string(folder) + "/d\u00e9j\u00e0.tcl";
  std::ofstream(script) << "label .l -text tick\npack .l\n";
  struct Started {
    pid_t pid = -1;
    int input = -1;  // wish without a script reads its commands here
    ~Started() {
      if (input >= 0) ::close(input);
      if (pid > 0) ::kill(pid, SIGTERM), ::waitpid(pid, nullptr, 0);
    }
  };
  auto start = [](std::vector<const char*> argv) {
    auto started = std::make_unique<Started>();
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return started;
    started->pid = ::fork();
    if (started->pid == 0) {
      ::dup2(in[0], 0);
      argv.push_back(nullptr);
      ::execv("/usr/bin/wish", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    started->input = in[1];
    return started;
  };
  auto reported = [&](size_t already) -> std::string {
    size_t seen = 0;
    for (auto& r : log) {
      if (r.msg != created || seen++ < already) continue;
      char path[MAX_PATH] = {};
      GlobalGetAtomNameA(static_cast<ATOM>(r.lParam), path, MAX_PATH);
      return path;
    }
    return "";
  };
  auto reports = [&] { return std::count_if(log.begin(), log.end(), [&](const Recorded& r) { return r.msg == created; }); };

  auto withScript = start({"wish", script.c_str()});
  ASSERT_TRUE(testsupport::PumpUntil([&] { return reports() >= 1; }, 10000));
  std::string dos = "Z:" + std::string(folder) + "/d\xe9j\xe0.tcl";  // in the agent's code page
  std::replace(dos.begin(), dos.end(), '/', '\\');
  EXPECT_EQ(dos, reported(0));

  auto alone = start({"wish"});
  ASSERT_TRUE(testsupport::PumpUntil([&] { return reports() >= 2; }, 10000));
  EXPECT_EQ("Z:\\usr\\bin\\wish", reported(1));
  withScript.reset();
  alone.reset();
  std::filesystem::remove_all(folder);
}

// The hook hands its reports straight to the loop of its own process when the backend gave it
// the way in and owns the target; to any other target they go through the X server.
std::mutex g_handedMutex;
std::vector<Recorded> g_handed;
HWND g_owned = 0;
void RecordHanded(uint32_t, unsigned msg, unsigned long wParam, long lParam) {
  std::lock_guard lock(g_handedMutex);
  g_handed.push_back({msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)});
}
int OwnsRecorded(uint32_t hwnd) { return hwnd == g_owned ? 1 : 0; }

TEST_F(X11Test, TheHookHandsReportsToItsOwnLoopAndTellsOtherTargetsThroughTheServer) {
  auto setPoster = reinterpret_cast<win::HookSetPoster>(::dlsym(RTLD_DEFAULT, win::kHookSetPosterExport));
  ASSERT_NE(nullptr, setPoster) << "the hook library does not offer its way in";
  HWND agent = MakeWindow("hook target");
  UINT created = RegisterWindowMessageA("ZX_CREATEWINDOW");
  ASSERT_EQ(1, ShellHook_Start());
  struct HookStop {
    ~HookStop() {
      ShellHook_Stop();
      std::lock_guard lock(g_handedMutex);
      g_handed.clear();
    }
  } stopHook;
  // Each window a program of its own (a connection each): a program is reported once.
  std::vector<std::unique_ptr<Display, int (*)(Display*)>> connections;
  auto open = [&] {
    connections.emplace_back(XOpenDisplay(nullptr), XCloseDisplay);
    Display* program = connections.back().get();
    if (!program) return Window{0};
    Window w = XCreateSimpleWindow(program, DefaultRootWindow(program), 0, 0, 60, 40, 0, 0, 0);
    XMapWindow(program, w);
    XFlush(program);
    return w;
  };
  auto handed = [&](Window w) {
    std::lock_guard lock(g_handedMutex);
    return std::any_of(g_handed.begin(), g_handed.end(), [&](const Recorded& r) { return r.msg == created && r.wParam == w; });
  };
  auto told = [&](Window w) {
    return std::any_of(log.begin(), log.end(), [&](const Recorded& r) { return r.msg == created && r.wParam == w; });
  };

  g_owned = agent;
  setPoster(&RecordHanded, &OwnsRecorded);
  ShellHook_InitDll(agent);
  Window first = open();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return handed(first); }, 5000));
  testsupport::PumpUntil([] { return false; }, 200);
  EXPECT_FALSE(told(first)) << "a handed report went through the server as well";

  g_owned = 0;  // the loop does not own the target: the server carries the report
  setPoster(&RecordHanded, &OwnsRecorded);
  Window second = open();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return told(second); }, 5000));
  EXPECT_FALSE(handed(second));

  setPoster(nullptr, nullptr);  // without a way in, the same
  Window third = open();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return told(third); }, 5000));
  EXPECT_FALSE(handed(third));
}

}  // namespace
