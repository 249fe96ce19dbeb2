// The GNOME Shell fixture: the shell, its buses and its programs as an unprivileged user, every
// wait with a deadline, and each daemon in a process group of its own so that nothing it
// started (XWayland) outlives the test.
#include "tests/desktop/gnome_session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/desktop/sway_session.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The extension's id: the folder it is installed under in the shell's data folder, and the name
// the default list of enabled extensions carries when the test wants it enabled.
constexpr const char* kUuid = "window-meter@meter-agent";
// The only name in the default list when the extension is not to be enabled, so the agent must add
// its own beside it and keep this one.
constexpr const char* kOtherExtension = "other@meter-test";

// A bus of the session's own: anyone may connect (the test's root process and the desktop's
// user), nothing is activated.
std::string BusConfig(const std::string& type, const std::string& socket) {
  // Any user may connect, own any name and eavesdrop, because the bus daemon is started as the
  // session user while the test's own process may run as root; nothing is ever activated on
  // demand.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>" + type + "</type>\n  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n  </policy>\n</busconfig>\n";
}

// A missing or unreadable file reads as an empty string, which lets callers probe files of
// processes that have already ended.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A group leader's whole group goes: politely, then for good once the leader has ended (its
// zombie keeps the group's number from being given to anyone else meanwhile).
void EndGroup(pid_t& leader) {
  // A daemon that was never started, or has already been ended here, keeps -1 and is skipped.
  if (leader <= 0) return;
  ::kill(-leader, SIGTERM);
  // WNOWAIT leaves the leader a zombie while the group is being waited on, so its group number
  // cannot be reused before the SIGKILL below reaches the rest of the group.
  siginfo_t info{};
  bool ended = PollUntil([&] {
    info.si_pid = 0;
    return ::waitid(P_PID, leader, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == leader;
  }, 10000);
  (void)ended;
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  // Marks the daemon as ended, so a second Stop or the destructor does nothing more.
  leader = -1;
}

}  // namespace

// The shell goes before its buses, then the runtime folder with its sockets and logs; errors while
// removing the folder are ignored.
GnomeSession::~GnomeSession() {
  Stop();
  StopBuses();
  if (!m_runtime.empty()) {
    std::error_code ignored;
    fs::remove_all(m_runtime, ignored);
  }
}

// Only the shell's group ends here; the buses stay for tests that watch what happens when the
// shell leaves them.
void GnomeSession::Stop() { EndGroup(m_shell); }

// The session bus goes before the system bus.
void GnomeSession::StopBuses() {
  EndGroup(m_sessionBus);
  EndGroup(m_systemBus);
}

