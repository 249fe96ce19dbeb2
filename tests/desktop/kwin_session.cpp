// The KWin fixture: a private session bus and KWin as an unprivileged user, every wait with a
// deadline.
#include "tests/desktop/kwin_session.h"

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
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/desktop/sway_session.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A connection of the test's own to the session's bus; null when it cannot be made.
sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  // Each step must succeed in order (new object, address, client mode so the connection says Hello
  // to the daemon, start); the first failure falls through to the cleanup below.
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0)
    return bus;
  // The unref call takes null, so this also covers sd_bus_new failing before any object existed.
  sd_bus_flush_close_unref(bus);
  return nullptr;
}

// Whether a name has an owner on the bus at `address`.
bool HasOwner(const std::string& address, const char* name) {
  sd_bus* bus = Connect(address);
  sd_bus_message* reply = nullptr;
  int has = 0;
  // NameHasOwner is asked of the daemon itself; with no connection or a failed call `has` stays 0,
  // so any failure reads as "no owner".
  if (bus && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", nullptr, &reply, "s", name) >= 0)
    sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return has != 0;
}

// The answer of the listing script.
int OnList(sd_bus_message* m, void* answer, sd_bus_error*) {
  const char* text = nullptr;
  // The one string argument of List is copied into the std::string given as userdata; an
  // unreadable argument leaves it untouched, and the method still replies with no values so KWin's
  // call completes.
  if (sd_bus_message_read(m, "s", &text) >= 0 && text) *static_cast<std::string*>(answer) = text;
  return sd_bus_reply_method_return(m, "");
}

}  // namespace

bool KWinSession::ScriptLoaded(const std::string& plugin) const {
  sd_bus* bus = Connect(m_busAddress);
  sd_bus_message* reply = nullptr;
  int loaded = 0;
  // Any failure (no connection, failed call) reads as not loaded.
  if (bus && sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", nullptr,
                                &reply, "s", plugin.c_str()) >= 0)
    sd_bus_message_read(reply, "b", &loaded);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return loaded != 0;
}

bool KWinSession::LoadScript(const std::string& file, const std::string& plugin) const {
  sd_bus* bus = Connect(m_busAddress);
  sd_bus_message* reply = nullptr;
  int32_t id = -1;
  // The chain stops at its first failure: loadScript returns a script id, a negative one counts as
  // failure, then "run" is called on the object named by that id, e.g. id 3 gives path /3.
  bool run = bus &&
             sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", nullptr,
                                &reply, "ss", file.c_str(), plugin.c_str()) >= 0 &&
             sd_bus_message_read(reply, "i", &id) >= 0 && id >= 0 &&
             sd_bus_call_method(bus, "org.kde.KWin", ("/" + std::to_string(id)).c_str(), "org.kde.kwin.Script", "run",
                                nullptr, nullptr, "") >= 0;
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return run;
}

