// The calling thread works inside a network namespace (a name under /run/netns) until the object
// goes; sockets it makes, and processes it forks, stay in that namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class InsideNamespace {
 public:
  explicit InsideNamespace(const std::string& name) {
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    m_ok = m_home >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
  }
  ~InsideNamespace() {
    if (m_ok) ::setns(m_home, CLONE_NEWNET);
    if (m_home >= 0) ::close(m_home);
  }
  InsideNamespace(const InsideNamespace&) = delete;
  InsideNamespace& operator=(const InsideNamespace&) = delete;
  bool Ok() const { return m_ok; }

 private:
  int m_home = -1;
  bool m_ok = false;
};

}  // namespace testsupport
