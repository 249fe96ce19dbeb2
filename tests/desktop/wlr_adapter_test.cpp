// The foreign-toplevel adapter: how an app id is traced to a program (desktop entries, Exec,
// the compositor's clients), and the adapter itself against a real headless sway, which offers
// the protocol besides its own IPC.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/win/wayland/app_match.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "tests/desktop/sway_session.h"

namespace {

namespace fs = std::filesystem;
using win::wayland::WindowEvent;

// A scratch folder made under /tmp when constructed and removed, with everything in it, when
// destroyed; the matching tests lay out their fake programs and desktop entries inside it.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/wlrmatchXXXXXX";
    m_path = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(m_path); }
  const std::string& Path() const { return m_path; }
  // Creates any missing parent folders, writes the text, then sets mode 0755 when executable and
  // 0644 otherwise; returns the full path so a test can compare it with the path the matcher
  // resolves.
  std::string Write(const std::string& relative, const std::string& text, bool executable = false) const {
    std::string path = m_path + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

 private:
  std::string m_path;
};

TEST(AppMatch, ExecValuesNameTheirProgram) {
  TempFolder dir;
  std::string tool = dir.Write("bin/tool", "#!/bin/sh\n", true);
  std::string spaced = dir.Write("opt/My App/run", "#!/bin/sh\n", true);
  dir.Write("bin/plain", "not a program");
  // A colon-separated search path whose first entry, "relative", is not absolute; the cases still
  // expect "tool" to resolve to the copy in the absolute bin folder after it.
  std::string path = "relative:" + dir.Path() + "/bin";
  struct Case {
    std::string exec, program;
  } cases[] = {
      {"tool", tool},
      {"tool --new-window %U", tool},
      {"env GDK_BACKEND=wayland tool %F", tool},
      {"\"" + spaced + "\" %u", spaced},
      {tool + " -x", tool},
      {"plain", ""},           // not executable
      {"missing --flag", ""},  // nowhere on the path
      {"bin/tool", ""},        // relative paths name nothing for another process
      {"%U", ""},
      {"", ""},
      {"env", ""},
  };
  // An empty expected program means ExecProgram names nothing; the Exec value is printed on
  // failure so the failing case is named. Field codes such as %U, an env prefix with its
  // assignments, and a quoted path with a space are skipped or kept as the cases show.
  for (const Case& c : cases) EXPECT_EQ(c.program, win::wayland::ExecProgram(c.exec, path)) << c.exec;
}

TEST(AppMatch, EntriesAreFoundByNameOrWindowClass) {
  TempFolder dir;
  std::string tool = dir.Write("bin/tool", "#!/bin/sh\n", true);
  std::string other = dir.Write("bin/other", "#!/bin/sh\n", true);
  std::string path = dir.Path() + "/bin";
  std::string home = dir.Path() + "/home/applications", system = dir.Path() + "/share/applications";
  // The file name differs in case from the id asked for at 317, and the entry is still the one
  // found, so the name comparison ignores case.
  dir.Write("home/applications/org.example.Tool.desktop", "[Desktop Entry]\nName=Tool\nExec=tool %U\n");
  dir.Write("share/applications/vendor/classy.desktop",
            "[Desktop Entry]\nExec=other\nStartupWMClass=ToolWindow\n[Desktop Action new]\nExec=tool\n");
  dir.Write("share/applications/broken.desktop", "[Desktop Entry]\nName=No program\n");
  // Same name as the id but not a .desktop file: the single result at 318 shows it is passed over.
  dir.Write("share/applications/org.example.tool.txt", "[Desktop Entry]\nExec=tool\n");
  // StartupWMClass here sits in a group before [Desktop Entry]; the check at 330 expects it to
  // match nothing.
  dir.Write("share/applications/later.desktop", "[Other]\nStartupWMClass=Late\n[Desktop Entry]\nExec=tool\n");
  // The third folder does not exist; the search goes on through the others without it.
  std::vector<std::string> folders = {home, system, dir.Path() + "/none"};

  auto found = win::wayland::DesktopEntriesFor("ORG.EXAMPLE.TOOL", folders, path);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(home + "/org.example.Tool.desktop", found[0].file);
  EXPECT_EQ(tool, found[0].program);

  // The class matches an entry one folder down; its Desktop Action's Exec=tool is not used, so the
  // program comes from the main Exec (other).
  found = win::wayland::DesktopEntriesFor("ToolWindow", folders, path);
  ASSERT_EQ(1u, found.size()) << "a class in a subfolder's entry, the program from its main Exec";
  EXPECT_EQ(other, found[0].program);

  // An entry with no Exec is still listed, with an empty program.
  found = win::wayland::DesktopEntriesFor("broken", folders, path);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("", found[0].program);

  EXPECT_TRUE(win::wayland::DesktopEntriesFor("Late", folders, path).empty()) << "keys of other groups do not count";
  EXPECT_TRUE(win::wayland::DesktopEntriesFor("", folders, path).empty());
  // An id holding path parts finds no entry.
  EXPECT_TRUE(win::wayland::DesktopEntriesFor("../bin/tool", folders, path).empty());
}