std::vector<KWinWindow> KWinSession::Windows() const {
  std::vector<KWinWindow> windows;
  sd_bus* bus = Connect(m_busAddress);
  if (!bus) return windows;
  std::string answer;
  // The List method is exported on the test's own connection; the unprivileged flag lets KWin,
  // which runs as another user than a root test, call it.
  static const sd_bus_vtable vtable[] = {SD_BUS_VTABLE_START(0), SD_BUS_METHOD("List", "s", "", OnList, SD_BUS_VTABLE_UNPRIVILEGED),
                                         SD_BUS_VTABLE_END};
  sd_bus_slot* slot = nullptr;
  sd_bus_add_object_vtable(bus, &slot, "/test", "test.Windows", vtable, &answer);
  const char* unique = nullptr;
  // The script calls back to this connection's unique name, so the answer reaches this connection
  // only.
  sd_bus_get_unique_name(bus, &unique);
  // The script file goes into the runtime folder and is made world-readable below, since KWin
  // reads it as the session's user.
  std::string file = m_runtime + "/list-windows.js";
  std::ofstream(file) << "var l = workspace.clientList(); var out = [];\n"
                         "for (var i = 0; i < l.length; ++i) out.push({pid: l[i].pid, caption: String(l[i].caption),\n"
                         "  x11: l[i].windowId > 0, minimized: l[i].minimized, skipTaskbar: l[i].skipTaskbar});\n"
                         "callDBus(\""
                      << unique << "\", \"/test\", \"test.Windows\", \"List\", JSON.stringify(out));\n";
  ::chmod(file.c_str(), 0644);
  sd_bus_message* reply = nullptr;
  int32_t id = -1;
  if (sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript", nullptr, &reply,
                         "ss", file.c_str(), "test-list-windows") >= 0 &&
      sd_bus_message_read(reply, "i", &id) >= 0 && id >= 0) {
    std::string object = "/" + std::to_string(id);
    sd_bus_call_method(bus, "org.kde.KWin", object.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, "");
    // The callback runs only while this connection is processed, so each poll drains pending
    // messages and then checks for the answer, for at most 5 seconds; no answer leaves it empty.
    PollUntil([&] {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      return !answer.empty();
    }, 5000);
  }
  sd_bus_message_unref(reply);
  // Unloaded whether or not the load succeeded, so the listing plugin does not stay in KWin after
  // this call.
  sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", nullptr, nullptr, "s",
                     "test-list-windows");
  // The slot is released before the connection it belongs to is closed.
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  // Parsed without exceptions: an empty or malformed answer gives a non-array, hence an empty
  // list; entries that are not objects are skipped and missing fields take defaults.
  auto list = nlohmann::json::parse(answer, nullptr, false);
  if (!list.is_array()) return windows;
  for (const auto& w : list)
    if (w.is_object())
      windows.push_back({w.value("pid", 0L), w.value("caption", ""), w.value("x11", false), w.value("minimized", false),
                         w.value("skipTaskbar", false)});
  return windows;
}

// KWin ends before its bus; EndProcess resets each pid to -1, so the destructor's second Stop does
// nothing.
void KWinSession::Stop() {
  EndProcess(m_kwin);
  EndProcess(m_bus);
}

KWinSession::~KWinSession() {
  Stop();
  // The folder name is empty when Start never made it.
  if (!m_runtime.empty()) {
    std::error_code ignored;
    fs::remove_all(m_runtime, ignored);
  }
}

