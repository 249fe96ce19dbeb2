// The Win32 subset and the shell hook on a real X server: an Xvfb the test starts itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tests/support/eventually.h"
#include "tests/support/xvfb_server.h"
#include "platform/win/x11/x11_backend.h"
#include "platform/win/x11/x11_names.h"
#include "tests/support/local_desktop.h"

// Last: Xlib's macros (None, Bool) would rename GoogleTest's own names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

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

// A user who keeps pressing a key (into the focused window) until told to stop; the first
// press comes as the box with that title appears.
class KeepPressing {
 public:
  KeepPressing(const std::string& title, const std::string& key)
      : m_thread([this, title, key] {
          std::system(("xdotool search --sync --name '^" + title + "$' >/dev/null 2>&1").c_str());
          while (!m_done) {
            std::system(("xdotool key " + key + " >/dev/null 2>&1").c_str());
            ++m_presses;
            // The user's pace: time let pass on purpose, nothing is awaited.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~KeepPressing() { Stop(); }
  void Stop() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int Presses() const { return m_presses; }

 private:
  std::atomic<bool> m_done{false};
  std::atomic<int> m_presses{0};
  std::thread m_thread;
};

TEST_F(X11Test, MessageBoxIsARealWindowAnsweredFromTheKeyboardWhileTimersRun) {
  HWND owner = MakeWindow("owner");
  SetTimer(owner, 1, 20, nullptr);
  // No window manager runs: the box takes the focus itself, so the keys reach it; the ones
  // pressed as it appeared are no answer.
  KeepPressing user("Box caption", "n");
  int answer = MessageBoxA(owner, "A question?\nSecond line.", "Box caption", MB_YESNO | MB_ICONQUESTION);
  int presses = user.Presses();
  user.Stop();
  EXPECT_EQ(IDNO, answer);
  EXPECT_GE(presses, 2) << "the first key answered the box";
  EXPECT_TRUE(Saw(WM_TIMER));
  EXPECT_EQ(0u, FindWindowA(nullptr, "Box caption"));

  // With no timer and nothing else going on, the key alone ends the box.
  KillTimer(owner, 1);
  KeepPressing again("Quiet box", "Return");
  EXPECT_EQ(IDOK, MessageBoxA(owner, "Nothing else happens.", "Quiet box", MB_OK));
}

// What window managers read, seen from a connection of its own as a window manager would.
struct BoxHints {
  std::string type, resClass;
  Window transientFor = 0;
  bool fixedSize = false;
};

Window TopLevelNamed(Display* d, const std::string& name) {
  Window root, parent, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    if (XFetchName(d, children[i], &title) && title) {
      if (name == title) found = children[i];
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

// Reads the hints of the box with that name, then closes it as a window manager's close button does.
BoxHints ReadHintsAndClose(const std::string& name) {
  BoxHints hints;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return hints;
  Window box = 0;
  testsupport::Eventually([&] { return (box = TopLevelNamed(d, name)) != 0; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(10));
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, box, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success && data && count == 1) {
    char* atomName = XGetAtomName(d, *reinterpret_cast<Atom*>(data));
    hints.type = atomName ? atomName : "";
    if (atomName) XFree(atomName);
  }
  if (data) XFree(data);
  XGetTransientForHint(d, box, &hints.transientFor);
  XClassHint klass{};
  if (XGetClassHint(d, box, &klass)) {
    hints.resClass = klass.res_class ? klass.res_class : "";
    XFree(klass.res_name);
    XFree(klass.res_class);
  }
  XSizeHints size{};
  long supplied = 0;
  if (XGetWMNormalHints(d, box, &size, &supplied))
    hints.fixedSize = (size.flags & PMinSize) && (size.flags & PMaxSize) && size.min_width == size.max_width &&
                      size.min_height == size.max_height;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = box;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, box, False, NoEventMask, &e);
  XCloseDisplay(d);
  return hints;
}

HWND g_ownerToDestroy = 0;

TEST_F(X11Test, BoxesAreDialogsThatEndWithTheirOwnerOrTheirTime) {
  HWND owner = MakeWindow("owner");
  BoxHints hints;
  std::thread wm([&] { hints = ReadHintsAndClose("Dialog box"); });
  EXPECT_EQ(IDNO, MessageBoxA(owner, "Closed by its window manager?", "Dialog box", MB_YESNO));
  wm.join();
  EXPECT_EQ("_NET_WM_WINDOW_TYPE_DIALOG", hints.type);
  EXPECT_EQ(owner, hints.transientFor);
  EXPECT_EQ("ApplicationMetering", hints.resClass);
  EXPECT_TRUE(hints.fixedSize);

  // Nobody answers in time.
  EXPECT_EQ(MB_TIMEDOUT, MessageBoxTimeoutA(owner, "An offer.", "Timed box", MB_YESNO, 0, 300));
  EXPECT_EQ(0u, FindWindowA(nullptr, "Timed box"));

  // The owner goes while the box is up: the box goes with it, as cancelled.
  g_ownerToDestroy = owner;
  std::uintptr_t timer = SetTimer(0, 0, 200, [](HWND, UINT, std::uintptr_t, DWORD) { DestroyWindow(g_ownerToDestroy); });
  EXPECT_EQ(IDNO, MessageBoxA(owner, "Its owner goes.", "Orphan box", MB_YESNO));
  KillTimer(0, timer);
  EXPECT_FALSE(IsWindow(owner));
  EXPECT_EQ(0u, FindWindowA(nullptr, "Orphan box"));
}

// The programs on the desktop as the hook reports them: one window per program, our own and
// programs' dialogs left out; the executable named from the program's process.
TEST_F(X11Test, EnumWindowsListsOneWindowPerProgramWithItsExecutable) {
  std::vector<HWND> before;
  auto collect = [](HWND w, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
    return TRUE;
  };
  EnumWindows(collect, reinterpret_cast<LPARAM>(&before));
  HWND own = MakeWindow("own window");
  ShowWindow(own, SW_SHOW);
  ASSERT_EQ(33u, WinExec("Z:\\USR\\BIN\\XCLOCK", SW_SHOWNORMAL));
  std::vector<HWND> now;
  ASSERT_TRUE(testsupport::PumpUntil([&] {
    now.clear();
    EnumWindows(collect, reinterpret_cast<LPARAM>(&now));
    return now.size() == before.size() + 1;
  }, 5000));
  HWND clock = now.back();
  EXPECT_NE(own, clock);
  char path[MAX_PATH];
  EXPECT_GT(GetWindowModuleFileNameA(clock, path, MAX_PATH), 0u);
  EXPECT_STREQ("Z:\\usr\\bin\\xclock", path);
  // Asked to close as its user would: the program takes the request and goes. Programs say
  // they take it only after their window is mapped: until then the request is not delivered.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return PostMessageA(clock, WM_SYSCOMMAND, SC_CLOSE, 0) == TRUE; }, 5000));
  EXPECT_TRUE(testsupport::PumpUntil([&] { return !IsWindow(clock); }, 5000));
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
