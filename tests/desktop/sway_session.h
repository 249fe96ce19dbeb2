// A headless sway of the test's own with XWayland, run as an unprivileged user (sway refuses
// root: as root the tests use `nobody`) in a private runtime folder, and programs started in
// its session as that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

bool PollUntil(const std::function<bool()>& done, int timeoutMs);
// True when the process ended within the time (its status in *status); it is not killed.
bool WaitExit(pid_t pid, int timeoutMs, int* status = nullptr);
// argv as the user uid/gid (when run as root) in the folder `home`, with exactly `env`; standard
// output and error go to `output`. `ownGroup`: the child leads a process group of its own.
pid_t SpawnAs(uid_t uid, gid_t gid, const std::string& home, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& output, bool ownGroup = false);
// Waits for a started process: its exit code, or -1 when it did not end within the time (killed).
int RunToEnd(pid_t pid, int timeoutMs);
// Ends a started process: politely, then for good after 5 s; `pid` becomes -1 (nothing when <= 0).
void EndProcess(pid_t& pid);
// The user a session runs as: `nobody` when the tests run as root (the desktops refuse root),
// else the tests' own. False when there is no such user.
bool SessionUser(uid_t& uid, gid_t& gid);
// A new folder /tmp/<prefix>XXXXXX for a session's runtime files; empty when none was made.
std::string MakeRuntimeFolder(const std::string& prefix);

class SwaySession {
 public:
  SwaySession() = default;
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // Empty once sway runs; else why it could not (the tests skip with the reason).
  std::string Start();
  void Stop();  // sway ends (its programs lose their compositor)

  const std::string& Runtime() const { return m_runtime; }
  const std::string& Socket() const { return m_socket; }
  const std::string& Display() const { return m_display; }
  const std::string& WaylandDisplay() const { return m_waylandDisplay; }  // a name in Runtime()
  uid_t Uid() const { return m_uid; }

  // argv as the session's user, with the session's environment and extra NAME=value entries;
  // standard output and error go to `output`.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
              const std::string& output = "/dev/null") const;
  // Runs argv to its end: its exit code, or -1 when it did not end within the time (killed).
  int Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
          int timeoutMs = 15000) const;
  // A path the session's user may use (the tests create files as root).
  void GiveToUser(const std::string& path) const;
  std::string Log() const;  // sway's own output, for failure messages

 private:
  std::vector<std::string> Environment(const std::vector<std::string>& extra) const;
  std::string m_runtime, m_socket, m_display, m_waylandDisplay;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  pid_t m_sway = -1;
};

}  // namespace testsupport
