// The capacity report on 30 days of history (100,000 seat rows, 10 programs, 2,000 users,
// refusals and waits): how long `/api/capacity` and `meterctl capacity` take, how large the
// answer is, meterd's memory while ten clients ask at once, and what an agent's keep-alive
// sees meanwhile. `bench_capacity METERD METERCTL` measures another build.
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "meterd/store/store.h"
#include "protocol/big_endian.h"
#include "protocol/wire_records.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRows = 100'000, kPrograms = 10, kUsers = 2000, kDays = 30;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void WriteMonth(const std::string& folder, int64_t now) {
  meterd::SqliteStore store(folder + "/meterd.db");
  std::mt19937_64 random(25);
  store.Begin();
  auto program = [](int64_t i) { return "PROGRAM" + std::to_string(i); };
  auto user = [](int64_t i) { return "user" + std::to_string(i) + "@Sales@Acme"; };
  for (int64_t i = 0; i < kPrograms; ++i)
    meterd::Statement(store, "INSERT INTO apps(name, seats, report_only) VALUES(?, ?, 0)").Bind(1, program(i)).Bind(2, 25).Run();
  meterd::Statement usage(store, "INSERT INTO usage(kind, app, user, registration, started, ended) VALUES('seat',?,?,1,?,?)");
  const int64_t span = kDays * 86400;
  for (int64_t i = 0; i < kRows; ++i) {
    int64_t started = now - span + static_cast<int64_t>(random() % span);
    int64_t length = 300 + static_cast<int64_t>(random() % (4 * 3600));
    usage.Bind(1, program(static_cast<int64_t>(random() % kPrograms)))
        .Bind(2, user(static_cast<int64_t>(random() % kUsers)))
        .Bind(3, started)
        .Bind(4, std::min(started + length, now))
        .Run();
  }
  meterd::Statement event(store, "INSERT INTO events(time, kind, app, user, detail) VALUES(?, ?, ?, ?, ?)");
  for (auto [kind, detail, count] : {std::tuple{"deny", "all copies in use", 20000}, {"wait", "", 5000}, {"available", "", 4000}})
    for (int i = 0; i < count; ++i)
      event.Bind(1, now - static_cast<int64_t>(random() % span))
          .Bind(2, std::string(kind))
          .Bind(3, program(static_cast<int64_t>(random() % kPrograms)))
          .Bind(4, user(static_cast<int64_t>(random() % kUsers)))
          .Bind(5, std::string(detail))
          .Run();
  store.Commit();
}

struct Meterd {
  pid_t pid = -1;
  sockaddr_in rpc{};
  std::string http;
};