// Each step that fails returns a reason instead of throwing, and the caller skips the test with
// it.
std::string GnomeSession::Start(bool enableExtension) {
  if (::access("/usr/bin/gnome-shell", X_OK) != 0)
    return "gnome-shell is not installed (./run.sh test-desktops installs it)";
  if (!SessionUser(m_uid, m_gid)) return "no unprivileged user (nobody) to run the shell as";
  if (::geteuid() == 0) {
    // The shell's XWayland wants the folder of X sockets as every system sets it up: root's,
    // writable by all, sticky. Another X server run as a user may have made it otherwise.
    ::mkdir("/tmp/.X11-unix", 01777);
    (void)!::chown("/tmp/.X11-unix", 0, 0);
    ::chmod("/tmp/.X11-unix", 01777);
  } else {
    // All three bits must be set, sticky (01000), group-writable (020) and world-writable (02): a
    // mode of 0755 gives 0755 & 01022 = 0, so this returns an error.
    struct stat x11 {};
    if (::stat("/tmp/.X11-unix", &x11) == 0 && (x11.st_mode & 01022) != 01022)
      return "/tmp/.X11-unix is not writable by all: XWayland would not start";
  }
  m_runtime = MakeRuntimeFolder("gnomesession");
  if (m_runtime.empty()) return "no temporary folder";
  // The extension as the package installs it: its files in a data folder of the shell's; the
  // system's schemas compiled with a default list of the test's.
  std::string extension = m_runtime + "/share/gnome-shell/extensions/" + kUuid;
  // Installed under share/gnome-shell/extensions in the runtime folder, which Environment puts
  // first in XDG_DATA_DIRS.
  fs::create_directories(extension);
  for (const char* file : {"metadata.json", "extension.js"})
    fs::copy_file(std::string(GNOME_EXTENSION) + "/" + file, extension + "/" + file);
  fs::create_directories(m_runtime + "/schemas");
  fs::create_directories(m_runtime + "/config");
  for (const auto& entry : fs::directory_iterator("/usr/share/glib-2.0/schemas")) {
    // Only schema sources and overrides are copied; glib-compile-schemas then builds them together
    // with the test's own override file.
    std::string ext = entry.path().extension();
    if (ext == ".xml" || ext == ".override") fs::copy_file(entry.path(), m_runtime + "/schemas/" + entry.path().filename().string());
  }
  // The site's default list of enabled extensions: with ours already, or another one only (the
  // agent then asks the shell to add ours).
  std::ofstream(m_runtime + "/schemas/90_meter-test.gschema.override")
      << "[org.gnome.shell]\nenabled-extensions=['" << (enableExtension ? kUuid : kOtherExtension) << "']\n";
  // Both buses listen on sockets inside the runtime folder, so SessionBus() and
  // DBUS_SYSTEM_BUS_ADDRESS in Environment point at them.
  std::ofstream(m_runtime + "/session.conf") << BusConfig("session", m_runtime + "/session-bus");
  std::ofstream(m_runtime + "/system.conf") << BusConfig("system", m_runtime + "/system-bus");
  // Every file is handed to the session user before any daemon starts as that user; the folder
  // itself comes last.
  for (const auto& entry : fs::recursive_directory_iterator(m_runtime)) GiveToUser(entry.path());
  GiveToUser(m_runtime);
  if (Run({"glib-compile-schemas", m_runtime + "/schemas"}) != 0) return "the settings schemas do not compile";

  m_sessionBus = Spawn({"dbus-daemon", "--nofork", "--config-file=" + m_runtime + "/session.conf"}, {},
                       m_runtime + "/bus.log");
  m_systemBus = Spawn({"dbus-daemon", "--nofork", "--config-file=" + m_runtime + "/system.conf"}, {},
                      m_runtime + "/bus.log");
  // A socket file exists only once its daemon is listening; both daemons log to the same file.
  if (!PollUntil([&] { return fs::exists(m_runtime + "/session-bus") && fs::exists(m_runtime + "/system-bus"); }, 10000))
    return "the private buses did not start: " + ReadAll(m_runtime + "/bus.log");

  m_shell = Spawn({"gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1024x768"}, {},
                  m_runtime + "/shell.log");
  bool ended = false;
  std::vector<ShellWindow> windows;
  bool ready = PollUntil([&] {
    if (::waitpid(m_shell, nullptr, WNOHANG) == m_shell) return ended = true;
    // Because XDG_RUNTIME_DIR is the runtime folder, the shell's Wayland socket appears there.
    if (m_waylandDisplay.empty() && fs::exists(m_runtime + "/wayland-0")) m_waylandDisplay = "wayland-0";
    if (m_display.empty()) FindXwayland();
    // With the extension enabled, ready means List answers on the bus; without it, the shell's own
    // start message in its log is enough.
    return !m_waylandDisplay.empty() && !m_display.empty() &&
           (enableExtension ? Windows(windows) : Log().find("GNOME Shell started") != std::string::npos);
  }, 60000);
  if (ready) return "";
  if (ended) m_shell = -1;
  return (ended ? "gnome-shell ended at start: " : "gnome-shell or its extension did not get ready: ") + Log();
}

// The shell's XWayland, its display and the key its clients need.
bool GnomeSession::FindXwayland() {
  // Entries of /proc that are not processes have no stat file, read as empty, and are skipped by
  // the check below.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = ReadAll(entry.path().string() + "/stat");
    // The stat line is "pid (comm) state ppid …"; the last ')' is taken because a program name may
    // itself contain ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(Xwayland)") == std::string::npos) continue;
    // Skipping ") " leaves the state first and the parent pid second.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Only an Xwayland started by this session's shell counts, not one belonging to another
    // desktop on the machine.
    if (parent != m_shell) continue;
    std::string cmdline = ReadAll(entry.path().string() + "/cmdline");
    std::vector<std::string> args;
    // For "Xwayland\0:1\0-auth\0/x\0" the pieces are "Xwayland", ":1", "-auth" and "/x"; the
    // trailing NUL moves at to the size, which ends the loop.
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    std::string display, auth;
    for (size_t i = 1; i < args.size(); ++i) {
      // An argument such as ":1" is the display; a lone ":" is not.
      if (args[i].size() > 1 && args[i][0] == ':') display = args[i];
      if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
    }
    if (display.empty()) continue;
    m_display = display;
    m_xauthority = auth;
    return true;
  }
  return false;
}