// Each test gets its own headless sway and skips when none starts; display is the full path of
// sway's Wayland socket inside its runtime folder.
class WlrAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sway.Start();
    if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
    display = sway.Runtime() + "/" + sway.WaylandDisplay();
  }
  // Uses ASSERT in a void helper, so a caller must wrap it in ASSERT_NO_FATAL_FAILURE to stop on a
  // failure (as at 393).
  void Connect() {
    adapter = win::wayland::CreateWlrAdapter(display);
    ASSERT_TRUE(adapter) << "sway offers the foreign-toplevel list";
    watch = adapter->Watch();
    ASSERT_TRUE(watch);
  }
  // The watch goes first; then each program still on the list is killed and waited for, so none
  // outlives the test.
  void TearDown() override {
    watch.reset();
    for (pid_t pid : programs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Every started pid is kept so TearDown can kill what a test leaves running.
  pid_t Start(const std::vector<std::string>& argv) {
    programs.push_back(sway.Spawn(argv));
    return programs.back();
  }
  // Waits up to 15 s; only a program that did end leaves the list, so TearDown does not signal it
  // again.
  bool Ended(pid_t pid) {
    if (!testsupport::WaitExit(pid, 15000)) return false;
    programs.erase(std::find(programs.begin(), programs.end(), pid));
    return true;
  }
  // Each round checks the watch's descriptor without blocking, reads what is pending into events,
  // then asks done. Once a Read fails, alive stays false for good, which is how the end of the
  // compositor is seen at 434.
  bool ReadUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    return testsupport::PollUntil([&] {
      pollfd fd{watch->Fd(), POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0) alive = watch->Read(events) && alive;
      return done();
    }, timeoutMs);
  }
  // Counts creations when created is true, ends when it is false.
  size_t Count(bool created) {
    return std::count_if(events.begin(), events.end(), [&](const WindowEvent& e) { return e.created == created; });
  }
  // True when the compositor lists pid among its own clients.
  bool IsClient(pid_t pid) {
    auto clients = win::wayland::CompositorClients(display);
    return std::find(clients.begin(), clients.end(), pid) != clients.end();
  }

  testsupport::SwaySession sway;
  std::string display;
  std::unique_ptr<win::wayland::DesktopAdapter> adapter;
  std::unique_ptr<win::wayland::WindowWatch> watch;
  std::vector<WindowEvent> events;
  std::vector<pid_t> programs;
  bool alive = true;
};

TEST_F(WlrAdapterTest, NativeWindowsAreReportedWithTheirGuessedProgramAndObey) {
  // This window exists before the watch; a separate probe adapter waits for it so the watch starts
  // only after it is listed, and the test expects no event for it.
  pid_t before = Start({"foot", "-T", "before", "sleep", "600"});
  auto probe = win::wayland::CreateWlrAdapter(display);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(testsupport::PollUntil([&] { return probe->FindByTitle("before") != 0; }, 10000)) << sway.Log();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // xclock is X11, shown through XWayland: findable by title, yet not a compositor client and not
  // reported as an event.
  pid_t clock = Start({"xclock"});
  ASSERT_TRUE(testsupport::PollUntil([&] { return adapter->FindByTitle("xclock") != 0; }, 10000)) << sway.Log();
  EXPECT_FALSE(IsClient(clock)) << "an X11 program is XWayland's client, not the compositor's";
  pid_t first = Start({"foot", "-T", "first", "sleep", "600"});
  pid_t second = Start({"foot", "-T", "second", "sleep", "600"});
  // Waits for two events, then separately until "second" is found by title, since an event can
  // come before the title is known.
  ASSERT_TRUE(ReadUntil([&] { return events.size() >= 2; })) << sway.Log();
  ASSERT_TRUE(ReadUntil([&] { return adapter->FindByTitle("second") != 0; }));
  EXPECT_TRUE(IsClient(first));
  EXPECT_TRUE(IsClient(second));
  // Exactly two: the X11 window and the window from before the watch produce no creation event.
  ASSERT_EQ(2u, events.size()) << "two copies, each once; not the X11 one, not the one there before the watch";
  for (const WindowEvent& e : events) {
    EXPECT_TRUE(e.created);
    // The program path is given in Windows form on drive Z.
    EXPECT_EQ("Z:\\usr\\bin\\foot", e.executable);
    EXPECT_TRUE(win::wayland::IsAdapterHandle(e.window));
  }
  EXPECT_NE(events[0].window, events[1].window);
  HWND w = adapter->FindByTitle("second");
  EXPECT_TRUE(w == events[0].window || w == events[1].window);

  EXPECT_TRUE(adapter->Exists(w));
  EXPECT_TRUE(adapter->IsVisible(w));
  EXPECT_TRUE(adapter->Activate(w));
  // Hiding asks to minimize; sway ignores it, so only the answer about before is certain.
  EXPECT_TRUE(adapter->Show(w, false));
  EXPECT_EQ(0u, adapter->FindByTitle("no such window"));

  // The remaining foot window's handle, kept to check after sway has stopped.
  HWND other = events[0].window == w ? events[1].window : events[0].window;
  // Close asks the program; foot ends, and its end is reported under its handle.
  events.clear();
  EXPECT_TRUE(adapter->Close(w));
  EXPECT_TRUE(Ended(second));
  ASSERT_TRUE(ReadUntil([&] { return Count(false) == 1; })) << sway.Log();
  EXPECT_EQ(w, events[0].window);
  EXPECT_FALSE(adapter->Exists(w));
  // Once the window has gone, Close and Show on its handle both answer false.
  EXPECT_FALSE(adapter->Close(w));
  EXPECT_FALSE(adapter->Show(w, true));

  // The compositor going away ends the watch.
  ::kill(before, SIGKILL);
  // Stopping sway must end the watch and make every handle it listed unknown.
  sway.Stop();
  EXPECT_TRUE(ReadUntil([&] { return !alive; })) << "the watch reports the compositor's end";
  EXPECT_FALSE(adapter->Exists(other)) << "the gone compositor's windows are gone with it";
  EXPECT_FALSE(adapter->Close(other));
}

