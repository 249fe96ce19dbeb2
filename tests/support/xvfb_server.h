// An Xvfb of the test's own: it picks a free display itself and says which. Stopped (or killed,
// to take the display away from its clients) at will. A window manager of the test's choosing
// may run on it, ended with the server.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool Start();                 // true when the display accepts clients
  void Stop(int signal = 15);   // ends the server (and its window manager) and reaps it
  // Starts `program` (openbox, i3...) on the display; true once it manages windows.
  bool StartWindowManager(const std::string& program);
  const std::string& Display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  pid_t m_manager = -1;
  std::string m_display;
};

}  // namespace testsupport
