// What the meterd benchmarks share: starting a meterd of their own, timing calls to it, and
// reading its CPU time and memory from /proc.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/big_endian.h"
#include "protocol/wire_records.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds a process has used: on a shared machine wall time also counts other work.
inline double CpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buffer[1024] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buffer, ')');  // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (n == 0 || !p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Meterd {
  pid_t pid = -1;
  sockaddr_in rpc{};
  std::string http;  // empty: that build has no web view
};

// A meterd on loopback, started on `data`; pid -1 when it did not say where it listens.
inline Meterd Start(const char* binary, const std::string& data, bool http = true) {
  int out[2];
  (void)!::pipe(out);
  Meterd m;
  m.pid = ::fork();
  if (m.pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (http) ::execl(binary, binary, "--data", data.c_str(), "--http", "127.0.0.1:0", static_cast<char*>(nullptr));
    ::execl(binary, binary, "--data", data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[512] = {};
  FILE* in = ::fdopen(out[0], "r");
  bool ok = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  unsigned a, b, c, d, port;
  if (!ok || std::sscanf(line, "meterd: rpc %u.%u.%u.%u:%u", &a, &b, &c, &d, &port) != 5) {
    ::kill(m.pid, SIGKILL);
    ::waitpid(m.pid, nullptr, 0);
    m.pid = -1;
    return m;
  }
  m.rpc.sin_family = AF_INET;
  m.rpc.sin_addr.s_addr = htonl(a << 24 | b << 16 | c << 8 | d);
  m.rpc.sin_port = htons(static_cast<uint16_t>(port));
  if (const char* h = std::strstr(line, " http ")) m.http = std::string(h + 6, std::strcspn(h + 6, " \n"));
  return m;
}

inline std::vector<uint8_t> Call(uint16_t procedure, const std::vector<uint8_t>& args) {
  std::vector<uint8_t> m(12 + args.size(), 0);
  be::Store16(&m[8], 1);
  be::Store16(&m[10], procedure);
  std::copy(args.begin(), args.end(), m.begin() + 12);
  return m;
}

// Round trip of one call; -1 when no answer came within the agent's allowance (0.75 s).
inline double RoundTrip(int fd, const sockaddr_in& to, const std::vector<uint8_t>& message, std::vector<uint8_t>* reply = nullptr) {
  std::vector<uint8_t> buffer(2048);
  while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
  auto start = Clock::now();
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 750) <= 0) return -1;
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (reply) reply->assign(buffer.begin(), buffer.begin() + std::max<ssize_t>(n, 0));
  return Seconds(Clock::now() - start);
}

struct Latency {
  std::vector<double> trips;
  int lost = 0;
  std::string Line(const char* lostAs = "lost (>0.75 s)") const {
    std::vector<double> sorted = trips;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return "no answer at all (" + std::to_string(lost) + " lost)";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%4zu calls, median %6.2f ms, p99 %7.2f ms, max %7.2f ms, %s %d",
                  sorted.size() + lost, sorted[sorted.size() / 2] * 1e3, sorted[sorted.size() * 99 / 100] * 1e3,
                  sorted.back() * 1e3, lostAs, lost);
    return buf;
  }
};

// Keep-alives one after another, 20 ms apart, until `busy` turns false.
inline Latency KeepAlives(int fd, const sockaddr_in& to, uint16_t agent, const std::atomic<bool>& busy) {
  std::vector<uint8_t> args(2);
  be::Store16(args.data(), agent);
  auto message = Call(38, args);
  Latency l;
  while (busy) {
    double t = RoundTrip(fd, to, message);
    if (t < 0) ++l.lost;
    else l.trips.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return l;
}

template <typename F>
Latency While(int fd, const sockaddr_in& to, uint16_t agent, F work) {
  std::atomic<bool> busy{true};
  Latency l;
  std::thread probe([&] { l = KeepAlives(fd, to, agent, busy); });
  work();
  busy = false;
  probe.join();
  return l;
}

// A process's resident memory (MiB) and the bytes it has read from files and sockets.
inline double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

// A meterd that serves its web view; pid -1 when it did not start, or started without one (an
// older build), which is then ended.
inline Meterd StartWithWebView(const char* binary, const std::string& data) {
  Meterd m = Start(binary, data, true);
  if (m.pid >= 0 && m.http.empty()) {
    ::kill(m.pid, SIGKILL);
    ::waitpid(m.pid, nullptr, 0);
    m.pid = -1;
  }
  return m;
}

// A loopback socket registered with meterd as one agent, whose number goes to `agent`; -1 when
// meterd did not register it.
inline int RegisteredSocket(const sockaddr_in& to, uint16_t& agent) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  RegistrationRecord r{};
  std::strcpy(r.userName, "bench@Sales@Acme");
  std::vector<uint8_t> args(kRegistrationRecordWire), reply;
  EncodeRegistrationRecord(r, args.data(), kEncodeWrite);
  if (RoundTrip(fd, to, Call(32, args), &reply) < 0 || reply.size() < 10) {
    ::close(fd);
    return -1;
  }
  agent = be::Load16(&reply[8]);
  return fd;
}

}  // namespace bench
