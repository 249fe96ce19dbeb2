// Hosts for a test in network namespaces of its own: one bridge in a namespace of its own, each
// host a namespace joined to it by a veth pair, its address known only inside that namespace.
// Everything is removed when the object goes. Needs root (ip netns); Ok() tells whether it works.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class NetNamespaces {
 public:
  NetNamespaces();
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // False when namespaces cannot be made here; Error() says why (tests skip with it).
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }

  // A host on the bridge with `address` (IPv4, such as "10.77.0.2"; /24) and loopback up.
  bool AddHost(const std::string& host, const std::string& address);
  // The namespace's name, for `ip netns exec NAME ...`.
  std::string Namespace(const std::string& host) const;
  // A socket (SOCK_DGRAM, SOCK_STREAM) made inside the host's namespace; -1 on failure.
  int Socket(const std::string& host, int type) const;
  // Starts a program inside the host's namespace (argv[0] a path); its pid, or -1.
  pid_t Spawn(const std::string& host, const std::vector<std::string>& argv) const;
  // Runs `ip -n NAMESPACE args...` on the host (its routes and neighbours: network faults).
  bool IpOn(const std::string& host, std::vector<std::string> args);

 private:
  bool Ip(const std::vector<std::string>& args);
  std::string m_prefix, m_switch, m_error;
  std::vector<std::string> m_namespaces;  // in the order made, the switch first
  std::map<std::string, std::string> m_hosts;
};

}  // namespace testsupport