Meterd Start(const char* binary, const std::string& data) {
  int out[2];
  (void)!::pipe(out);
  Meterd m;
  m.pid = ::fork();
  if (m.pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(binary, binary, "--data", data.c_str(), "--http", "127.0.0.1:0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[512] = {};
  FILE* in = ::fdopen(out[0], "r");
  bool ok = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  unsigned a, b, c, d, port;
  const char* h = std::strstr(line, " http ");
  if (!ok || !h || std::sscanf(line, "meterd: rpc %u.%u.%u.%u:%u", &a, &b, &c, &d, &port) != 5) {
    ::kill(m.pid, SIGKILL);
    ::waitpid(m.pid, nullptr, 0);
    m.pid = -1;
    return m;
  }
  m.rpc.sin_family = AF_INET;
  m.rpc.sin_addr.s_addr = htonl(a << 24 | b << 16 | c << 8 | d);
  m.rpc.sin_port = htons(static_cast<uint16_t>(port));
  m.http = std::string(h + 6, std::strcspn(h + 6, " \n"));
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

// Keep-alives 20 ms apart while `work` runs (at least `least`).
template <typename F>
Latency While(int fd, const sockaddr_in& to, uint16_t agent, F work) {
  std::vector<uint8_t> args(2);
  be::Store16(args.data(), agent);
  auto message = Call(38, args);
  std::atomic<bool> busy{true};
  Latency l;
  std::thread probe([&] {
    while (busy) {
      double t = RoundTrip(fd, to, message);
      if (t < 0) ++l.lost;
      else l.trips.push_back(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  work();
  busy = false;
  probe.join();
  return l;
}

// CPU seconds a process has used: on a shared machine wall time also counts other work.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');  // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (close == std::string::npos ||
      std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

std::unique_ptr<httplib::Client> Web(const std::string& address) {
  size_t colon = address.rfind(':');
  auto c = std::make_unique<httplib::Client>(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  c->set_read_timeout(120, 0);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const char* meterdBinary = argc > 2 ? argv[1] : METERD;
  const char* meterctl = argc > 2 ? argv[2] : METERCTL;
  std::string folder = std::filesystem::temp_directory_path() / ("bench-capacity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/data");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto written = Clock::now();
  WriteMonth(folder + "/data", now);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average %.1f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("history: %lld seat rows, %lld programs, %lld users over %lld days, 29,000 events; written in %.1f s\n",
              static_cast<long long>(kRows), static_cast<long long>(kPrograms), static_cast<long long>(kUsers),
              static_cast<long long>(kDays), Seconds(Clock::now() - written));

  Meterd m = Start(meterdBinary, folder + "/data");
  if (m.pid < 0) {
    std::printf("meterd did not start with a web view\n");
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

  Latency idle = While(fd, m.rpc, agent, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  std::printf("keep-alive, idle                                   : %s\n", idle.Line().c_str());

  auto web = Web(m.http);
  for (const char* days : {"30", "365"}) {
    std::vector<double> times;
    size_t bytes = 0;
    double cpu = CpuSeconds(m.pid);
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      auto res = web->Get(std::string("/api/capacity?days=") + days);
      times.push_back(Seconds(Clock::now() - start));
      if (!res || res->status != 200) {
        std::printf("/api/capacity?days=%s failed\n", days);
        return 1;
      }
      bytes = res->body.size();
    }
    cpu = (CpuSeconds(m.pid) - cpu) / 5;
    std::sort(times.begin(), times.end());
    std::printf("/api/capacity, %3s days (5 runs)                   : median %.0f ms, max %.0f ms, meterd's CPU %.0f ms each, "
                "%.1f KB\n",
                days, times[2] * 1e3, times.back() * 1e3, cpu * 1e3, static_cast<double>(bytes) / 1024);
  }
  std::string command = std::string(meterctl) + " --socket " + folder + "/data/meterd.sock capacity >/dev/null";
  auto started = Clock::now();
  for (int i = 0; i < 3; ++i) (void)!std::system(command.c_str());
  std::printf("meterctl capacity, 30 days (3 runs)                : %.0f ms each\n", Seconds(Clock::now() - started) / 3 * 1e3);

  double before = ResidentMiB(m.pid), peak = before, took = 0;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, ResidentMiB(m.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int failed = 0;
  Latency during = While(fd, m.rpc, agent, [&] {
    auto start = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> bad{0};
    for (int i = 0; i < 10; ++i)
      clients.emplace_back([&] {
        auto res = Web(m.http)->Get("/api/capacity?days=30");
        if (!res || res->status != 200) ++bad;
      });
    for (auto& c : clients) c.join();
    took = Seconds(Clock::now() - start);
    failed = bad;
  });
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("ten concurrent 30-day /api/capacity                : all answered in %.2f s (%d failed); RSS %.1f MiB before, "
              "%.1f MiB peak, %.1f MiB after\n",
              took, failed, before, peak, ResidentMiB(m.pid));
  std::printf("keep-alive, meanwhile                              : %s\n", during.Line().c_str());

  ::kill(m.pid, SIGTERM);
  ::waitpid(m.pid, nullptr, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
