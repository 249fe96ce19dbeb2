// A headless GNOME Shell of the test's own, with our window extension enabled: its private
// session and system buses, settings in a keyfile under a private runtime folder, run as an
// unprivileged user (as root the tests use `nobody`), and programs started in its session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ShellWindow {
  uint64_t id;
  uint32_t pid;
  std::string title;
  bool x11, visible;
};

class GnomeSession {
 public:
  GnomeSession() = default;
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  // Empty once the shell runs and the extension answers; else why not (the tests skip with it).
  // Without it the extension is installed but the default list names another extension only:
  // then the shell only has to be on the bus. The user's own settings are a keyfile under
  // Runtime() + "/config/glib-2.0/settings/keyfile".
  std::string Start(bool enableExtension = true);
  void Stop();       // the shell ends (its programs lose their compositor); the buses stay
  void StopBuses();  // the session and system buses end

  const std::string& Runtime() const { return m_runtime; }
  const std::string& Display() const { return m_display; }
  std::string SessionBus() const { return "unix:path=" + m_runtime + "/session-bus"; }
  uid_t Uid() const { return m_uid; }

  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
              const std::string& output = "/dev/null") const;
  // Runs argv to its end: its exit code, or -1 when it did not end within the time (killed).
  int Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
          int timeoutMs = 15000) const;
  void GiveToUser(const std::string& path) const;
  std::string Log() const;  // the shell's own output, for failure messages

  // The windows as the extension lists them; false when it does not answer.
  bool Windows(std::vector<ShellWindow>& windows) const;
  // A signal as any other client of the session bus could send it: WindowOpened (id, pid) or
  // WindowClosed (id).
  bool EmitAsOtherClient(const char* path, const char* interface, const char* member, uint64_t id,
                         uint32_t pid = 0) const;

 private:
  std::vector<std::string> Environment(const std::vector<std::string>& extra) const;
  bool FindXwayland();
  std::string m_runtime, m_display, m_xauthority, m_waylandDisplay;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  pid_t m_shell = -1, m_sessionBus = -1, m_systemBus = -1;
};

}  // namespace testsupport
