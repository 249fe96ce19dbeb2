// The shell hook under a window manager that adds frames (openbox on an Xvfb of the test's
// own): each shape of program is reported once, under the window the user sees, with its
// executable's path, and its end once, when its last window goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/shellhook/shellhook.h"
#include "platform/win/backend.h"
#include "platform/win/window.h"
#include "platform/win/x11/x11_backend.h"
#include "tests/support/eventually.h"
#include "tests/support/local_desktop.h"
#include "tests/support/xvfb_server.h"

// Last: Xlib's macros (None, Bool) would rename GoogleTest's own names.
#include <X11/Xlib.h>

namespace {

class OpenboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
      if (!m_server.Start()) continue;
      ::setenv("DISPLAY", m_server.Display().c_str(), 1);
      m_ready = m_server.StartWindowManager("openbox");
      if (!m_ready) m_server.Stop();
    }
    ::unsetenv("METER_BACKEND");
  }
  void TearDown() override { m_server.Stop(); }
  bool Ready() const { return m_ready; }

 private:
  testsupport::XvfbServer m_server;
  bool m_ready = false;
};

OpenboxEnvironment* g_desktop = static_cast<OpenboxEnvironment*>(::testing::AddGlobalTestEnvironment(new OpenboxEnvironment));

// Checks `done` until it holds or the time is up, without running this process's loop.
bool Until(const std::function<bool()>& done, int timeoutMs) {
  return testsupport::Eventually(done, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(10));
}

struct Report {
  UINT msg;
  HWND window;
  LPARAM path;
};

class X11WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_desktop->Ready()) << "Xvfb with openbox did not start";
    auto backend = win::CreateX11Backend();
    ASSERT_TRUE(backend);
    win::InstallBackend(std::move(backend));
    created = RegisterWindowMessageA("ZX_CREATEWINDOW");
    destroyed = RegisterWindowMessageA("ZX_DESTROYWINDOW");
    target = win::CreateOwnWindow("hook target", 0, [this](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == created || m == destroyed) reports.push_back({m, static_cast<HWND>(w), l});
      return 0;
    });
    ASSERT_EQ(1, ShellHook_Start());
    ShellHook_InitDll(target);
    char pattern[] = "/tmp/x11watchXXXXXX";
    folder = ::mkdtemp(pattern);
  }
  void TearDown() override {
    ShellHook_Stop();
    for (pid_t pid : programs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    win::InstallBackend(std::make_unique<win::LocalBackend>());
    std::filesystem::remove_all(folder);
  }

  // A program in a process group of its own, as a shell or a launcher starts it.
  pid_t Start(const std::string& shape, const std::string& output) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      FILE* out = std::fopen(output.c_str(), "w");
      if (out) ::dup2(fileno(out), 1);
      ::execl(WINDOW_SHAPES, WINDOW_SHAPES, shape.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    programs.push_back(pid);
    return pid;
  }
  static std::string Read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The process that shows the windows (a forking program's child), as it told.
  static pid_t ShowingProcess(const std::string& output) {
    auto at = Read(output).find("pid ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stoi(Read(output).substr(at + 4)));
  }
  std::vector<Report> Of(UINT msg) const {
    std::vector<Report> out;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(out), [&](const Report& r) { return r.msg == msg; });
    return out;
  }
  std::string Title(HWND w) {
    ::Display* d = XOpenDisplay(nullptr);
    char* name = nullptr;
    std::string title;
    if (d && XFetchName(d, w, &name) && name) title = name;
    if (name) XFree(name);
    if (d) XCloseDisplay(d);
    return title;
  }
  void End(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // a forking program's child is reaped by whoever adopted it
    std::erase(programs, pid);
  }

  UINT created = 0, destroyed = 0;
  HWND target = 0;
  std::vector<Report> reports;
  std::vector<pid_t> programs;
  std::string folder;
};

TEST_F(X11WatchTest, EachShapeOfProgramIsReportedOnceUnderTheWindowTheUserSees) {
  struct Case {
    const char* shape;
    const char* done;   // what the program prints once all its windows are up
    const char* title;  // of the window it is reported under; null: gone by now
  };
  const Case cases[] = {
      {"one", "shown", "one"},
      {"two", "second", "two"},
      {"late-transient", "second", "late-transient"},
      {"dialog", "second", "dialog"},
      {"splash", "shown", nullptr},  // its first window stands for it, also once gone
      {"inner", "shown", "inner shape"},
      {"fork", "shown", "fork"},
      {"fork-pid", "shown", "fork-pid"},
  };
  std::string self = "Z:" + std::filesystem::canonical(WINDOW_SHAPES).string();
  std::replace(self.begin(), self.end(), '/', '\\');
  for (auto& c : cases) {
    SCOPED_TRACE(c.shape);
    reports.clear();
    std::string output = folder + "/" + c.shape + ".out";
    pid_t started = Start(c.shape, output);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Read(output).find(c.done) != std::string::npos; }, 10000))
        << Read(output);
    pid_t shows = ShowingProcess(output);
    ASSERT_GT(shows, 0);
    if (shows != started) {
      int status = 0;
      ASSERT_EQ(started, ::waitpid(started, &status, 0));  // the forking program's first process
      std::erase(programs, started);
      programs.push_back(shows);
    }
    // A program started after it is reported after it: its report shows that every report of
    // the first one's windows has come.
    std::string markOutput = folder + "/mark.out";
    pid_t mark = Start("one", markOutput);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Of(created).size() >= 2; }, 10000));
    auto starts = Of(created);
    ASSERT_EQ(2u, starts.size());
    if (c.title) {
      EXPECT_EQ(c.title, Title(starts[0].window));
    }
    char path[MAX_PATH] = {};
    GlobalGetAtomNameA(static_cast<ATOM>(starts[0].path), path, MAX_PATH);
    EXPECT_EQ(self, path);
    EXPECT_TRUE(Of(destroyed).empty());

    End(shows);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !Of(destroyed).empty(); }, 10000));
    EXPECT_EQ(starts[0].window, Of(destroyed).front().window);
    End(mark);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Of(destroyed).size() >= 2; }, 10000));
    EXPECT_EQ(starts[1].window, Of(destroyed).back().window);
  }
}

}  // namespace