namespace {
// On any failure the connection is closed and null is returned, since sd_bus_flush_close_unref
// returns null.
sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
    return sd_bus_flush_close_unref(bus);
  return bus;
}
}  // namespace

bool GnomeSession::EmitAsOtherClient(const char* path, const char* interface, const char* member, uint64_t id,
                                     uint32_t pid) const {
  // A fresh connection gets its own unique name, so the signal comes from a sender that is not the
  // shell's.
  sd_bus* bus = Connect(SessionBus());
  bool opened = std::string(member) == "WindowOpened";
  // WindowOpened carries the same "tussb" fields the extension sends: id, pid, title, app id and
  // an x11 flag of 0.
  bool ok = bus && (opened ? sd_bus_emit_signal(bus, path, interface, member, "tussb", id, pid, "forged", "forged", 0)
                           : sd_bus_emit_signal(bus, path, interface, member, "t", id)) >= 0;
  sd_bus_flush_close_unref(bus);
  return ok;
}

// The list is cleared first, so when the extension does not answer the caller gets no windows.
bool GnomeSession::Windows(std::vector<ShellWindow>& windows) const {
  windows.clear();
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus* bus = Connect(SessionBus());
  bool ok = bus &&
            sd_bus_call_method(bus, "org.gnome.Shell", "/org/meteragent/Windows", "org.meteragent.Windows1", "List",
                               &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "(tussbb)") >= 0;
  while (ok) {
    ShellWindow w{};
    const char *title, *appId;
    int x11, visible;
    // Returns 0 at the end of the array, which ends the loop; each entry is id, pid, title, app
    // id, x11 and visible.
    if (sd_bus_message_read(reply, "(tussbb)", &w.id, &w.pid, &title, &appId, &x11, &visible) <= 0) break;
    w.title = title;
    w.x11 = x11;
    w.visible = visible;
    windows.push_back(w);
  }
  // Cleanup runs on every path, with null reply and bus included.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return ok;
}

std::string GnomeSession::Log() const {
  std::string all = ReadAll(m_runtime + "/shell.log");
  // Only the tail is kept for failure messages: a log of 5000 characters is returned from offset
  // 2000.
  return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

void GnomeSession::GiveToUser(const std::string& path) const {
  // Only root can change owners; lchown changes a link itself, not the file it points to.
  if (::geteuid() == 0) (void)!::lchown(path.c_str(), m_uid, m_gid);
}

std::vector<std::string> GnomeSession::Environment(const std::vector<std::string>& extra) const {
  // HOME and XDG_RUNTIME_DIR are both the runtime folder; the keyfile backend writes the user's
  // settings under XDG_CONFIG_HOME/glib-2.0/settings/keyfile, which the choice test reads.
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin",
                               "HOME=" + m_runtime,
                               "XDG_RUNTIME_DIR=" + m_runtime,
                               "XDG_CONFIG_HOME=" + m_runtime + "/config",
                               "XDG_DATA_DIRS=" + m_runtime + "/share:/usr/local/share:/usr/share",
                               "GSETTINGS_SCHEMA_DIR=" + m_runtime + "/schemas",
                               "GSETTINGS_BACKEND=keyfile",
                               "DBUS_SESSION_BUS_ADDRESS=" + SessionBus(),
                               "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + m_runtime + "/system-bus",
                               "XDG_SESSION_TYPE=wayland",
                               "XDG_CURRENT_DESKTOP=GNOME",
                               "NO_AT_BRIDGE=1",
                               "LANG=C.UTF-8"};
  // Display variables are added only once they are known, so the buses and the shell start without
  // them.
  if (!m_waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + m_waylandDisplay);
  if (!m_display.empty()) env.push_back("DISPLAY=" + m_display);
  if (!m_xauthority.empty()) env.push_back("XAUTHORITY=" + m_xauthority);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t GnomeSession::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                          const std::string& output) const {
  // Every program runs as the session user in a process group of its own, which lets EndGroup end
  // it together with its children.
  return SpawnAs(m_uid, m_gid, m_runtime, argv, Environment(extraEnv), output, /*ownGroup=*/true);
}

int GnomeSession::Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      int timeoutMs) const {
  return RunToEnd(Spawn(argv, extraEnv), timeoutMs);
}

}  // namespace testsupport
