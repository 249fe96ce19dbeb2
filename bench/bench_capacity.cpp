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

#include "bench/bench_common.h"
#include "meterd/store/store.h"
#include "protocol/big_endian.h"
#include "protocol/wire_records.h"

namespace {

using namespace bench;
// These sizes set the made-up history, and the printed summary repeats them; the events below add
// up to 20,000 + 5,000 + 4,000 = 29,000.
constexpr int64_t kRows = 100'000, kPrograms = 10, kUsers = 2000, kDays = 30;


// Fills the store in one transaction from a fixed seed, so every run measures the same history.
// Each program gets 25 seats, and each seat row starts somewhere in the last 30 days and lasts 300
// s plus up to four hours, with its end clipped to now.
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
  // The refusals, waits and availability events are spread over the same 30 days, with random
  // programs and users.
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

// The address is host:port, split at the last colon. The long read timeout lets a slow report
// finish instead of counting as a failure.
std::unique_ptr<httplib::Client> Web(const std::string& address) {
  size_t colon = address.rfind(':');
  auto c = std::make_unique<httplib::Client>(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  c->set_read_timeout(120, 0);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // The binaries come from the command line only when both are given; otherwise the built-in paths
  // are measured.
  const char* meterdBinary = argc > 2 ? argv[1] : METERD;
  const char* meterctl = argc > 2 ? argv[2] : METERCTL;
  // Each run uses a folder named after its process id, and the folder is removed at the end.
  std::string folder = std::filesystem::temp_directory_path() / ("bench-capacity-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/data");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto written = Clock::now();
  WriteMonth(folder + "/data", now);
  double load[1] = {0};
  // The load average and core count show how busy the machine was, since the wall times below
  // depend on that.
  if (::getloadavg(load, 1) == 1) std::printf("load average %.1f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("history: %lld seat rows, %lld programs, %lld users over %lld days, 29,000 events; written in %.1f s\n",
              static_cast<long long>(kRows), static_cast<long long>(kPrograms), static_cast<long long>(kUsers),
              static_cast<long long>(kDays), Seconds(Clock::now() - written));

  // Without a web view the run stops, because the report is served over HTTP.
  Meterd m = StartWithWebView(meterdBinary, folder + "/data");
  if (m.pid < 0) {
    std::printf("meterd did not start with a web view\n");
    return 1;
  }
  uint16_t agent = 0;
  // This registered socket carries the keep-alives that show how an agent fares.
  int fd = RegisteredSocket(m.rpc, agent);
  if (fd < 0) {
    std::printf("no registration\n");
    return 1;
  }

  // As a baseline, keep-alives run for three seconds with nothing else going on.
  Latency idle = While(fd, m.rpc, agent, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  std::printf("keep-alive, idle                                   : %s\n", idle.Line().c_str());

  auto web = Web(m.http);
  for (const char* days : {"30", "365"}) {
    std::vector<double> times;
    size_t bytes = 0;
    double cpu = CpuSeconds(m.pid);
    // Each span gets five timed requests. After sorting, times[2] is their median, and the CPU
    // figure is meterd's time per request.
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      auto res = web->Get(std::string("/api/capacity?days=") + days);
      times.push_back(Seconds(Clock::now() - start));
      if (!res || res->status != 200) {
        std::printf("/api/capacity?days=%s failed\n", days);
        return 1;
      }
      // The reported answer size is that of the last request.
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
  // The command's exit status is ignored; the three runs are timed together and averaged.
  for (int i = 0; i < 3; ++i) (void)!std::system(command.c_str());
  std::printf("meterctl capacity, 30 days (3 runs)                : %.0f ms each\n", Seconds(Clock::now() - started) / 3 * 1e3);

  double before = ResidentMiB(m.pid), peak = before, took = 0;
  std::atomic<bool> sampling{true};
  // Samples meterd's resident memory every 5 ms, so the peak during the concurrent requests is
  // caught.
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, ResidentMiB(m.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int failed = 0;
  // Ten clients, each with its own connection, ask at once while keep-alives are timed alongside
  // them; took is the wall time until all have finished.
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
  // A short pause comes before the after reading of resident memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("ten concurrent 30-day /api/capacity                : all answered in %.2f s (%d failed); RSS %.1f MiB before, "
              "%.1f MiB peak, %.1f MiB after\n",
              took, failed, before, peak, ResidentMiB(m.pid));
  std::printf("keep-alive, meanwhile                              : %s\n", during.Line().c_str());

  ::kill(m.pid, SIGTERM);
  ::waitpid(m.pid, nullptr, 0);
  // The data folder is removed only after meterd has been ended and reaped.
  std::filesystem::remove_all(folder);
  return 0;
}
