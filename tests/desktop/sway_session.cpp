// The sway fixture: sway and its programs as an unprivileged user, every wait with a deadline.
#include "tests/desktop/sway_session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

// The condition is checked before the deadline, so one already true returns at once and one that
// turns true at the deadline is still seen; between checks the loop sleeps 20 ms.
bool PollUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A WNOHANG wait returns the pid only once the child has ended, and reaps it; the status goes to
// the caller's int when one is given.
bool WaitExit(pid_t pid, int timeoutMs, int* status) {
  int local = 0;
  return PollUntil([&] { return ::waitpid(pid, status ? status : &local, WNOHANG) == pid; }, timeoutMs);
}

// A pid of 0 or below is skipped, since kill would then signal a process group or every process.
void EndProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // SIGTERM gets 5 seconds; then SIGKILL and a blocking wait reap it. The pid becomes -1 so a
  // repeat call does nothing.
  if (!WaitExit(pid, 5000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

void SwaySession::Stop() { EndProcess(m_sway); }

SwaySession::~SwaySession() {
  Stop();
  if (!m_runtime.empty()) {
    std::error_code ignored;
    fs::remove_all(m_runtime, ignored);
  }
}

std::string SwaySession::Start() {
  if (::access("/usr/bin/sway", X_OK) != 0) return "sway is not installed (./run.sh installs it)";
  if (!SessionUser(m_uid, m_gid)) return "no unprivileged user (nobody) to run sway as";
  m_runtime = MakeRuntimeFolder("swaysession");
  if (m_runtime.empty()) return "no temporary folder";
  GiveToUser(m_runtime);
  // The config turns on XWayland and runs a shell line that writes $DISPLAY to a temporary file
  // and renames it, so Start never reads a half-written display.
  std::ofstream(m_runtime + "/config") << "xwayland enable\n"
                                       << "exec sh -c 'echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/display.tmp\" && "
                                          "mv \"$XDG_RUNTIME_DIR/display.tmp\" \"$XDG_RUNTIME_DIR/display\"'\n";
  ::chmod((m_runtime + "/config").c_str(), 0644);
  // Headless backend, no input devices and the pixman software renderer.
  m_sway = Spawn({"sway", "-c", m_runtime + "/config"},
                 {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                 m_runtime + "/sway.log");
  bool ended = false;
  bool ready = PollUntil([&] {
    if (::waitpid(m_sway, nullptr, WNOHANG) == m_sway) return ended = true;
    // Each poll scans the runtime folder for the IPC socket and the Wayland socket, skipping its
    // .lock file; a later match overwrites an earlier one.
    for (const auto& entry : fs::directory_iterator(m_runtime)) {
      std::string name = entry.path().filename();
      if (name.rfind("sway-ipc.", 0) == 0) m_socket = entry.path();
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) m_waylandDisplay = name;
    }
    std::ifstream display(m_runtime + "/display");
    std::getline(display, m_display);
    return !m_socket.empty() && !m_waylandDisplay.empty() && !m_display.empty();
  }, 30000);
  if (ready) return "";
  std::string why = (ended ? "sway ended at start: " : "sway did not get ready: ") + Log();
  if (ended) m_sway = -1;
  return why;
}

std::string SwaySession::Log() const {
  std::ifstream in(m_runtime + "/sway.log");
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Only the last 2000 characters of sway.log.
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

pid_t SpawnAs(uid_t uid, gid_t gid, const std::string& home, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& output, bool ownGroup) {
  // Everything the child needs is made before the fork: it only calls the system after it.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent gets the child's pid, or -1 when fork fails.
  if (pid != 0) return pid;
  if (ownGroup) ::setpgid(0, 0);
  // O_CLOEXEC closes only this descriptor at exec; the dup2 copies on 1 and 2 do not carry it, so
  // output survives exec.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  int none = ::open("/dev/null", O_RDONLY);
  if (none >= 0) ::dup2(none, 0);
  // Only root switches: supplementary groups go first, then the gid, then the uid, since after
  // setuid the process can no longer change groups. 126 marks a failed switch or chdir, 127 a
  // failed exec.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
  if (::chdir(home.c_str()) != 0) ::_exit(126);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// As root the session runs as nobody; otherwise as the current user, so SpawnAs switches nothing.
bool SessionUser(uid_t& uid, gid_t& gid) {
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return false;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  } else {
    uid = ::geteuid();
    gid = ::getegid();
  }
  return true;
}

std::string MakeRuntimeFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the XXXXXX in place, e.g. /tmp/swaysessionab12Cd, and makes the folder; empty
  // when it fails.
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

int RunToEnd(pid_t pid, int timeoutMs) {
  int status = 0;
  if (!WaitExit(pid, timeoutMs, &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // Only a normal exit gives its code; a kill by signal, like one after a timeout, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SwaySession::GiveToUser(const std::string& path) const {
  // Only root can hand the path over; otherwise it already belongs to the session's user.
  if (::geteuid() == 0) (void)!::chown(path.c_str(), m_uid, m_gid);
}

std::vector<std::string> SwaySession::Environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + m_runtime, "XDG_RUNTIME_DIR=" + m_runtime,
                               "LANG=C.UTF-8"};
  // Each display and the socket are added only once Start has found them, so sway itself starts
  // without them.
  if (!m_waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + m_waylandDisplay);
  if (!m_display.empty()) env.push_back("DISPLAY=" + m_display);
  if (!m_socket.empty()) env.push_back("SWAYSOCK=" + m_socket);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t SwaySession::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const std::string& output) const {
  return SpawnAs(m_uid, m_gid, m_runtime, argv, Environment(extraEnv), output);
}

int SwaySession::Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     int timeoutMs) const {
  return RunToEnd(Spawn(argv, extraEnv), timeoutMs);
}

}  // namespace testsupport