// A copy open before the watch began is listed by the watch's first look, once, as there
// before; its end is told under the handle it was listed by.
TEST_F(WlrAdapterTest, AWindowThereBeforeTheWatchIsListedAndItsEndTold) {
  pid_t before = Start({"foot", "-T", "before", "sleep", "600"});
  adapter = win::wayland::CreateWlrAdapter(display);
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(testsupport::PollUntil([&] { return adapter->FindByTitle("before") != 0; }, 10000)) << sway.Log();
  watch = adapter->Watch();
  ASSERT_TRUE(watch);
  // Reconcile adds windows already present, marked as there before; a second call at 453 adds
  // nothing more.
  ASSERT_TRUE(watch->Reconcile(events));
  ASSERT_EQ(1u, events.size()) << sway.Log();
  EXPECT_TRUE(events[0].created);
  EXPECT_TRUE(events[0].before);
  EXPECT_EQ("Z:\\usr\\bin\\foot", events[0].executable);
  ASSERT_TRUE(watch->Reconcile(events));
  EXPECT_EQ(1u, events.size()) << "listed once";
  ::kill(before, SIGTERM);
  EXPECT_TRUE(Ended(before));
  // SIGTERM ends foot; its end arrives as a second event, not created, under the same handle as
  // the listing.
  ASSERT_TRUE(ReadUntil([&] { return events.size() == 2; })) << sway.Log();
  EXPECT_FALSE(events[1].created);
  EXPECT_EQ(events[0].window, events[1].window);
}

// Each case sets the three variables, then compares the name of the adapter ChooseAdapter returns,
// with an empty name meaning none was chosen.
TEST_F(WlrAdapterTest, TheChoiceCanBeForced) {
  struct Case {
    std::string forced, swaysock, wayland, adapter;
  } cases[] = {
      {"wlroots", sway.Socket(), display, "wlroots"},
      {"sway", sway.Socket(), display, "sway"},
      {"", sway.Socket(), display, "sway"},                   // sway's own interface names processes
      {"", "", display, "wlroots"},                           // a wlroots compositor without it
      {"unknown", "", display, "wlroots"},                    // an unknown name: as if none was given
      {"none", sway.Socket(), display, ""},
      {"wlroots", sway.Socket(), display + ".missing", ""},   // forced, and cannot serve: no other
      {"", "", sway.Runtime() + "/missing", ""},
  };
  for (const Case& c : cases) {
    ::setenv("METER_DESKTOP_ADAPTER", c.forced.c_str(), 1);
    ::setenv("SWAYSOCK", c.swaysock.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", c.wayland.c_str(), 1);
    auto chosen = win::wayland::ChooseAdapter();
    EXPECT_EQ(c.adapter, chosen ? chosen->Name() : "") << c.forced << " " << c.swaysock << " " << c.wayland;
  }
  // Removed afterwards so later tests in this binary do not inherit a forced choice.
  for (const char* name : {"METER_DESKTOP_ADAPTER", "SWAYSOCK", "WAYLAND_DISPLAY"}) ::unsetenv(name);
}

}  // namespace
