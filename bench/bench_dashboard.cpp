// A year of history (1,000,000 usage rows): how long the Usage page and `meterctl report`
// take, and what an agent's keep-alive sees meanwhile: idle, while a year's report runs, and
// while an admin client sends one byte every 1.5 s. Then the web view under hostile clients:
// a normal request while 100 slow and 100 idle connections are held, meterd's memory while a
// connection streams headers, what a POST declaring 1 GiB makes it read, and the agents' calls
// meanwhile. `bench_dashboard METERD METERCTL` measures another build (one without --http
// skips the web rows).
//
// `bench_dashboard --scale [METERD]`: a large site instead (20,000 registered agents, 100,000
// usage rows over 30 days): each /api answer's time and size, meterd's memory under ten
// concurrent 30-day usage requests and agents' keep-alives meanwhile, and each page's time to
// draw in headless Chromium (bench/page_draw.py), and `meterctl agents` and `report` over the
// 30 days (`--scale METERD METERCTL` measures another build).
#include <arpa/inet.h>
#include <fcntl.h>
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
// Number of usage rows WriteYear inserts; the history line prints it too.
constexpr int64_t kRows = 1'000'000;
// Seconds in 365 days. It sets the spread of the generated start and event times and the span of
// the year-long /api/usage requests.
constexpr int64_t kYear = 365 * 86400;

// Fills meterd.db in `folder`: five apps, kRows usage rows and 20,000 deny events, all dated
// within the year before `now`. Every value except the offsets from `now` comes from one seeded
// generator, so two runs draw the same rows.
void WriteYear(const std::string& folder, int64_t now) {
  meterd::SqliteStore store(folder + "/meterd.db");
  // The fixed seed keeps the draws the same from run to run. Only `now` moves the absolute times.
  std::mt19937_64 random(14);
  // Every insert lies between Begin and Commit, so the rows are committed together at the end.
  store.Begin();
  const char* programs[] = {"XCLOCK", "EDIT", "CALC", "PAINT", "WRITE"};
  // The apps get 40 seats each. report_only is 1 only for i == 4, the last name. Usage rows pick a
  // program with `random() % 4`, so that app gets no seat rows.
  for (int i = 0; i < 5; ++i)
    meterd::Statement(store, "INSERT INTO apps(name, seats, report_only) VALUES(?, ?, ?)")
        .Bind(1, std::string(programs[i])).Bind(2, int64_t{40}).Bind(3, int64_t{i == 4}).Run();
  // One prepared statement, rebound and run once per row.
  meterd::Statement usage(store,
                          "INSERT INTO usage(kind, app, user, registration, started, ended) VALUES(?,?,?,?,?,?)");
  for (int64_t i = 0; i < kRows; ++i) {
    // About one row in five is a "run" row. It names a fixed executable path where a seat row
    // names a program.
    bool run = random() % 5 == 0;
    // `random() % kYear` is in [0, kYear), so started falls in [now - kYear, now - 1].
    int64_t started = now - kYear + static_cast<int64_t>(random() % kYear);
    // Lengths run from 300 s up to 300 + 8 * 3600 - 1 = 29,099 s.
    int64_t length = 300 + static_cast<int64_t>(random() % (8 * 3600));
    // ended is clamped to now. A row starting at now - 100 with length 300 ends at now, not at now
    // + 200. Users are drawn from 500 names, and every row uses registration 1.
    usage.Bind(1, std::string(run ? "run" : "seat"))
        .Bind(2, std::string(run ? "C:\\TOOLS\\NOTEPAD.EXE" : programs[random() % 4]))
        .Bind(3, "user" + std::to_string(random() % 500) + "@Sales@Acme")
        .Bind(4, int64_t{1})
        .Bind(5, started)
        .Bind(6, std::min(started + length, now))
        .Run();
  }
  // Deny events get times now - r with r in [0, kYear), so they fall in (now - kYear, now].
  meterd::Statement deny(store, "INSERT INTO events(time, kind, app, user) VALUES(?, 'deny', ?, ?)");
  for (int64_t i = 0; i < 20000; ++i)
    deny.Bind(1, now - static_cast<int64_t>(random() % kYear)).Bind(2, std::string(programs[random() % 4]))
        .Bind(3, "user" + std::to_string(random() % 500) + "@Sales@Acme").Run();
  store.Commit();
}


