// meterd under load on loopback: request+return pairs per second from many simulated agents,
// beside the raw UDP round trip measured in the same run with the same concurrency; then the
// memory and CPU of meterd keeping 10,000 registered agents alive.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/big_endian.h"
#include "service/wire_records.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  sockaddr_in address{};
};

int UdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

std::vector<uint8_t> CallMessage(uint16_t procedure, const std::vector<uint8_t>& args) {
  std::vector<uint8_t> m(12 + args.size(), 0);
  be::Store16(&m[8], 1);
  be::Store16(&m[10], procedure);
  std::copy(args.begin(), args.end(), m.begin() + 12);
  return m;
}

std::vector<uint8_t> Exchange(int fd, const sockaddr_in& to, const std::vector<uint8_t>& message) {
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> reply(2048);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return {};
  ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

struct Agent {
  int fd;
  uint32_t registration;
  uint16_t agent;
  std::vector<uint8_t> request, release;
  int step = 0;  // 0: request in flight, 1: return in flight
};

bool Register(int fd, const sockaddr_in& service, const std::string& user, Agent& out) {
  RegistrationRecord r{};
  std::strncpy(r.userName, user.c_str(), 63);
  std::vector<uint8_t> args(kRegistrationRecordWire);
  MarshalStatus() = 0;
  EncodeRegistrationRecord(r, args.data(), kEncodeWrite);
  auto reply = Exchange(fd, service, CallMessage(32, args));
  if (reply.size() < 4 + kRegistrationRecordWire || reply[1] != 2) return false;
  out.fd = fd;
  out.registration = be::Load32(&reply[4]);
  out.agent = be::Load16(&reply[8]);
  AppRecord record{};
  std::strncpy(record.userName, user.c_str(), 63);
  std::strcpy(record.application, "Z:\\USR\\BIN\\BENCHAPP");
  record.applicationNumber = kAnyApplication;
  record.registrationNumber = out.registration;
  record.agentNumber = out.agent;
  std::vector<uint8_t> app(kAppRecordWire);
  EncodeAppRecord(record, app.data(), kEncodeWrite);
  out.request = CallMessage(4, app);
  std::strcpy(record.application, "BENCHAPP");
  EncodeAppRecord(record, app.data(), kEncodeWrite);
  out.release = CallMessage(5, app);
  return true;
}

// Every agent keeps one call in flight; a pair is a granted request and its return.
double PairsPerSecond(std::vector<Agent>& agents, const sockaddr_in& service, double seconds, long& refused) {
  std::vector<pollfd> fds;
  for (auto& a : agents) {
    fds.push_back({a.fd, POLLIN, 0});
    ::sendto(a.fd, a.request.data(), a.request.size(), 0, reinterpret_cast<const sockaddr*>(&service), sizeof service);
  }
  long pairs = 0;
  std::vector<uint8_t> reply(2048);
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Agent& a = agents[i];
      ssize_t n = ::recv(a.fd, reply.data(), reply.size(), 0);
      if (n < 4 + static_cast<ssize_t>(kAppRecordWire)) continue;
      if (a.step == 0 && be::Load16(&reply[4 + 854]) != 0) {
        ++refused;
      } else if (a.step == 0) {
        a.step = 1;
        ::sendto(a.fd, a.release.data(), a.release.size(), 0, reinterpret_cast<const sockaddr*>(&service), sizeof service);
        continue;
      } else {
        ++pairs;
        a.step = 0;
      }
      ::sendto(a.fd, a.request.data(), a.request.size(), 0, reinterpret_cast<const sockaddr*>(&service), sizeof service);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the calls still in flight land before the next phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& a : agents) {
    while (::recv(a.fd, reply.data(), reply.size(), MSG_DONTWAIT) > 0) {
    }
    a.step = 0;
  }
  return pairs / elapsed;
}

// The same traffic against a plain echo: the floor set by loopback UDP on this machine.
double RawRoundTripsPerSecond(int clients, double seconds) {
  int server = UdpSocket();
  sockaddr_in serverAddress{};
  socklen_t length = sizeof serverAddress;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> buffer(2048);
    pollfd p{server, POLLIN, 0};
    while (!stop) {
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(server, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &fromLength)) > 0)
        ::sendto(server, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  });
  std::vector<pollfd> fds;
  std::vector<uint8_t> message(868, 1), reply(2048);
  for (int i = 0; i < clients; ++i) {
    int fd = UdpSocket();
    fds.push_back({fd, POLLIN, 0});
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress);
  }
  long trips = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      if (::recv(p.fd, reply.data(), reply.size(), 0) <= 0) continue;
      ++trips;
      ::sendto(p.fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&serverAddress),
               sizeof serverAddress);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  echo.join();
  for (auto& p : fds) ::close(p.fd);
  ::close(server);
  return trips / elapsed;
}