namespace {

// Hiding the window a program is reported under hides its other windows on screen too.
TEST_F(X11WatchTest, HidingAProgramsWindowHidesItsOtherWindows) {
  std::string output = folder + "/two.out";
  Start("two", output);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return Read(output).find("second") != std::string::npos; }, 10000));
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !Of(created).empty(); }, 10000));
  HWND reported = Of(created).front().window;
  EXPECT_TRUE(ShowWindow(reported, SW_HIDE));
  EXPECT_TRUE(testsupport::PumpUntil(
      [&] { return Read(output).find("hidden") != std::string::npos && Read(output).find("second hidden") != std::string::npos; },
      5000))
      << Read(output);
}

// A program asked to close goes at once, and the next program to connect takes its client's place
// on the server, and with it the very window ids. The loop may not have read the first one's end
// when the grace for closing runs out (it was busy all along): the second program, hidden
// meanwhile as a refused copy is, is not the one that failed to close, and is not ended.
TEST_F(X11WatchTest, AWindowIdGivenAgainIsNotEndedForTheProgramAskedToCloseBefore) {
  auto other = win::CreateX11Backend();  // connected before: the second program gets the first's place
  ASSERT_TRUE(other);
  std::string firstOut = folder + "/first.out";
  pid_t first = Start("one", firstOut);
  HWND w = 0;
  ASSERT_TRUE(testsupport::PumpUntil([&] { return (w = other->FindTopLevel("one")) != 0; }, 10000));
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(PostMessageA(w, WM_CLOSE, 0, 0));
  // From here on this loop reads nothing until the grace is over.
  ASSERT_TRUE(Until([&] { return ::waitpid(first, nullptr, WNOHANG) == first; }, 10000));
  std::erase(programs, first);
  std::string secondOut = folder + "/second.out";
  pid_t second = Start("one", secondOut);
  ASSERT_TRUE(Until([&] { return Read(secondOut).find("shown") != std::string::npos; }, 10000));
  if (other->FindTopLevel("one") != w) GTEST_SKIP() << "the server gave the second program other ids";
  EXPECT_TRUE(win::CurrentBackend().Show(w, false));
  ASSERT_TRUE(Until(
      [&] { return std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(2200); }, 5000));
  EXPECT_FALSE(testsupport::PumpUntil([&] { return ::waitpid(second, nullptr, WNOHANG) == second; }, 1000))
      << "the second program was ended in the first one's place";
}

}  // namespace