std::string KWinSession::Start() {
  // All three programs are checked before anything is made; the first missing one is the reason
  // returned.
  for (const char* program : {"/usr/bin/kwin_wayland", "/usr/bin/dbus-daemon", "/usr/bin/Xwayland"})
    if (::access(program, X_OK) != 0)
      return std::string(program) + " is not installed (./run.sh test-desktops installs it)";
  if (!SessionUser(m_uid, m_gid)) return "no unprivileged user (nobody) to run KWin as";
  m_runtime = MakeRuntimeFolder("kwinsession");
  if (m_runtime.empty()) return "no temporary folder";
  // The folder is handed to the session's user only when running as root; otherwise SessionUser
  // chose the current user, who already owns it. A failed chown is ignored.
  auto own = [&](const std::string& path) {
    if (::geteuid() == 0) (void)!::chown(path.c_str(), m_uid, m_gid);
  };
  own(m_runtime);

  // The bus lets in the session's user and the test (root), nobody else.
  m_busAddress = "unix:path=" + m_runtime + "/bus";
  // A session-type bus on a socket in the runtime folder with EXTERNAL authentication; the policy
  // also lets clients own any name and send to any destination.
  std::ofstream(m_runtime + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>"
      << m_busAddress
      << "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow user=\"root\"/><allow user=\""
      << m_uid
      << "\"/><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>\n";
  ::chmod((m_runtime + "/bus.conf").c_str(), 0644);
  // The daemon runs as the session's user; its socket file appearing is taken as started, within
  // 10 seconds.
  m_bus = Spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + m_runtime + "/bus.conf"}, {},
                m_runtime + "/bus.log");
  if (!PollUntil([&] { return fs::exists(m_runtime + "/bus"); }, 10000)) return "the session bus did not start";

  // The installed binary carries a file capability (for real-time scheduling) that a
  // restricted sandbox refuses to execute: a plain copy has none.
  std::error_code error;
  fs::copy_file("/usr/bin/kwin_wayland", m_runtime + "/kwin_wayland", error);
  if (error) return "cannot copy kwin_wayland: " + error.message();
  ::chmod((m_runtime + "/kwin_wayland").c_str(), 0755);

  // Started by KWin once Wayland and XWayland are up: tells the displays.
  std::ofstream(m_runtime + "/ready.sh") << "#!/bin/sh\n"
                                            "echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/display.tmp\"\n"
                                            "mv \"$XDG_RUNTIME_DIR/display.tmp\" \"$XDG_RUNTIME_DIR/display\"\n";
  ::chmod((m_runtime + "/ready.sh").c_str(), 0755);
  // The Wayland socket name is fixed and passed with --socket, so it is known before KWin starts.
  m_waylandDisplay = "wayland-meter";
  m_kwin = Spawn({m_runtime + "/kwin_wayland", "--virtual", "--xwayland", "--no-lockscreen", "--no-global-shortcuts",
                  "--no-kactivities", "--socket", m_waylandDisplay, m_runtime + "/ready.sh"},
                 {"KWIN_COMPOSE=Q", "KWIN_XKB_DEFAULT_KEYMAP=1"},
                 m_runtime + "/kwin.log");
  std::string display;
  bool ended = false;
  // Ready needs both the display file written by ready.sh and org.kde.KWin owned on the bus; KWin
  // exiting first ends the wait early with `ended` set. ready.sh writes to a temporary name and
  // renames it, so a partly written file is never read.
  bool ready = PollUntil([&] {
    if (::waitpid(m_kwin, nullptr, WNOHANG) == m_kwin) return ended = true;
    std::ifstream file(m_runtime + "/display");
    std::getline(file, display);
    return !display.empty() && HasOwner(m_busAddress, "org.kde.KWin");
  }, 60000);
  if (ready && !ended) {
    m_display = display;
    return "";
  }
  std::string why = (ended ? "KWin ended at start: " : "KWin did not get ready: ") + Log();
  // A KWin already reaped here is cleared so Stop does not signal it; the bus daemon is left for
  // Stop.
  if (ended) m_kwin = -1;
  return why;
}

std::string KWinSession::Log() const {
  std::ifstream in(m_runtime + "/kwin.log");
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Only the last 3000 characters, to keep failure messages short; a missing log gives an empty
  // string.
  return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

std::vector<std::string> KWinSession::Environment(const std::vector<std::string>& extra) const {
  // WAYLAND_DISPLAY and DISPLAY are added only once Start has read the X display, so the bus
  // daemon and KWin, spawned before, get neither.
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + m_runtime, "XDG_RUNTIME_DIR=" + m_runtime,
                               "XDG_CONFIG_HOME=" + m_runtime + "/config", "LANG=C.UTF-8",
                               "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress, "XDG_SESSION_TYPE=wayland",
                               "XDG_CURRENT_DESKTOP=KDE"};
  if (!m_display.empty()) {
    env.push_back("WAYLAND_DISPLAY=" + m_waylandDisplay);
    env.push_back("DISPLAY=" + m_display);
  }
  // Extra entries follow the fixed ones.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t KWinSession::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const std::string& output) const {
  // The program starts in the runtime folder, which is also its HOME.
  return SpawnAs(m_uid, m_gid, m_runtime, argv, Environment(extraEnv), output);
}

int KWinSession::Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     int timeoutMs) const {
  // RunToEnd kills the program when it outlives timeoutMs.
  return RunToEnd(Spawn(argv, extraEnv), timeoutMs);
}

}  // namespace testsupport