struct Process {
  pid_t pid;
  sockaddr_in rpc;
};

Process StartMeterd(const std::string& data) {
  int out[2];
  (void)!::pipe(out);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(METERD, METERD, "--data", data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* in = ::fdopen(out[0], "r");
  char line[512] = {};
  (void)!std::fgets(line, sizeof line, in);
  std::fclose(in);
  unsigned a, b, c, d, port;
  Process p{pid, {}};
  if (std::sscanf(line, "meterd: rpc %u.%u.%u.%u:%u", &a, &b, &c, &d, &port) == 5) {
    p.rpc.sin_family = AF_INET;
    p.rpc.sin_addr.s_addr = htonl(a << 24 | b << 16 | c << 8 | d);
    p.rpc.sin_port = htons(static_cast<uint16_t>(port));
  }
  return p;
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long utime, stime;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int kAgents = 64;
  const int kKeepAliveAgents = 10000;
  std::string data = std::filesystem::temp_directory_path() / ("bench-meterd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  Process meterd = StartMeterd(data);
  if (meterd.rpc.sin_port == 0) {
    std::fprintf(stderr, "bench: meterd did not start\n");
    return 1;
  }
  std::string ctl = std::string(METERD).substr(0, std::string(METERD).rfind('/')) + "/meterctl --socket " + data +
                    "/meterd.sock apps add benchapp --seats " + std::to_string(kAgents) + " >/dev/null";
  if (std::system(ctl.c_str()) != 0) std::fprintf(stderr, "bench: meterctl failed\n");

  std::vector<Agent> agents(kAgents);
  for (int i = 0; i < kAgents; ++i)
    if (!Register(UdpSocket(), meterd.rpc, "user" + std::to_string(i) + "@Bench@Acme", agents[i])) {
      std::fprintf(stderr, "bench: registration failed\n");
      return 1;
    }
  long refused = 0;
  double pairs = PairsPerSecond(agents, meterd.rpc, seconds, refused);
  double raw = RawRoundTripsPerSecond(kAgents, seconds);
  std::printf("meterd request+return pairs/s (%d agents, every grant committed to WAL before its reply): %.0f\n",
              kAgents, pairs);
  std::printf("raw UDP round trips/s, same machine and concurrency (2 per pair):                       %.0f\n", raw);
  std::printf("pairs as a share of the raw limit (raw/2):                                               %.0f%%\n",
              100.0 * pairs / (raw / 2));
  std::printf("target 20000 pairs/s: %s\n", pairs >= 20000 ? "met" : "NOT met");
  if (refused) std::printf("refused requests: %ld\n", refused);

  // 10,000 agents: a few sockets carry many registrations each, as many workstations would.
  long rssBefore = StatusField(meterd.pid, "VmRSS");
  std::vector<int> sockets;
  for (int i = 0; i < 50; ++i) sockets.push_back(UdpSocket());
  std::vector<Agent> many(kKeepAliveAgents);
  auto registerStart = Clock::now();
  for (int i = 0; i < kKeepAliveAgents; ++i)
    Register(sockets[i % sockets.size()], meterd.rpc, "ka" + std::to_string(i) + "@Bench@Acme", many[i]);
  double registerSeconds = std::chrono::duration<double>(Clock::now() - registerStart).count();
  long rssAfter = StatusField(meterd.pid, "VmRSS");
  double cpuBefore = CpuSeconds(meterd.pid);
  auto keepStart = Clock::now();
  for (auto& a : many) {
    std::vector<uint8_t> args(2);
    be::Store16(args.data(), a.agent);
    Exchange(a.fd, meterd.rpc, CallMessage(38, args));
  }
  double keepSeconds = std::chrono::duration<double>(Clock::now() - keepStart).count();
  double cpu = CpuSeconds(meterd.pid) - cpuBefore;
  std::printf("10000 agents: registered in %.2f s; meterd resident memory %ld kB -> %ld kB (%.1f kB per agent)\n",
              registerSeconds, rssBefore, rssAfter, static_cast<double>(rssAfter - rssBefore) / kKeepAliveAgents);
  std::printf("10000 keep-alives: %.2f s wall, %.3f s of meterd CPU -> %.3f%% of a core at one round per 150 s\n",
              keepSeconds, cpu, 100.0 * cpu / 150.0);

  ::kill(meterd.pid, SIGTERM);
  ::waitpid(meterd.pid, nullptr, 0);
  std::filesystem::remove_all(data);
  return 0;
}
