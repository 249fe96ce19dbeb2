// A headless KWin of the test's own (`kwin_wayland --virtual`, XWayland on) with a private
// session bus, run as an unprivileged user (`nobody` when the tests run as root) in a private
// runtime folder, and programs started in its session as that user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A window as KWin itself shows it, read by a script of the test's own.
struct KWinWindow {
  long pid = 0;
  std::string caption;
  bool x11 = false, minimized = false, skipTaskbar = false;
};

class KWinSession {
 public:
  KWinSession() = default;
  ~KWinSession();
  KWinSession(const KWinSession&) = delete;
  KWinSession& operator=(const KWinSession&) = delete;

  // Empty once KWin runs and owns its bus name; else why it could not (the tests skip).
  std::string Start();
  void Stop();  // KWin and the bus end

  const std::string& Runtime() const { return m_runtime; }
  const std::string& BusAddress() const { return m_busAddress; }
  uid_t Uid() const { return m_uid; }

  // argv as the session's user, with the session's environment and extra NAME=value entries.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
              const std::string& output = "/dev/null") const;
  // Runs argv to its end: its exit code, or -1 when it did not end within the time (killed).
  int Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
          int timeoutMs = 15000) const;
  std::string Log() const;  // KWin's own output, for failure messages
  // Every window KWin manages; empty when KWin did not answer.
  std::vector<KWinWindow> Windows() const;
  // KWin's scripts by plugin name: whether one is loaded; load and run one (false on failure).
  bool ScriptLoaded(const std::string& plugin) const;
  bool LoadScript(const std::string& file, const std::string& plugin) const;

 private:
  std::vector<std::string> Environment(const std::vector<std::string>& extra) const;
  std::string m_runtime, m_busAddress, m_display, m_waylandDisplay;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  pid_t m_bus = -1, m_kwin = -1;
};

}  // namespace testsupport