// The send and receive queues of the loopback TCP socket from `local` to `remote` (ports), from
// /proc/net/tcp; false when there is none.
bool Queues(int local, int remote, long long& tx, long long& rx) {
  // Only the IPv4 table is read, so sockets listed in /proc/net/tcp6 are not found.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds column headings, not a socket.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    unsigned l = 0, r = 0, state = 0;
    unsigned long long t = 0, x = 0;
    // The format skips the slot number and both hex addresses, reads the local and remote ports,
    // the state, and then tx_queue:rx_queue, all in hex. Addresses are not compared, so a socket
    // matches on its two ports alone, and the first matching line wins.
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %x %llx:%llx", &l, &r, &state, &t, &x) == 5 &&
        static_cast<int>(l) == local && static_cast<int>(r) == remote) {
      tx = static_cast<long long>(t);
      rx = static_cast<long long>(x);
      return true;
    }
  }
  return false;
}

// Returns the port the kernel gave `fd`, in host order. The 1 GiB phase uses it to find the
// socket's own line in /proc/net/tcp.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// A connection to the web view from `from`: another loopback address is another peer.
int WebConnect(int port, const char* from, bool blocking) {
  // A non-blocking socket (`blocking` false) may return from connect before the handshake ends.
  // Callers then detect a refused or cut connection on later send, recv or poll calls.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  (void)!::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The zero-initialised port was still 0 at bind, so the kernel chose the local port. Only then
  // is the address reused as the destination.
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  (void)!::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// 100 clients sending a header byte every 3 s and 100 that send nothing, each opened again
// as soon as meterd closes it, until `on` turns false.
struct Hostile {
  // Run reads this in its own thread and the main thread clears it, hence atomic. Run checks it
  // about every 100 ms.
  std::atomic<bool> on{true};
  // Counts of connections found closed and replaced, one per group. They are written only by Run's
  // thread and read after that thread is joined.
  int slowCut = 0, idleCut = 0;
  void Run(int port) {
    // The header block never gets its closing blank line, so the drip never completes a request.
    // It is 26 + 17 + 8 + 4000 = 4,051 bytes, and at one byte per 3 s it would take over three
    // hours.
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'a');
    std::vector<int> slow(100), idle(100);
    // Byte offset of each slow connection into `request`. It is reset on reopen, so a new
    // connection starts with the request line.
    std::vector<size_t> sent(100, 0);
    // The slow and idle groups use separate loopback addresses, so each group is one peer of its
    // own.
    for (auto& fd : slow) fd = WebConnect(port, "127.0.0.2", false);
    for (auto& fd : idle) fd = WebConnect(port, "127.0.0.3", false);
    // The first drip is due at once, on the first pass of the loop.
    auto nextByte = Clock::now();
    while (on) {
      // A zero-timeout poll reports nothing for a connection that is open and quiet, so it is
      // skipped. Only sockets with an event are read.
      auto reopen = [&](std::vector<int>& group, const char* from, int& cut, bool isSlow) {
        for (size_t i = 0; i < group.size(); ++i) {
          pollfd p{group[i], POLLIN, 0};
          if (::poll(&p, 1, 0) == 0) continue;
          char buffer[512];
          // Data read without a hangup or error keeps the connection. End of stream, a read error
          // or POLLHUP/POLLERR closes it, opens a replacement from the same address and counts a
          // cut.
          if (::recv(group[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0 && !(p.revents & (POLLHUP | POLLERR))) continue;
          ::close(group[i]);
          group[i] = WebConnect(port, from, false);
          if (isSlow) sent[i] = 0;
          ++cut;
        }
      };
      reopen(slow, "127.0.0.2", slowCut, true);
      reopen(idle, "127.0.0.3", idleCut, false);
      // nextByte advances by exactly 3 s instead of being reset from the clock. If the loop falls
      // behind, the missed drips go out on the following 100 ms passes until it catches up.
      if (Clock::now() >= nextByte) {
        for (size_t i = 0; i < slow.size(); ++i)
          if (::send(slow[i], &request[sent[i] % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
        nextByte += std::chrono::seconds(3);
      }
      // This pause bounds how soon a cut connection is replaced and how often `on` is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : slow) ::close(fd);
    for (int fd : idle) ::close(fd);
  }
};

// A normal request on a fresh connection: its time, or -1 when no answer came within 5 s.
double StatusRequest(int port) {
  // A new client on each call, so the request never shares a connection with earlier ones.
  httplib::Client web("127.0.0.1", port);
  web.set_connection_timeout(5, 0);
  web.set_read_timeout(5, 0);
  web.set_write_timeout(5, 0);
  auto start = Clock::now();
  auto res = web.Get("/api/status");
  // A missing response and a status other than 200 both count as unanswered.
  return res && res->status == 200 ? Seconds(Clock::now() - start) : -1;
}


// The large site: 10 programs of 50 seats, 2,000 users on 20,000 workstations, 100,000 usage
// rows over 30 days, 200 seats held now and a few waiting, denials and waits in the history.
void WriteSite(const std::string& folder, int64_t now) {
  // 20,000 agents over 2,000 users puts each user on ten workstations (registration i goes to user
  // i % kUsers).
  constexpr int kPrograms = 10, kUsers = 2000, kAgents = 20000, kUsage = 100000;
  meterd::SqliteStore store(folder + "/meterd.db");
  std::mt19937_64 random(25);
  // Drops the leading 1 of 100 + i to get two digits: i = 3 gives "103", then "03", then
  // "PROGRAM-03". It gives two digits only for i from 0 to 99, so these apps are PROGRAM-00 to
  // PROGRAM-09.
  auto program = [](int i) { return "PROGRAM-" + std::to_string(100 + i).substr(1); };
  auto user = [](int64_t i) { return "user" + std::to_string(i) + "@Sales@Acme"; };
  store.Begin();
  for (int i = 0; i < kPrograms; ++i)
    meterd::Statement(store, "INSERT INTO apps(name, seats, report_only) VALUES(?, 50, 0)").Bind(1, program(i)).Run();
  meterd::Statement reg(store,
                        "INSERT INTO registrations(number, agent, \"user\", identity, rpc_address, last_seen, registered, "
                        "instance) VALUES(?,?,?,?,?,?,?,?)");
  for (int64_t i = 0; i < kAgents; ++i) {
    // The middle three bytes carry i, so every one of the 20,000 agents gets a different address
    // (i stays under 2^24).
    uint8_t address[6] = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x30, 0x39};
    std::string identity = "bench-" + std::to_string(i);
    // Numbers run 100000 upward and agents 1 upward. Every agent is last seen at `now` and
    // registered at some time in the last 30 days. The instance alternates between two names by
    // parity.
    reg.Bind(1, 100000 + i).Bind(2, i + 1).Bind(3, user(i % kUsers)).BindBlob(4, identity.data(), identity.size())
        .BindBlob(5, address, sizeof address).Bind(6, now).Bind(7, now - static_cast<int64_t>(random() % (30 * 86400)))
        .Bind(8, std::string(i % 2 ? "site-b:3939" : "site-a:3939")).Run();
  }
  // 200 held seats, 20 per program (app i % 10 + 1), on registrations 1 to 200, each held for an
  // hour.
  for (int64_t i = 0; i < 200; ++i)
    meterd::Statement(store, "INSERT INTO seats(app, registration, path, since, usage) VALUES(?,?,?,?,0)")
        .Bind(1, i % kPrograms + 1).Bind(2, i + 1).Bind(3, "C:\\APPS\\" + program(static_cast<int>(i % kPrograms)) + ".EXE")
        .Bind(4, now - 3600).Run();
  // 30 waiters, ten each on apps 1 to 3, on registrations 1000 to 1029, waiting 10 minutes.
  for (int64_t i = 0; i < 30; ++i)
    meterd::Statement(store, "INSERT INTO waiters(app, registration, path, since) VALUES(?,?,?,?)")
        .Bind(1, i % 3 + 1).Bind(2, 1000 + i).Bind(3, std::string("C:\\APPS\\WAIT.EXE")).Bind(4, now - 600).Run();
  meterd::Statement usage(store,
                          "INSERT INTO usage(kind, app, user, registration, started, ended) VALUES(?,?,?,?,?,?)");
  // Starts fall in the last 30 days and lengths run from 300 to 14,699 s. Run rows name one of 40
  // tool paths, seat rows one of the ten programs.
  for (int64_t i = 0; i < kUsage; ++i) {
    bool run = random() % 5 == 0;
    int64_t started = now - 30 * 86400 + static_cast<int64_t>(random() % (30 * 86400));
    int64_t length = 300 + static_cast<int64_t>(random() % (4 * 3600));
    usage.Bind(1, std::string(run ? "run" : "seat"))
        .Bind(2, run ? "C:\\TOOLS\\TOOL" + std::to_string(random() % 40) + ".EXE" : program(static_cast<int>(random() % kPrograms)))
        .Bind(3, user(static_cast<int64_t>(random() % kUsers)))
        .Bind(4, int64_t{1}).Bind(5, started).Bind(6, std::min(started + length, now)).Run();
  }
  // i % 4 is 0 for one index in four, so 2,000 events are waits and 6,000 are denials.
  meterd::Statement event(store, "INSERT INTO events(time, kind, app, user) VALUES(?, ?, ?, ?)");
  for (int64_t i = 0; i < 8000; ++i)
    event.Bind(1, now - static_cast<int64_t>(random() % (30 * 86400))).Bind(2, std::string(i % 4 ? "deny" : "wait"))
        .Bind(3, program(static_cast<int>(random() % kPrograms))).Bind(4, user(static_cast<int64_t>(random() % kUsers))).Run();
  store.Commit();
}

int Scale(const char* meterdBinary, const char* meterctl) {
  // The process id in the name keeps concurrent runs out of each other's folders.
  std::string folder = std::filesystem::temp_directory_path() / ("bench-pages-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/data");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  WriteSite(folder + "/data", now);
  double load[1] = {0};
  // The load average and core count give the timings below their context.
  if (::getloadavg(load, 1) == 1) std::printf("load average %.1f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  Meterd m = StartWithWebView(meterdBinary, folder + "/data");
  if (m.pid < 0) {
    std::printf("meterd did not start with a web view\n");
    return 1;
  }
  uint16_t agent = 0;
  // Fills `agent` and returns the socket used for every keep-alive figure in this function; a
  // negative value ends the run.
  int fd = RegisteredSocket(m.rpc, agent);
  if (fd < 0) {
    std::printf("no registration\n");
    return 1;
  }
  size_t colon = m.http.rfind(':');
  // m.http ends in ":port"; the text after the last colon is the port.
  int port = std::stoi(m.http.substr(colon + 1));
  std::string month = "from=" + std::to_string(now - 30 * 86400) + "&to=" + std::to_string(now);

  std::atomic<bool> idle{true};
  // This thread clears `idle` after 5 s. That flag is what KeepAlives is handed, so it bounds the
  // idle figure.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    idle = false;
  });
  Latency quiet = KeepAlives(fd, m.rpc, agent, idle);
  stop.join();
  std::printf("keep-alive, idle                                  : %s\n", quiet.Line().c_str());
  std::printf("RSS after start                                   : %.1f MiB\n", ResidentMiB(m.pid));

  httplib::Client web("127.0.0.1", port);
  // The largest answers need a long read timeout; 120 s is allowed for each.
  web.set_read_timeout(120, 0);
  const std::string paths[] = {"/api/status", "/api/apps", "/api/agents", "/api/agents?size=100&sort=user",
                               "/api/agents?search=user1999@", "/api/now", "/api/holders?program=PROGRAM-00",
                               "/api/usage?" + month, "/api/usage/table?table=users&" + month,
                               "/api/usage/table?table=waits&sort=waited&order=desc&" + month,
                               "/api/usage/table?table=days&" + month, "/api/report?" + month,
                               "/api/capacity?days=30", "/api/capacity?days=30&hourly=1", "/metrics"};
  // Each path is fetched three times. The first time is shown on its own, and times[1] of the
  // three sorted times is the median. Size and status come from the last fetch.
  for (auto& path : paths) {
    std::vector<double> times;
    size_t bytes = 0;
    int status = 0;
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      auto res = web.Get(path);
      times.push_back(Seconds(Clock::now() - start));
      bytes = res ? res->body.size() : 0;
      status = res ? res->status : -1;
    }
    double first = times[0];  // the later ones of a usage table may be served from the first's scan
    std::sort(times.begin(), times.end());
    // Cuts the label before "from=" so the changing timestamps stay out of it. For paths without
    // "from=", find gives npos and the whole path is kept.
    std::string shown = path.substr(0, path.find("from="));
    std::printf("%-52s: %7.1f ms first, %7.1f ms median of 3, %9zu bytes (HTTP %d)\n", shown.c_str(), first * 1e3,
                times[1] * 1e3, bytes, status);
  }

  for (const char* listing : {"agents", "report --hours 720"}) {
    // The count comes from `wc -l`, so the time includes the shell and the pipe. `--hours 720` is
    // 30 days.
    std::string command = std::string(meterctl) + " --socket " + folder + "/data/meterd.sock " + listing + " | wc -l";
    auto start = Clock::now();
    std::string lines;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[64] = {};
      // Only the first line of the output is needed; its trailing newline is stripped below.
      if (std::fgets(buffer, sizeof buffer, out)) lines = buffer;
      ::pclose(out);
    }
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    std::printf("meterctl %-42s: %7.1f ms, %s lines\n", listing, Seconds(Clock::now() - start) * 1e3, lines.c_str());
  }

  // Two rounds, so the second shows what the first left behind, in its memory figures and its
  // refusals.
  for (int round = 1; round <= 2; ++round) {
    double before = ResidentMiB(m.pid), peak = before;
    std::atomic<int> answered{0}, refused{0};
    std::atomic<bool> sampling{true};
    // Samples meterd's RSS every 50 ms while the ten requests run. `peak` is read only after the
    // join.
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, ResidentMiB(m.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto start = Clock::now();
    Latency during = While(fd, m.rpc, agent, [&] {
      std::vector<std::thread> clients;
      for (int i = 0; i < 10; ++i)
        clients.emplace_back([&, i] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(300, 0);
          // Ten different periods: no answer is served from another's scan.
          int64_t to = now - round * 100 - i;
          auto res = c.Get("/api/usage?from=" + std::to_string(to - 30 * 86400) + "&to=" + std::to_string(to));
          // A 503 counts as refused. Any other status, or no response, counts as neither.
          if (res && res->status == 200) ++answered;
          else if (res && res->status == 503) ++refused;
        });
      for (auto& c : clients) c.join();
    });
    double took = Seconds(Clock::now() - start);
    sampling = false;
    sampler.join();
    // A 1 s pause before the "after" RSS reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("ten concurrent 30-day /api/usage, round %d          : %d answered (%d refused, busy) in %.1f s; RSS "
                "%.1f MiB before, %.1f peak, %.1f after\n", round, answered.load(), refused.load(), took, before, peak,
                ResidentMiB(m.pid));
    std::printf("keep-alive, meanwhile                             : %s\n", during.Line().c_str());
  }

  // PAGE_DRAW is the script's path, set at build time; it is run with the fixed interpreter path.
  std::string draw = std::string("/usr/bin/python3 ") + PAGE_DRAW + " http://127.0.0.1:" + std::to_string(port);
  // The script writes to the same stdout, so buffered lines are flushed first to keep them in
  // order.
  std::fflush(stdout);
  Latency duringPages = While(fd, m.rpc, agent, [&] { (void)!std::system(draw.c_str()); });
  std::printf("keep-alive, while the pages draw                  : %s\n", duringPages.Line().c_str());
  ::kill(m.pid, SIGTERM);
  ::waitpid(m.pid, nullptr, 0);
  // Setting BENCH_KEEP in the environment keeps the data folder for inspection.
  if (std::getenv("BENCH_KEEP")) std::printf("kept %s\n", folder.c_str());
  else std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // `--scale` takes up to two optional paths: meterd, then meterctl.
  if (argc > 1 && std::string(argv[1]) == "--scale")
    return Scale(argc > 2 ? argv[2] : METERD, argc > 3 ? argv[3] : METERCTL);
  // Both paths are taken only when two arguments are given. With a single argument both stay at
  // their build-time defaults.
  const char* meterdBinary = argc > 2 ? argv[1] : METERD;
  const char* meterctl = argc > 2 ? argv[2] : METERCTL;
  std::string folder = std::filesystem::temp_directory_path() / ("bench-dashboard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder + "/data");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The printed write time covers WriteYear alone.
  auto written = Clock::now();
  WriteYear(folder + "/data", now);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average %.1f on %ld cores\n", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("history: %lld usage rows over a year written in %.1f s\n", static_cast<long long>(kRows),
              Seconds(Clock::now() - written));

  Meterd m = Start(meterdBinary, folder + "/data", true);
  // If the first start fails, there is one more try with the flag false. If that fails too, the
  // run ends.
  if (m.pid < 0) m = Start(meterdBinary, folder + "/data", false);
  if (m.pid < 0) {
    std::printf("meterd did not start\n");
    return 1;
  }
  uint16_t agent = 0;
  int fd = RegisteredSocket(m.rpc, agent);
  if (fd < 0) {
    std::printf("no registration\n");
    return 1;
  }

  std::atomic<bool> idle{true};
  // Clears `idle` after 3 s; that flag bounds the idle KeepAlives figure.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idle = false;
  });
  Latency quiet = KeepAlives(fd, m.rpc, agent, idle);
  stop.join();
  std::printf("keep-alive, idle                                  : %s\n", quiet.Line().c_str());

  double reportTime = 0;
  std::string socket = folder + "/data/meterd.sock";
  // The printed figure is the mean of three runs. `--hours 8760` is 365 days, the whole history.
  Latency duringReport = While(fd, m.rpc, agent, [&] {
    std::string command = std::string(meterctl) + " --socket " + socket + " report --hours 8760 >/dev/null";
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) (void)!std::system(command.c_str());
    reportTime = Seconds(Clock::now() - start) / 3;
  });
  std::printf("meterctl report over a year                       : %.2f s each (3 runs)\n", reportTime);
  std::printf("keep-alive, while meterctl report runs (3 times)  : %s\n", duringReport.Line().c_str());

  Latency duringSlow = While(fd, m.rpc, agent, [&] {
    // This admin client sends only 6 of the 15 request bytes, 1.5 s apart: about 9 s with a line
    // that never ends. Then it closes.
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
    // The host is the part before the last colon of m.http.
    httplib::Client web(m.http.substr(0, colon), std::stoi(m.http.substr(colon + 1)));
    web.set_read_timeout(60, 0);
    // Three spans, each fetched three times. Wall time and meterd's CPU are each sorted, and the
    // middle of three is shown; the byte count is from the last fetch.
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
      // Three year-long loads inside While, so the keep-alives are measured while they run.
      for (int i = 0; i < 3; ++i) web.Get("/api/usage?from=" + std::to_string(now - kYear) + "&to=" + std::to_string(now));
    });
    std::printf("keep-alive, while the Usage page loads a year (3x): %s\n", duringUsage.Line().c_str());

    // Hostile clients, from loopback addresses of their own (other peers than the normal client),
    // after the agents' calls once more without them: the machine's load moves.
    std::atomic<bool> quietAgain{true};
    // Clears `quietAgain` after 5 s, for a fresh idle figure just before the hostile phase.
    std::thread stopQuiet([&] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      quietAgain = false;
    });
    Latency idleAgain = KeepAlives(fd, m.rpc, agent, quietAgain);
    stopQuiet.join();
    std::printf("keep-alive, idle again                            : %s\n", idleAgain.Line().c_str());
    int port = std::stoi(m.http.substr(colon + 1));
    Latency webCalls;
    Hostile hostile;
    // Hostile::Run works on its own thread until `hostile.on` is cleared. The 2 s sleep gives it
    // time to open all 200 connections.
    std::thread attacker([&] { hostile.Run(port); });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack in place first
    Latency duringHostile = While(fd, m.rpc, agent, [&] {
      // One status request every 250 ms plus its own time, for 20 s. That is at most 80 requests,
      // and fewer when a request waits out its 5 s timeout.
      for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
        double t = StatusRequest(port);
        if (t < 0) ++webCalls.lost;
        else webCalls.trips.push_back(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    // Run sees the flag within about 100 ms, closes its sockets and returns. After the join its
    // cut counts can be read.
    hostile.on = false;
    attacker.join();
    std::printf("/api/status, 100 slow + 100 idle clients held (20 s): %s\n", webCalls.Line("unanswered (5 s)").c_str());
    std::printf("  (meterd closed slow clients %d times, idle ones %d times; each was opened again)\n",
                hostile.slowCut, hostile.idleCut);
    std::printf("keep-alive, meanwhile                             : %s\n", duringHostile.Line().c_str());

    // The streaming phase's peak RSS is sampled inside its loop, every 100 ms.
    double before = ResidentMiB(m.pid), peak = before;
    long long streamed = 0;
    int streamCut = 0;
    Latency duringStream = While(fd, m.rpc, agent, [&] {
      // Each line is 10 + 1000 + 2 = 1,012 bytes. No blank line ever follows, so the header block
      // grows for as long as meterd reads it.
      const std::string line = "X-Stream: " + std::string(1000, 'y') + "\r\n";
      int s = -1;
      auto nextSample = Clock::now();
      for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
        if (s < 0) {
          // A blocking socket with a 200 ms send timeout. When buffers are full, send gives up
          // with EAGAIN or EWOULDBLOCK and the loop goes on sampling RSS.
          s = WebConnect(port, "127.0.0.2", true);
          timeval limit{0, 200000};
          ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
          (void)!::send(s, head.data(), head.size(), MSG_NOSIGNAL);
        }
        // Partial sends count their bytes. Any other error means meterd closed the connection: it
        // is closed here and reopened on the next pass.
        ssize_t n = ::send(s, line.data(), line.size(), MSG_NOSIGNAL);
        if (n > 0) streamed += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(s);
          s = -1;
          ++streamCut;
        }
        if (Clock::now() >= nextSample) {
          peak = std::max(peak, ResidentMiB(m.pid));
          nextSample += std::chrono::milliseconds(100);
        }
      }
      if (s >= 0) ::close(s);
    });
    // A 1 s pause before the "after" RSS reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("one connection streaming headers for 20 s         : RSS %.1f MiB before, %.1f MiB peak, %.1f MiB after; "
                "%.1f MiB sent, cut off %d times\n", before, peak, ResidentMiB(m.pid), streamed / 1048576.0, streamCut);
    std::printf("keep-alive, meanwhile                             : %s\n", duringStream.Line().c_str());

    // A POST and a GET declaring 1 GiB, the body sent as fast as meterd takes it, for at most
    // 20 s. What meterd has read of the body: what was sent, less what still waits in the two
    // sockets' queues, as last seen before the answer.
    for (const char* method : {"POST", "GET"}) {
      // POST and GET go through the same steps, each inside its own While.
      long long bodySent = 0, bodyRead = 0;
      before = ResidentMiB(m.pid);
      peak = before;
      std::string answer = "no answer";
      Latency duringPost = While(fd, m.rpc, agent, [&] {
        int s = WebConnect(port, "127.0.0.1", true);
        int own = LocalPort(s);
        std::string head =
            std::string(method) + " /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n";
        (void)!::send(s, head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(64 * 1024, 'z');
        // The loop stops after 20 s, after a full 1 GiB has been sent, or at meterd's first answer
        // or hangup.
        for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && bodySent < (1LL << 30);) {
          long long clientTx = 0, clientRx = 0, serverTx = 0, serverRx = 0;
          // read = sent - client send queue - server receive queue. With 10 MiB sent, 2 MiB queued
          // at the client and 3 MiB at the server, 5 MiB was read. Both lines must be found, and
          // the largest value seen is kept.
          if (Queues(own, port, clientTx, clientRx) && Queues(port, own, serverTx, serverRx))
            bodyRead = std::max(bodyRead, bodySent - clientTx - serverRx);
          pollfd p[1] = {{s, POLLIN | POLLOUT, 0}};
          // A quiet 100 ms ends only this pass; the loop condition then checks the time again.
          if (::poll(p, 1, 100) <= 0) continue;
          if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256] = {};
            ssize_t n = ::recv(s, buffer, sizeof buffer - 1, 0);
            // Keeps the first line of the answer, normally its status line. A read of zero or less
            // means the connection closed without one.
            answer = n > 0 ? std::string(buffer, std::strcspn(buffer, "\r\n")) : "closed without an answer";
            break;
          }
          // MSG_DONTWAIT keeps this send from blocking, so the time limit and the queue checks
          // keep running.
          ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) bodySent += n;
          peak = std::max(peak, ResidentMiB(m.pid));
        }
        ::close(s);
        // The 2 s pause is still inside While, so the keep-alive figure also covers the time after
        // the connection closes.
        std::this_thread::sleep_for(std::chrono::seconds(2));  // calls around it too
      });
      std::printf("a %-4s declaring 1 GiB                            : \"%s\"; meterd read %.2f MiB of the body "
                  "(%.1f MiB sent); RSS %.1f MiB before, %.1f MiB peak\n", method, answer.c_str(),
                  std::max(0LL, bodyRead) / 1048576.0, bodySent / 1048576.0, before, peak);
      std::printf("keep-alive, meanwhile                             : %s\n", duringPost.Line().c_str());
    }
  } else {
    std::printf("(this meterd has no web view)\n");
  }
  ::kill(m.pid, SIGTERM);
  ::waitpid(m.pid, nullptr, 0);
  if (std::getenv("BENCH_KEEP")) std::printf("kept %s\n", folder.c_str());
  else std::filesystem::remove_all(folder);
  return 0;
}
