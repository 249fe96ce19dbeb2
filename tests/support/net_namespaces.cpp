// Network namespaces through `ip`, and sockets and programs placed inside them with setns.
#include "tests/support/net_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {
namespace {

int g_sets = 0;  // several sets in one process get distinct names

int OpenNamespace(const std::string& name) {
  return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// The process named in a namespace of ours, or 0 when the name is not one of ours.
pid_t OwnerOf(const std::string& name) {
  if (name.rfind("mt", 0) != 0) return 0;
  auto x = name.find('x', 2);
  if (x == std::string::npos || x == 2 || name.find_first_not_of("0123456789", 2) != x) return 0;
  return static_cast<pid_t>(std::stol(name.substr(2, x - 2)));
}

}  // namespace

NetNamespaces::NetNamespaces() {
  m_prefix = "mt" + std::to_string(::getpid()) + "x" + std::to_string(g_sets++);
  m_switch = m_prefix + "sw";
  if (::geteuid() != 0) {
    m_error = "network namespaces need root (ip netns add); this test runs as uid " + std::to_string(::geteuid());
    return;
  }
  // Namespaces a killed test run left behind are removed: their process is gone.
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    pid_t owner = OwnerOf(name);
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) Ip({"netns", "del", name});
  }
  if (!Ip({"netns", "add", m_switch})) {
    m_error = "cannot make a network namespace here (ip netns add failed: " + m_error + ")";
    return;
  }
  m_namespaces.push_back(m_switch);
  if (!Ip({"-n", m_switch, "link", "add", "br0", "type", "bridge"}) ||
      !Ip({"-n", m_switch, "link", "set", "br0", "up"}))
    m_error = "cannot make a bridge in a namespace: " + m_error;
}

NetNamespaces::~NetNamespaces() {
  // Deleting a namespace takes its interfaces with it: veth pairs and the bridge.
  for (auto it = m_namespaces.rbegin(); it != m_namespaces.rend(); ++it) Ip({"netns", "del", *it});
}

bool NetNamespaces::Ip(const std::vector<std::string>& args) {
  char pattern[] = "/tmp/ipoutXXXXXX";
  int out = ::mkstemp(pattern);
  std::vector<std::string> all{"ip"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  ::close(out);
  bool ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    std::ifstream in(pattern);
    std::string said(std::istreambuf_iterator<char>(in), {});
    while (!said.empty() && said.back() == '\n') said.pop_back();
    std::string command;
    for (auto& a : all) command += (command.empty() ? "" : " ") + a;
    m_error = command + ": " + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "ip not found" : said);
  }
  ::unlink(pattern);
  return ok;
}

bool NetNamespaces::AddHost(const std::string& host, const std::string& address) {
  if (!Ok() || m_hosts.count(host)) return false;
  std::string ns = m_prefix + "h" + std::to_string(m_hosts.size());
  std::string port = "p" + std::to_string(m_hosts.size());  // the bridge's end, inside the switch
  if (!Ip({"netns", "add", ns})) return false;
  m_namespaces.push_back(ns);
  m_hosts[host] = ns;
  return Ip({"-n", m_switch, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
         Ip({"-n", m_switch, "link", "set", port, "master", "br0", "up"}) &&
         Ip({"-n", ns, "addr", "add", address + "/24", "dev", "eth0"}) &&
         Ip({"-n", ns, "link", "set", "eth0", "up"}) && Ip({"-n", ns, "link", "set", "lo", "up"});
}

bool NetNamespaces::IpOn(const std::string& host, std::vector<std::string> args) {
  std::string ns = Namespace(host);
  if (ns.empty()) return false;
  args.insert(args.begin(), {"-n", ns});
  return Ip(args);
}

std::string NetNamespaces::Namespace(const std::string& host) const {
  auto it = m_hosts.find(host);
  return it == m_hosts.end() ? "" : it->second;
}

int NetNamespaces::Socket(const std::string& host, int type) const {
  int ns = OpenNamespace(Namespace(host));
  if (ns < 0) return -1;
  int fd = -1;
  // A thread of its own enters the namespace, so the test's threads stay where they are; the
  // socket keeps the namespace it was made in.
  std::thread([&] {
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  }).join();
  ::close(ns);
  return fd;
}

pid_t NetNamespaces::Spawn(const std::string& host, const std::vector<std::string>& args) const {
  int ns = OpenNamespace(Namespace(host));
  if (ns < 0 || args.empty()) return -1;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ns);
  return pid;
}

}  // namespace testsupport
