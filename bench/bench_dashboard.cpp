// A year of history (1,000,000 usage rows): how long the Usage page and `meterctl report`
// take, and what an agent's keep-alive sees meanwhile: idle, while a year's report runs, and
// while an admin client sends one byte every 1.5 s. `bench_dashboard METERD METERCTL` measures
// another build (one without --http skips the web rows).
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "meterd/store.h"
#include "service/big_endian.h"
#include "service/wire_records.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRows = 1'000'000;
constexpr int64_t kYear = 365 * 86400;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds a process has used: on a shared machine wall time also counts other work.
double CpuSeconds(pid_t pid) {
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

void WriteYear(const std::string& folder, int64_t now) {
  meterd::SqliteStore store(folder + "/meterd.db");
  std::mt19937_64 random(14);
  store.Begin();
  const char* programs[] = {"XCLOCK", "EDIT", "CALC", "PAINT", "WRITE"};
  for (int i = 0; i < 5; ++i)
    meterd::Statement(store, "INSERT INTO apps(name, seats, report_only) VALUES(?, ?, ?)")
        .Bind(1, std::string(programs[i])).Bind(2, int64_t{40}).Bind(3, int64_t{i == 4}).Run();
  meterd::Statement usage(store,
                          "INSERT INTO usage(kind, app, user, registration, started, ended) VALUES(?,?,?,?,?,?)");
  for (int64_t i = 0; i < kRows; ++i) {
    bool run = random() % 5 == 0;
    int64_t started = now - kYear + static_cast<int64_t>(random() % kYear);
    int64_t length = 300 + static_cast<int64_t>(random() % (8 * 3600));
    usage.Bind(1, std::string(run ? "run" : "seat"))
        .Bind(2, std::string(run ? "C:\\TOOLS\\NOTEPAD.EXE" : programs[random() % 4]))
        .Bind(3, "user" + std::to_string(random() % 500) + "@Sales@Acme")
        .Bind(4, int64_t{1})
        .Bind(5, started)
        .Bind(6, std::min(started + length, now))
        .Run();
  }
  meterd::Statement deny(store, "INSERT INTO events(time, kind, app, user) VALUES(?, 'deny', ?, ?)");
  for (int64_t i = 0; i < 20000; ++i)
    deny.Bind(1, now - static_cast<int64_t>(random() % kYear)).Bind(2, std::string(programs[random() % 4]))
        .Bind(3, "user" + std::to_string(random() % 500) + "@Sales@Acme").Run();
  store.Commit();
}

struct Meterd {
  pid_t pid = -1;
  sockaddr_in rpc{};
  std::string http;  // empty: that build has no web view
};

Meterd Start(const char* binary, const std::string& data, bool http) {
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

std::vector<uint8_t> Call(uint16_t procedure, const std::vector<uint8_t>& args) {
  std::vector<uint8_t> m(12 + args.size(), 0);
  be::Store16(&m[8], 1);
  be::Store16(&m[10], procedure);
  std::copy(args.begin(), args.end(), m.begin() + 12);
  return m;
}

// Round trip of one call; -1 when no answer came within the agent's allowance (0.75 s).
double RoundTrip(int fd, const sockaddr_in& to, const std::vector<uint8_t>& message, std::vector<uint8_t>* reply = nullptr) {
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
  std::string Line() const {
    std::vector<double> sorted = trips;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return "no answer at all (" + std::to_string(lost) + " lost)";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%4zu calls, median %6.2f ms, p99 %7.2f ms, max %7.2f ms, lost (>0.75 s) %d",
                  sorted.size() + lost, sorted[sorted.size() / 2] * 1e3, sorted[sorted.size() * 99 / 100] * 1e3,
                  sorted.back() * 1e3, lost);
    return buf;
  }
};

// Keep-alives one after another, 20 ms apart, until `busy` turns false.
Latency KeepAlives(int fd, const sockaddr_in& to, uint16_t agent, const std::atomic<bool>& busy) {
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

}  // namespace

int main(int argc, char** argv) {
  const char* meterdBinary = argc > 2 ? argv[1] : METERD;
  const char* meterctl = argc > 2 ? argv[2] : METERCTL;
  std::string folder = std::filesystem::temp_directory_path() / ("bench-dashboard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/data");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto written = Clock::now();
  WriteYear(folder + "/data", now);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average %.1f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("history: %lld usage rows over a year written in %.1f s\n", static_cast<long long>(kRows),
              Seconds(Clock::now() - written));

  Meterd m = Start(meterdBinary, folder + "/data", true);
  if (m.pid < 0) m = Start(meterdBinary, folder + "/data", false);
  if (m.pid < 0) {
    std::printf("meterd did not start\n");
    return 1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  RegistrationRecord r{};
  std::strcpy(r.userName, "bench@Sales@Acme");
  std::vector<uint8_t> args(kRegistrationRecordWire), reply;
  EncodeRegistrationRecord(r, args.data(), kEncodeWrite);
  if (RoundTrip(fd, m.rpc, Call(32, args), &reply) < 0 || reply.size() < 10) {
    std::printf("no registration\n");
    return 1;
  }
  uint16_t agent = be::Load16(&reply[8]);

  std::atomic<bool> idle{true};
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idle = false;
  });
  Latency quiet = KeepAlives(fd, m.rpc, agent, idle);
  stop.join();
  std::printf("keep-alive, idle                                  : %s\n", quiet.Line().c_str());

  double reportTime = 0;
  std::string socket = folder + "/data/meterd.sock";
  Latency duringReport = While(fd, m.rpc, agent, [&] {
    std::string command = std::string(meterctl) + " --socket " + socket + " report --hours 8760 >/dev/null";
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) (void)!std::system(command.c_str());
    reportTime = Seconds(Clock::now() - start) / 3;
  });
  std::printf("meterctl report over a year                       : %.2f s each (3 runs)\n", reportTime);
  std::printf("keep-alive, while meterctl report runs (3 times)  : %s\n", duringReport.Line().c_str());

  Latency duringSlow = While(fd, m.rpc, agent, [&] {
    int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, socket.c_str());
    (void)!::connect(slow, reinterpret_cast<sockaddr*>(&un), sizeof un);
    const char request[] = "{\"cmd\":\"apps\"}\n";
    for (int i = 0; i < 6; ++i) {
      ::send(slow, request + i, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ::close(slow);
  });
  std::printf("keep-alive, while an admin client sends 1 B/1.5 s : %s\n", duringSlow.Line().c_str());

  if (!m.http.empty()) {
    size_t colon = m.http.rfind(':');
    httplib::Client web(m.http.substr(0, colon), std::stoi(m.http.substr(colon + 1)));
    web.set_read_timeout(60, 0);
    for (auto [label, days] : {std::pair{"a year", 365}, {"30 days", 30}, {"a week", 7}}) {
      std::string path = "/api/usage?from=" + std::to_string(now - days * 86400) + "&to=" + std::to_string(now);
      std::vector<double> times, cpu;
      size_t bytes = 0;
      for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        double cpuStart = CpuSeconds(m.pid);
        auto res = web.Get(path);
        times.push_back(Seconds(Clock::now() - start));
        cpu.push_back(CpuSeconds(m.pid) - cpuStart);
        bytes = res ? res->body.size() : 0;
      }
      std::sort(times.begin(), times.end());
      std::sort(cpu.begin(), cpu.end());
      std::printf("Usage page data (/api/usage), %-8s            : %.2f s median of 3, meterd CPU %.2f s (%zu bytes)\n",
                  label, times[1], cpu[1], bytes);
    }
    Latency duringUsage = While(fd, m.rpc, agent, [&] {
      for (int i = 0; i < 3; ++i) web.Get("/api/usage?from=" + std::to_string(now - kYear) + "&to=" + std::to_string(now));
    });
    std::printf("keep-alive, while the Usage page loads a year (3x): %s\n", duringUsage.Line().c_str());
  } else {
    std::printf("(this meterd has no web view)\n");
  }
  ::kill(m.pid, SIGTERM);
  ::waitpid(m.pid, nullptr, 0);
  if (std::getenv("BENCH_KEEP")) std::printf("kept %s\n", folder.c_str());
  else std::filesystem::remove_all(folder);
  return 0;
}
