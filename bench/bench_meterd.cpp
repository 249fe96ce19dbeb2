// The benchmark: meterd against a reference UDP echo server, each in its own process, both driven
// by the same client process in the same run; then scale, start-up, disk pressure and the agent's
// decision latency on Xvfb; and meterd on PostgreSQL, one and two instances on one private cluster.
// Prints a table and writes the same figures as JSON.
// CLI11 and JSON come before Xlib, whose macros (Success, None) would rename their enumerators.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/big_endian.h"
#include "tests/support/postgres_cluster.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to seconds as a double.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- child processes ----

struct Child {
  // A pid of -1 or fds of -1 mean none. `pending` holds bytes read past the last line returned.
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
};

// Pipe failure ends the whole benchmark. In the child, dup2 makes plain copies of the pipe ends on
// 0 and 1, which survive exec although the pipes were made close-on-exec. A failed exec exits with
// 127. execvp searches PATH, so tools such as dd, Xvfb and sh can be named bare.
Child Spawn(const std::vector<std::string>& argv, bool withStdin = false, bool quiet = true) {
  int out[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || (withStdin && ::pipe2(in, O_CLOEXEC) != 0)) {
    std::perror("bench: pipe");
    std::exit(1);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (withStdin) ::dup2(in[0], 0);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (withStdin) ::close(in[0]);
  // `in` is -1 when the child has no stdin pipe.
  return Child{pid, in[1], out[0], {}};
}

bool ReadLine(Child& c, std::string& line, double timeout) {
  // The timeout is in seconds, as a double.
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    // A whole line left over from an earlier read is returned without touching the pipe. A final
    // line with no newline is never returned.
    if (auto nl = c.pending.find('\n'); nl != std::string::npos) {
      line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      return true;
    }
    // Rounds down to whole milliseconds, so less than 1 ms left counts as timed out.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{c.out, POLLIN, 0};
    // A poll that times out or is interrupted just goes round again to check the deadline.
    if (::poll(&p, 1, left) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(c.out, chunk, sizeof chunk);
    // End of file or a read error ends the wait at once, even with time left.
    if (n <= 0) return false;
    c.pending.append(chunk, static_cast<size_t>(n));
  }
}

// Needs a child started with a stdin pipe.
void WriteLine(Child& c, const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(c.in, line.data(), line.size());
}

// A second Stop on the same Child returns -1, because the first resets it.
int Stop(Child& c, int signal = SIGTERM) {
  if (c.pid <= 0) return -1;
  ::kill(c.pid, signal);
  int status = 0;
  auto end = Clock::now() + std::chrono::seconds(5);
  // Polls every 5 ms for up to 5 s, then kills the child and waits for it.
  while (::waitpid(c.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  // Closes both pipes and clears the Child. The return is the raw wait status, not an exit code.
  for (int fd : {c.in, c.out})
    if (fd >= 0) ::close(fd);
  c = Child{};
  return status;
}

// The exit code, or -1 when the child did not exit normally, for example when a signal ended it.
// Its stderr goes to /dev/null.
int Run(const std::vector<std::string>& argv) {
  Child c = Spawn(argv);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU time of a single-threaded process, in nanoseconds of the scheduler's own accounting.
double CpuSeconds(pid_t pid) {
  // Takes the first field of schedstat, the time spent on a CPU in nanoseconds, and returns
  // seconds. A missing file gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// The VmRSS line's value in kB; stol stops at " kB". 0 when there is no such line.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The first three fields of /proc/loadavg: the 1, 5 and 15-minute averages.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- figures ----

struct Range {
  double median = 0, min = 0, max = 0;
  // `empty` lets a figure with no samples print "n/a" and become null in the JSON, rather than
  // show as 0.
  bool empty = true;
};

// Sorts its own copy. An even count averages the middle two: {3, 1, 4, 2} sorts to 1, 2, 3, 4, for
// a median of 2.5.
Range Summarize(std::vector<double> v) {
  Range r;
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  r.empty = false;
  r.min = v.front();
  r.max = v.back();
  r.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return r;
}

json ToJson(const Range& r) { return r.empty ? json(nullptr) : json{{"median", r.median}, {"min", r.min}, {"max", r.max}}; }

// Formats "median (min-max)" after multiplying by `scale`, which converts units. Median 1500 us,
// min 1000, max 2000 with "%.1f" and 1e-3 gives "1.5 (1.0-2.0)" in ms.
std::string Show(const Range& r, const char* format, double scale = 1) {
  if (r.empty) return "n/a";
  char a[64], b[64], c[64];
  std::snprintf(a, sizeof a, format, r.median * scale);
  std::snprintf(b, sizeof b, format, r.min * scale);
  std::snprintf(c, sizeof c, format, r.max * scale);
  return std::string(a) + " (" + b + "-" + c + ")";
}

std::string Times(double a, double b) {
  // A reference of zero or less means no figure, so no ratio.
  if (b <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx", a / b);
  return text;
}

struct Table {
  // Four cells per row, printed as a Markdown table in the order the rows were added.
  std::vector<std::array<std::string, 4>> rows;
  void Add(std::string what, std::string subject, std::string reference, std::string ratio) {
    rows.push_back({std::move(what), std::move(subject), std::move(reference), std::move(ratio)});
  }
  void Print() const {
    std::printf("\n| what | measured | reference (same run) | ratio |\n|---|---|---|---|\n");
    for (auto& r : rows) std::printf("| %s | %s | %s | %s |\n", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str());
  }
};

// ---- the programs under test ----

struct Paths {
  // Defaults are build-time macros; main's options can replace meterd and agent.
  std::string meterd = METERD, meterctl = METERCTL, client = LOAD_CLIENT, echo = ECHO_SERVER, agent = AGENT,
              vines = VINES_TOOL;
};
Paths g_paths;
// The temporary folder made in main; every phase keeps its data under it.
std::string g_work;

struct Service {
  // rpc is the address from the service's first line, and startSeconds the time from spawn until
  // that line arrived.
  Child child;
  std::string rpc, folder;
  double startSeconds = 0;
};

// Without `mustStart`, a meterd that does not start is stopped and an empty rpc says so.
Service StartMeterd(const std::string& folder, const std::vector<std::string>& extra = {}, bool mustStart = true) {
  // Waits up to 120 s for a first line starting "meterd: rpc ". rpc is what runs from offset 12 to
  // the next space, so "meterd: rpc A B" gives "A". With no later space, find gives npos and
  // substr keeps the rest.
  fs::create_directories(folder);
  std::vector<std::string> argv{g_paths.meterd, "--data", folder};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto start = Clock::now();
  Service s{Spawn(argv), "", folder};
  std::string line;
  if (!ReadLine(s.child, line, 120) || line.rfind("meterd: rpc ", 0) != 0) {
    std::fprintf(stderr, "bench: meterd did not start in %s\n", folder.c_str());
    if (mustStart) std::exit(1);
    Stop(s.child);
    return s;
  }
  s.startSeconds = Seconds(Clock::now() - start);
  s.rpc = line.substr(12, line.find(' ', 12) - 12);
  return s;
}

int Ctl(const Service& s, std::vector<std::string> args) {
  // Runs meterctl against meterd.sock in the service's folder and returns meterctl's exit code.
  args.insert(args.begin(), {g_paths.meterctl, "--socket", s.folder + "/meterd.sock"});
  return Run(args);
}

Service StartEcho() {
  // Everything after "echo: rpc " is the address. Without it within 10 s, the benchmark ends.
  Service s{Spawn({g_paths.echo}), "", ""};
  std::string line;
  if (!ReadLine(s.child, line, 10) || line.rfind("echo: rpc ", 0) != 0) {
    std::fprintf(stderr, "bench: the echo server did not start\n");
    std::exit(1);
  }
  s.rpc = line.substr(10);
  return s;
}

// One client run; the measured process's CPU is sampled over the client's window.
json RunClient(std::vector<std::string> args, pid_t measured) {
  // The client writes JSON lines. A line with a "window" key marks the start of the measured
  // window, so the CPU reading is taken again there. The next parseable line is the result, read
  // with a second CPU reading. Lines that do not parse are skipped. Without a window line, the
  // first reading from spawn stands.
  args.insert(args.begin(), g_paths.client);
  Child c = Spawn(args, false, false);
  double cpuStart = CpuSeconds(measured), cpuEnd = cpuStart;
  json result;
  std::string line;
  while (ReadLine(c, line, 120)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("window")) {
      cpuStart = CpuSeconds(measured);
      continue;
    }
    cpuEnd = CpuSeconds(measured);
    result = j;
    break;
  }
  Stop(c);
  // No result within 120 s per line, or end of output, gives an error object, still with cpu_s.
  if (result.is_null()) result = json{{"error", "no result"}};
  result["cpu_s"] = cpuEnd - cpuStart;
  return result;
}

// Missing and non-numeric keys read as 0, so a failed run adds zeros and does not throw.
double Num(const json& j, const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0; }

// ---- phases ----

struct Options {
  double seconds = 2;
  int repeats = 3;
  long ddMegabytes = 1024;
  int agentTrials = 15;
  bool agent = true, disk = true, scale = true, postgresql = true;
  // Default client counts. Only 1 and 64 feed other phases: the latency reference and the
  // PostgreSQL reference.
  std::vector<int> clients{1, 8, 64, 256};
};

json g_json;
Table g_table;
// Echo round-trip times at one client, kept for the agent rows. They stay empty when --clients
// lacks 1.
Range g_echoRtt50, g_echoRtt99;
// The 64-client figures of the throughput phase, the reference of the PostgreSQL rows.
std::vector<double> g_sqlite64, g_echo64;

void Throughput(const Options& o) {
  // One echo server and one meterd serve every client count, so later counts run on meterd's
  // database as the earlier runs left it.
  Service echo = StartEcho();
  Service meterd = StartMeterd(g_work + "/throughput");
  // A million seats, so requests are not refused for want of a seat.
  Ctl(meterd, {"apps", "add", "benchapp", "--seats", "1000000"});
  json rows = json::array();
  int round = 0;
  for (int clients : o.clients) {
    std::vector<double> echoRate, pairRate, ratio, echoCpu, meterdCpu, echo50, echo99, pair50, pair99;
    long rejected = 0, lost = 0, resent = 0;
    json runs = json::array();
    for (int r = 0; r < o.repeats; ++r) {
      std::vector<std::string> common{"--clients", std::to_string(clients), "--seconds", std::to_string(o.seconds)};
      // Echo then meterd in each repeat. Each run's CPU figure is of the process that client
      // drives.
      auto e = RunClient({"echo", "--target", echo.rpc, "--clients", std::to_string(clients), "--seconds",
                          std::to_string(o.seconds)},
                         echo.child.pid);
      auto p = RunClient({"pairs", "--target", meterd.rpc, "--clients", std::to_string(clients), "--seconds",
                          std::to_string(o.seconds), "--user", "t" + std::to_string(round++) + "-"},
                         meterd.child.pid);
      runs.push_back({{"echo", e}, {"meterd", p}});
      double er = Num(e, "rate"), pr = Num(p, "rate");
      echoRate.push_back(er);
      pairRate.push_back(pr);
      // A pair is two calls, so it is compared with half the echo round trips. Echo at 40,000/s
      // and pairs at 15,000/s give 15,000 / 20,000 = 0.75.
      if (er > 0) ratio.push_back(pr / (er / 2));
      if (Num(e, "ops") > 0) echoCpu.push_back(1e6 * Num(e, "cpu_s") / Num(e, "ops"));
      // CPU per call counts both calls of a pair: 0.5 s over 10,000 pairs is 1e6 * 0.5 / 20,000 =
      // 25 us.
      if (Num(p, "ops") > 0) meterdCpu.push_back(1e6 * Num(p, "cpu_s") / (2 * Num(p, "ops")));
      echo50.push_back(Num(e, "p50_us"));
      echo99.push_back(Num(e, "p99_us"));
      pair50.push_back(Num(p, "p50_us"));
      pair99.push_back(Num(p, "p99_us"));
      rejected += static_cast<long>(Num(p, "rejected") + Num(e, "rejected"));
      lost += static_cast<long>(Num(p, "lost") + Num(e, "lost"));
      resent += static_cast<long>(Num(p, "resent") + Num(e, "resent"));
    }
    Range pairs = Summarize(pairRate), trips = Summarize(echoRate), share = Summarize(ratio);
    Range cpuM = Summarize(meterdCpu), cpuE = Summarize(echoCpu);
    char counts[128];
    std::snprintf(counts, sizeof counts, "; rejected %ld, lost %ld, resent %ld", rejected, lost, resent);
    g_table.Add("meterd request+return pairs/s, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "") +
                    counts,
                Show(pairs, "%.0f"), "echo " + Show(trips, "%.0f") + " round trips/s",
                Show(share, "%.2f") + " of echo/2");
    g_table.Add("  CPU per call, " + std::to_string(clients) + " clients", Show(cpuM, "%.1f") + " us",
                "echo " + Show(cpuE, "%.1f") + " us", Show(Summarize([&] {
                                                         // The CPU ratio pairs runs by index, over the
                                                         // shorter list, skipping runs whose echo CPU is
                                                         // zero.
                                                         std::vector<double> v;
                                                         for (size_t i = 0; i < std::min(meterdCpu.size(), echoCpu.size()); ++i)
                                                           if (echoCpu[i] > 0) v.push_back(meterdCpu[i] / echoCpu[i]);
                                                         return v;
                                                       }()),
                                                       "%.2f") + "x");
    json row{{"clients", clients},         {"pairs_per_s", ToJson(pairs)}, {"echo_round_trips_per_s", ToJson(trips)},
             {"ratio_to_echo_half", ToJson(share)}, {"meterd_cpu_us_per_call", ToJson(cpuM)},
             {"echo_cpu_us_per_round_trip", ToJson(cpuE)}, {"rejected", rejected}, {"lost", lost}, {"resent", resent},
             {"runs", runs}};
    // Only the one-client row carries latency. Its echo times are kept globally for the agent
    // rows.
    if (clients == 1) {
      Range p50 = Summarize(pair50), p99 = Summarize(pair99);
      g_echoRtt50 = Summarize(echo50);
      g_echoRtt99 = Summarize(echo99);
      g_table.Add("one pair, 1 client, p50 / p99", Show(p50, "%.0f") + " / " + Show(p99, "%.0f") + " us",
                  "echo RTT " + Show(g_echoRtt50, "%.0f") + " / " + Show(g_echoRtt99, "%.0f") + " us",
                  Times(p50.median, g_echoRtt50.median) + " / " + Times(p99.median, g_echoRtt99.median));
      row["pair_p50_us"] = ToJson(p50);
      row["pair_p99_us"] = ToJson(p99);
      row["echo_rtt_p50_us"] = ToJson(g_echoRtt50);
      row["echo_rtt_p99_us"] = ToJson(g_echoRtt99);
    }
    rows.push_back(row);
    // The per-run rates at 64 clients, by run index, are the reference of the PostgreSQL rows.
    // They stay empty when --clients lacks 64.
    if (clients == 64) {
      g_sqlite64 = pairRate;
      g_echo64 = echoRate;
    }
    // Progress goes to stderr, so stdout holds only the summary and table.
    std::fprintf(stderr, "bench: %d clients: pairs %s, echo %s, ratio %s\n", clients, Show(pairs, "%.0f").c_str(),
                 Show(trips, "%.0f").c_str(), Show(share, "%.2f").c_str());
  }
  g_json["throughput"] = rows;
  Stop(echo.child);
  Stop(meterd.child);
}

// Several client processes at once, one per target, their rates added; each measured process's CPU
// over the window goes into the result too. An empty result when any of them gave none.
json RunClients(const std::vector<std::vector<std::string>>& argsList) {
  // Every process is spawned before any is read, so they run together. Results are then read in
  // order, up to 120 s per line, and lines with "window" are ignored.
  std::vector<Child> clients;
  for (auto args : argsList) {
    args.insert(args.begin(), g_paths.client);
    clients.push_back(Spawn(args, false, false));
  }
  json total{{"rate", 0.0}, {"ops", 0.0}, {"rejected", 0.0}, {"lost", 0.0}, {"resent", 0.0}};
  bool complete = true;
  for (auto& c : clients) {
    json result;
    std::string line;
    while (result.is_null() && ReadLine(c, line, 120)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && !j.contains("window")) result = j;
    }
    // A client without a result marks the total incomplete, but the others are still added up.
    Stop(c);
    if (result.is_null()) {
      complete = false;
      continue;
    }
    // Sums the five counts. Each client's own result is kept under "each".
    for (const char* key : {"rate", "ops", "rejected", "lost", "resent"}) total[key] = Num(total, key) + Num(result, key);
    total["each"].push_back(result);
  }
  if (!complete) total["error"] = "a client gave no result";
  return total;
}

// 64 clients against one meterd on PostgreSQL, then against two on the same database (32 each,
// both at once), beside the SQLite figure and the echo reference of the throughput phase.
void PostgreSql(const Options& o) {
  // max_connections=50 is the cluster's setting for the two meterds together.
  testsupport::PostgresCluster cluster({"max_connections=50"});
  if (!cluster.Ok() || !cluster.CreateDatabase("meter")) {
    std::fprintf(stderr, "bench: no PostgreSQL rows, the cluster did not start: %s\n", cluster.Error().c_str());
    g_json["postgresql"] = json{{"error", cluster.Error()}};
    g_table.Add("meterd on PostgreSQL, pairs/s, 64 clients", "n/a", "the private cluster did not start", "");
    return;
  }
  std::string uri = cluster.Uri("meter");
  std::vector<Service> instances;
  for (int i = 0; i < 2; ++i) {
    // Both instances get the same store URI and separate data folders. If either fails to start,
    // every started one is stopped and the phase ends with an error row.
    instances.push_back(StartMeterd(g_work + "/pg" + std::to_string(i), {"--store", uri}, false));
    if (instances.back().rpc.empty()) {
      g_json["postgresql"] = json{{"error", "meterd did not start on the PostgreSQL store"}};
      g_table.Add("meterd on PostgreSQL, pairs/s, 64 clients", "n/a", "meterd did not start on the store", "");
      for (auto& s : instances) Stop(s.child);
      return;
    }
  }
  // The app is added only through the first instance; the second runs on the same store.
  Ctl(instances[0], {"apps", "add", "benchapp", "--seats", "1000000"});
  Range sqlite = Summarize(g_sqlite64), echo = Summarize(g_echo64);
  json rows = json::array();
  int round = 0;
  for (int count : {1, 2}) {
    std::vector<double> rate, ofSqlite, ofEcho;
    long rejected = 0, lost = 0, resent = 0;
    json runs = json::array();
    for (int r = 0; r < o.repeats; ++r) {
      std::vector<std::vector<std::string>> clients;
      // One instance: one client process of 64 clients. Two instances: two processes of 32, one
      // per instance, running together.
      for (int i = 0; i < count; ++i)
        clients.push_back({"pairs", "--target", instances[i].rpc, "--clients", std::to_string(64 / count), "--seconds",
                           std::to_string(o.seconds), "--user", "pg" + std::to_string(round++) + "-"});
      json result = RunClients(clients);
      runs.push_back(result);
      // A total with an error counts as rate 0, so the failure shows in the range.
      double pr = result.contains("error") ? 0 : Num(result, "rate");
      rate.push_back(pr);
      // Each run is compared with the SQLite and echo runs of the same index; an index past those
      // lists is skipped.
      if (r < static_cast<int>(g_sqlite64.size()) && g_sqlite64[r] > 0) ofSqlite.push_back(pr / g_sqlite64[r]);
      if (r < static_cast<int>(g_echo64.size()) && g_echo64[r] > 0) ofEcho.push_back(pr / (g_echo64[r] / 2));
      rejected += static_cast<long>(Num(result, "rejected"));
      lost += static_cast<long>(Num(result, "lost"));
      resent += static_cast<long>(Num(result, "resent"));
    }
    Range pairs = Summarize(rate), shareSqlite = Summarize(ofSqlite), shareEcho = Summarize(ofEcho);
    char counts[128];
    std::snprintf(counts, sizeof counts, "; rejected %ld, lost %ld, resent %ld", rejected, lost, resent);
    std::string what = count == 1 ? "meterd on PostgreSQL, 1 instance, pairs/s, 64 clients"
                                  : "meterd on PostgreSQL, 2 instances together, pairs/s, 64 clients (32 each)";
    g_table.Add(what + counts, Show(pairs, "%.0f"),
                "SQLite " + Show(sqlite, "%.0f") + "; echo " + Show(echo, "%.0f") + " round trips/s",
                Show(shareSqlite, "%.2f") + " of SQLite, " + Show(shareEcho, "%.2f") + " of echo/2");
    rows.push_back({{"instances", count},
                    {"clients", 64},
                    {"pairs_per_s", ToJson(pairs)},
                    {"sqlite_pairs_per_s", ToJson(sqlite)},
                    {"echo_round_trips_per_s", ToJson(echo)},
                    {"ratio_to_sqlite", ToJson(shareSqlite)},
                    {"ratio_to_echo_half", ToJson(shareEcho)},
                    {"rejected", rejected},
                    {"lost", lost},
                    {"resent", resent},
                    {"runs", runs}});
    std::fprintf(stderr, "bench: PostgreSQL, %d instance(s): pairs %s, %s of SQLite\n", count,
                 Show(pairs, "%.0f").c_str(), Show(shareSqlite, "%.2f").c_str());
  }
  g_json["postgresql"] = rows;
  for (auto& s : instances) Stop(s.child);
  cluster.Stop();
}

// Registrations and memory at 10k and 60k agents, then the steady state at 60k: every agent keeps
// alive once per interval and every keep-alive writes (--last-seen-lag 0); meterd's CPU over that
// window includes its once-a-second expiry pass.
void Scale(const Options& o) {
  // Each repeat registers 10,000 agents, then 50,000 more, then keeps all 60,000 alive for
  // kSteadySeconds.
  const long kCheckpoints[] = {10000, 60000};
  // 60,000 agents over 150 s makes the 400 keep-alives per second passed to the client.
  const double kInterval = 150;  // meterd's default keep-alive interval
  const double kSteadySeconds = 4;
  std::vector<double> perAgent10, perAgent60, cpuPerRegistration, rss10, rss60, rssBase, steadyCore, idleCore;
  long rejected = 0, lost = 0, resent = 0;
  for (int r = 0; r < o.repeats; ++r) {
    Service meterd = StartMeterd(g_work + "/scale" + std::to_string(r), {"--last-seen-lag", "0"});
    pid_t pid = meterd.child.pid;
    rssBase.push_back(static_cast<double>(RssKb(pid)));
    // The client has a stdin pipe. It reports one line per checkpoint and is answered "go" each
    // time, then sends one line after the steady window and receives "end".
    Child c = Spawn({g_paths.client, "scale", "--target", meterd.rpc, "--clients", "64", "--agents",
                     std::to_string(kCheckpoints[0]), std::to_string(kCheckpoints[1]), "--keepalive-rate",
                     std::to_string(kCheckpoints[1] / kInterval), "--seconds", std::to_string(kSteadySeconds), "--user",
                     "s" + std::to_string(r) + "-"},
                    true, false);
    double cpu = CpuSeconds(pid);
    long previous = 0;
    std::string line;
    for (long checkpoint : kCheckpoints) {
      // If a checkpoint line misses its 240 s, the rest of the checkpoints are skipped, but the
      // steady line is still awaited.
      if (!ReadLine(c, line, 240)) break;
      auto j = json::parse(line, nullptr, false);
      double now = CpuSeconds(pid);
      // The first checkpoint covers 10,000 agents and the second 50,000. 2.5 s for the second
      // gives 1e6 * 2.5 / 50,000 = 50 us per agent. CPU per registration likewise uses only the
      // CPU since the previous checkpoint.
      long n = checkpoint - previous;
      (checkpoint == kCheckpoints[0] ? perAgent10 : perAgent60).push_back(1e6 * Num(j, "seconds") / n);
      cpuPerRegistration.push_back(1e6 * (now - cpu) / n);
      (checkpoint == kCheckpoints[0] ? rss10 : rss60).push_back(static_cast<double>(RssKb(pid)));
      rejected += static_cast<long>(Num(j, "rejected"));
      lost += static_cast<long>(Num(j, "lost"));
      resent += static_cast<long>(Num(j, "resent"));
      cpu = now;
      previous = checkpoint;
      WriteLine(c, "go");
    }
    // Share of a core = CPU / wall * 100: 0.08 s over 4 s is 2%. Wall runs from the last "go" to
    // the steady line.
    double before = CpuSeconds(pid);
    auto start = Clock::now();
    if (ReadLine(c, line, 60)) {
      double used = CpuSeconds(pid) - before, wall = Seconds(Clock::now() - start);
      steadyCore.push_back(100 * used / wall);
      auto j = json::parse(line, nullptr, false);
      rejected += static_cast<long>(Num(j, "rejected"));
      lost += static_cast<long>(Num(j, "lost"));
      resent += static_cast<long>(Num(j, "resent"));
    }
    // Quiet: the expiry pass alone, over 60k registrations.
    before = CpuSeconds(pid);
    start = Clock::now();
    ::usleep(2'000'000);
    idleCore.push_back(100 * (CpuSeconds(pid) - before) / Seconds(Clock::now() - start));
    WriteLine(c, "end");
    Stop(c);
    Stop(meterd.child);
    // Each repeat starts on an empty folder.
    fs::remove_all(meterd.folder);
  }
  Range a10 = Summarize(perAgent10), a60 = Summarize(perAgent60), cpuReg = Summarize(cpuPerRegistration);
  Range r10 = Summarize(rss10), r60 = Summarize(rss60), base = Summarize(rssBase);
  Range steady = Summarize(steadyCore), idle = Summarize(idleCore);
  char counts[96];
  std::snprintf(counts, sizeof counts, "; rejected %ld, lost %ld, resent %ld", rejected, lost, resent);
  g_table.Add(std::string("registration, 64 in flight: wall time per agent (first 10k / next 50k)") + counts,
              Show(a10, "%.0f") + " / " + Show(a60, "%.0f") + " us", "meterd CPU " + Show(cpuReg, "%.0f") + " us each",
              "");
  g_table.Add("meterd RSS: empty / 10k agents / 60k agents",
              Show(base, "%.1f", 1.0 / 1024) + " / " + Show(r10, "%.1f", 1.0 / 1024) + " / " +
                  Show(r60, "%.1f", 1.0 / 1024) + " MB",
              "", r60.empty ? "" : std::to_string((r60.median - base.median) / 60000).substr(0, 4) + " kB per agent");
  g_table.Add("steady state, 60k agents keeping alive every 150 s (400/s), every keep-alive writes",
              Show(steady, "%.2f") + " % of a core", "expiry pass alone " + Show(idle, "%.2f") + " %", "");
  g_json["scale"] = {{"registration_wall_us_per_agent_first_10k", ToJson(a10)},
                     {"registration_wall_us_per_agent_next_50k", ToJson(a60)},
                     {"registration_meterd_cpu_us", ToJson(cpuReg)},
                     {"rss_kb_empty", ToJson(base)},
                     {"rss_kb_10k", ToJson(r10)},
                     {"rss_kb_60k", ToJson(r60)},
                     {"steady_keepalive_core_percent", ToJson(steady)},
                     {"expiry_only_core_percent", ToJson(idle)},
                     {"rejected", rejected},
                     {"lost", lost},
                     {"resent", resent}};
}

// meterd's start on a database of 100k registrations and 1M usage rows. Agent numbers are 16 bits,
// so past 65534 they repeat: the rows stand for load work, not for a state meterd would reach.
void StartTime(const Options& o) {
  std::string folder = g_work + "/start";
  // A first start, then stop, leaves meterd's tables in place for the inserts below.
  Service first = StartMeterd(folder);
  Stop(first.child);
  sqlite3* db = nullptr;
  sqlite3_open((folder + "/meterd.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* reg = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO registrations(number, agent, user, identity, rpc_address, notify_address, last_seen, "
                     "registered) VALUES(?,?,?,?,?,?,?,?)",
                     -1, &reg, nullptr);
  int64_t now = std::time(nullptr);
  for (int i = 0; i < 100000; ++i) {
    std::string user = "u" + std::to_string(i) + "@Bench@Acme";
    // The identity is the user name padded with NULs to 64 + 50 = 114 bytes. "u0@Bench@Acme" (13
    // chars) gets 101.
    std::string identity = user + std::string(64 - user.size() + 50, '\0');
    // Bytes 4 and 5 carry i's low 16 bits; the rest after the first four are zero.
    uint8_t address[16] = {127, 0, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    sqlite3_bind_int64(reg, 1, i + 1);
    sqlite3_bind_int64(reg, 2, i % 65534 + 1);
    sqlite3_bind_text(reg, 3, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(reg, 4, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(reg, 5, address, 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(reg, 6, address, 16, SQLITE_TRANSIENT);
    sqlite3_bind_int64(reg, 7, now);
    sqlite3_bind_int64(reg, 8, now);
    sqlite3_step(reg);
    sqlite3_reset(reg);
  }
  sqlite3_finalize(reg);
  sqlite3_stmt* usage = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO usage(kind, app, user, registration, started, ended) VALUES('metered',?,?,?,?,?)",
                     -1, &usage, nullptr);
  for (int i = 0; i < 1000000; ++i) {
    std::string user = "u" + std::to_string(i % 100000) + "@Bench@Acme";
    sqlite3_bind_text(usage, 1, i % 2 ? "EDIT" : "XCLOCK", -1, SQLITE_STATIC);
    sqlite3_bind_text(usage, 2, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(usage, 3, i % 100000 + 1);
    // One row per second over the last 1,000,000 s, each 60 s long. Names alternate between two
    // programs, and registrations cycle through 1 to 100,000.
    sqlite3_bind_int64(usage, 4, now - 1000000 + i);
    sqlite3_bind_int64(usage, 5, now - 1000000 + i + 60);
    sqlite3_step(usage);
    sqlite3_reset(usage);
  }
  sqlite3_finalize(usage);
  // Only the commit's result is checked.
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // In WAL mode this folds the log into the database file and empties it, so meterd starts on a
  // single file.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) std::fprintf(stderr, "bench: could not fill the start-up database\n");
  std::vector<double> starts;
  long rss = 0;
  // startSeconds runs from spawn to meterd's first line. RSS is taken from the last repeat only.
  for (int r = 0; r < o.repeats; ++r) {
    Service s = StartMeterd(folder);
    starts.push_back(s.startSeconds * 1000);
    rss = RssKb(s.child.pid);
    Stop(s.child);
  }
  Range start = Summarize(starts);
  g_table.Add("meterd start on 100k registrations and 1M usage rows", Show(start, "%.0f") + " ms",
              "RSS " + std::to_string(rss / 1024) + " MB", "");
  g_json["start"] = {{"ms", ToJson(start)}, {"rss_kb", rss}};
  fs::remove_all(folder);
}

// One request+return every 10 ms, quiet and then while another process writes a large file
// with fsync to the same filesystem as meterd's database.
void DiskPressure(const Options& o) {
  std::string folder = g_work + "/disk";
  Service meterd = StartMeterd(folder);
  Ctl(meterd, {"apps", "add", "benchapp", "--seats", "1000"});
  struct statvfs vfs{};
  ::statvfs(folder.c_str(), &vfs);
  // Free space in MiB for this user. The write is capped at an eighth of it: 4,000 MiB free gives
  // 500 MB even with the 1024 default.
  long freeMb = static_cast<long>(vfs.f_bavail * vfs.f_frsize / (1 << 20));
  long ddMb = std::min(o.ddMegabytes, freeMb / 8);
  auto probe = [&](const std::string& user, double seconds) {
    // A pair every 10 ms for `seconds`. The loaded probe gets 0 and is ended by SIGTERM once dd
    // finishes.
    return Spawn({g_paths.client, "probe", "--target", meterd.rpc, "--interval-ms", "10", "--seconds",
                  std::to_string(seconds), "--user", user},
                 false, false);
  };
  auto finish = [](Child& c) {
    // Reads one JSON line within 120 s, then stops the probe. A missing or unparseable line reads
    // as zeros through Num.
    std::string line;
    json j;
    if (ReadLine(c, line, 120)) j = json::parse(line, nullptr, false);
    Stop(c);
    return j;
  };
  std::vector<double> q50, q99, qmax, d50, d99, dmax, ddSeconds;
  long late = 0, lost = 0, resent = 0, rejected = 0;
  for (int r = 0; r < o.repeats; ++r) {
    Child quiet = probe("q" + std::to_string(r) + "-", 3);
    json j = finish(quiet);
    q50.push_back(Num(j, "p50_us"));
    q99.push_back(Num(j, "p99_us"));
    qmax.push_back(Num(j, "max_us"));
    // Under 256 MB the dd half is skipped, but the quiet figures are still gathered.
    if (ddMb < 256) continue;
    Child loaded = probe("d" + std::to_string(r) + "-", 0);
    ::usleep(300'000);  // the probe registers first
    auto start = Clock::now();
    // conv=fsync makes dd flush the file before it exits. The file goes into meterd's own folder,
    // so the same filesystem.
    Run({"dd", "if=/dev/zero", "of=" + folder + "/ballast", "bs=1M", "count=" + std::to_string(ddMb), "conv=fsync"});
    ddSeconds.push_back(Seconds(Clock::now() - start));
    ::kill(loaded.pid, SIGTERM);
    j = finish(loaded);
    fs::remove(folder + "/ballast");
    d50.push_back(Num(j, "p50_us"));
    d99.push_back(Num(j, "p99_us"));
    dmax.push_back(Num(j, "max_us"));
    // Calls that took longer than the 0.75 s allowance.
    late += static_cast<long>(Num(j, "past_allowance"));
    lost += static_cast<long>(Num(j, "lost"));
    resent += static_cast<long>(Num(j, "resent"));
    rejected += static_cast<long>(Num(j, "rejected"));
  }
  Stop(meterd.child);
  fs::remove_all(folder);
  Range Q50 = Summarize(q50), Q99 = Summarize(q99), QM = Summarize(qmax);
  Range D50 = Summarize(d50), D99 = Summarize(d99), DM = Summarize(dmax), T = Summarize(ddSeconds);
  char counts[160];
  std::snprintf(counts, sizeof counts,
                "pair every 10 ms during dd of %ld MB conv=fsync (%s s); past 0.75 s %ld, resent %ld, lost %ld, "
                "rejected %ld",
                ddMb, Show(T, "%.0f").c_str(), late, resent, lost, rejected);
  g_table.Add(std::string("disk pressure: ") + counts + "; p50 / p99 / max",
              ddMb < 256 ? "skipped: little free disk"
                         : Show(D50, "%.2f", 1e-3) + " / " + Show(D99, "%.1f", 1e-3) + " / " + Show(DM, "%.0f", 1e-3) +
                               " ms",
              "quiet " + Show(Q50, "%.2f", 1e-3) + " / " + Show(Q99, "%.2f", 1e-3) + " / " + Show(QM, "%.1f", 1e-3) +
                  " ms",
              DM.empty ? "" : std::to_string(DM.median / 750000).substr(0, 4) + " of the agent's 0.75 s");
  g_json["disk_pressure"] = {{"dd_mb", ddMb},          {"dd_seconds", ToJson(T)},   {"quiet_p50_us", ToJson(Q50)},
                             {"quiet_p99_us", ToJson(Q99)}, {"quiet_max_us", ToJson(QM)}, {"p50_us", ToJson(D50)},
                             {"p99_us", ToJson(D99)},    {"max_us", ToJson(DM)},      {"past_allowance", late},
                             {"resent", resent},         {"lost", lost},              {"rejected", rejected},
                             {"allowance_us", 750000}};
}

// ---- the agent on Xvfb ----

// Knows when each of the agent's calls reaches meterd: from the kernel's receive stamp on a packet
// socket on loopback where that is allowed (CAP_NET_RAW), else at a relay between the agent and
// meterd (which adds a loopback hop each way to every call).
class CallWatch {
 public:
  struct Seen {
    // The procedure number from the call's payload, 0 when the payload was too short or a reply
    // had no call to match.
    uint16_t procedure;
    double at;  // CLOCK_REALTIME seconds
  };

  // The address is stored in network order, as it appears in packet headers. A packet socket bound
  // to lo, with nanosecond stamps, is tried first. If it cannot be opened or bound, two loopback
  // UDP sockets relay instead: front faces the agent and back faces meterd, and only front gets
  // stamps.
  explicit CallWatch(const std::string& service) : m_service(service) {
    auto colon = service.rfind(':');
    m_upstream.sin_family = AF_INET;
    inet_pton(AF_INET, service.substr(0, colon).c_str(), &m_upstream.sin_addr);
    m_upstream.sin_port = htons(static_cast<uint16_t>(std::stoi(service.substr(colon + 1))));
    int on = 1;
    m_tap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (m_tap >= 0) {
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
      ::setsockopt(m_tap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      if (at.sll_ifindex == 0 || ::bind(m_tap, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(m_tap);
        m_tap = -1;
      }
    }
    if (m_tap >= 0) return;
    m_front = Socket();
    m_back = Socket();
    ::setsockopt(m_front, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  ~CallWatch() {
    for (int fd : {m_tap, m_front, m_back})
      if (fd >= 0) ::close(fd);
  }
  bool Relaying() const { return m_tap < 0; }
  // Where the agent is to send its calls.
  std::string Address() const {
    // With the tap, the agent talks to meterd directly; when relaying, it talks to the front
    // socket's kernel-chosen port.
    if (!Relaying()) return m_service;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(m_front, reinterpret_cast<sockaddr*>(&a), &n);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // The sockets the caller polls and hands back to Ready.
  std::vector<int> Fds() const { return Relaying() ? std::vector<int>{m_front, m_back} : std::vector<int>{m_tap}; }
  void Ready(int fd) {
    if (fd == m_tap) Tapped();
    else if (fd == m_front) FromAgent();
    else if (fd == m_back) FromService();
  }
  // Appended in the order seen; AgentDecisions searches them by procedure and time.
  std::vector<Seen> calls, replies;

  // CLOCK_REALTIME is the clock of the kernel's SCM_TIMESTAMPNS stamps, so the stamps, these
  // readings and the X event times can be compared.
  static double Now() {
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  static int Socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  // Receives one datagram with its kernel stamp; -1 when none is waiting.
  ssize_t Receive(int fd, uint8_t* buffer, size_t size, void* from, socklen_t fromSize, double& at) {
    // MSG_DONTWAIT makes an empty socket return -1, so callers loop until then to drain it. `at`
    // holds the read time unless a kernel stamp replaces it.
    char control[256];
    iovec io{buffer, size};
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = fromSize;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    at = Now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); n >= 0 && c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        at = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      }
    return n;
  }

  void Call(const uint8_t* data, ssize_t n, double at) {
    // Reads the procedure from payload bytes 10-11, big-endian. Shorter payloads record 0.
    uint16_t procedure = n >= 12 ? be::Load16(data + 10) : 0;
    calls.push_back({procedure, at});
    m_pending.push_back(procedure);
  }
  void Reply(double at) {
    // Replies are matched to calls first in, first out: each reply takes the oldest call still
    // waiting. A reply with none waiting gets 0.
    uint16_t procedure = 0;
    if (!m_pending.empty()) {
      procedure = m_pending.front();
      m_pending.pop_front();
    }
    replies.push_back({procedure, at});
  }

  // IPv4 packets on loopback: calls to meterd's port and replies from it.
  void Tapped() {
    // A SOCK_DGRAM packet socket delivers packets without the link-layer header, so the buffer
    // starts at the IPv4 header.
    uint8_t packet[65536];
    sockaddr_ll from{};
    double at;
    ssize_t n;
    while ((n = Receive(m_tap, packet, sizeof packet, &from, sizeof from, at)) >= 0) {
      // On loopback each packet is seen once outgoing and once incoming, so skipping outgoing
      // counts it once. 28 bytes is the minimal IPv4 plus UDP header, and byte 9 is the protocol.
      if (from.sll_pkttype == PACKET_OUTGOING || n < 28 || packet[9] != IPPROTO_UDP) continue;
      // Header length is the low nibble times four: 0x45 gives 20 bytes.
      size_t ip = (packet[0] & 0x0F) * 4u;
      if (static_cast<size_t>(n) < ip + 8) continue;
      const uint8_t* udp = packet + ip;
      // The destination address is at offset 16 and the UDP destination port at offset 2. The
      // source address is at 12 and the source port at 0. All are compared in network order with
      // meterd's address.
      bool toService = std::memcmp(packet + 16, &m_upstream.sin_addr, 4) == 0 && std::memcmp(udp + 2, &m_upstream.sin_port, 2) == 0;
      bool fromService = std::memcmp(packet + 12, &m_upstream.sin_addr, 4) == 0 && std::memcmp(udp, &m_upstream.sin_port, 2) == 0;
      if (toService) Call(udp + 8, n - static_cast<ssize_t>(ip) - 8, at);
      else if (fromService) Reply(at);
    }
  }

  void FromAgent() {
    uint8_t buffer[65536];
    double at;
    ssize_t n;
    // Keeps the sender's address in m_agent, so replies go back to the last sender.
    while ((n = Receive(m_front, buffer, sizeof buffer, &m_agent, sizeof m_agent, at)) >= 0) {
      Call(buffer, n, at);
      ::sendto(m_back, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&m_upstream), sizeof m_upstream);
    }
  }
  void FromService() {
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = ::recv(m_back, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      // m_back has no stamps, so replies are timed when read.
      Reply(Now());
      ::sendto(m_front, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&m_agent), sizeof m_agent);
    }
  }

  std::string m_service;
  int m_tap = -1, m_front = -1, m_back = -1;
  sockaddr_in m_upstream{}, m_agent{};
  // Procedures of calls still waiting, oldest first, for Reply to match.
  std::deque<uint16_t> m_pending;
};

struct XSeen {
  int type;
  Window window;
  double at;
};

class Desktop {
 public:
  Desktop(Display* d, CallWatch& watch) : m_d(d), m_watch(watch) {
    // SubstructureNotify on the root reports maps, unmaps and destroys of top-level windows.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XFlush(d);
  }
  std::vector<XSeen> events;

  // Watches the calls and reads the desktop's events until `done` or the time is up.
  bool PumpUntil(const std::function<bool()>& done, double timeout) {
    // Each X event is timed when read. Maps of override-redirect windows, such as menus, and
    // synthetic unmaps are left out. Events are drained before `done` runs, so it sees everything
    // queued. The 50 ms cap on poll keeps time-based conditions checked at least that often.
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
      while (XPending(m_d)) {
        XEvent e;
        XNextEvent(m_d, &e);
        double at = CallWatch::Now();
        if (e.type == MapNotify && e.xmap.event == DefaultRootWindow(m_d) && !e.xmap.override_redirect)
          events.push_back({MapNotify, e.xmap.window, at});
        else if (e.type == UnmapNotify && e.xunmap.event == DefaultRootWindow(m_d) && !e.xunmap.send_event)
          events.push_back({UnmapNotify, e.xunmap.window, at});
        else if (e.type == DestroyNotify && e.xdestroywindow.event == DefaultRootWindow(m_d))
          events.push_back({DestroyNotify, e.xdestroywindow.window, at});
      }
      if (done()) return true;
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      std::vector<pollfd> fds{{ConnectionNumber(m_d), POLLIN, 0}};
      for (int fd : m_watch.Fds()) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), std::min(left, 50));
      // Index 0 is the X connection, whose events the next XPending picks up; the others go to the
      // watch.
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) m_watch.Ready(fds[i].fd);
    }
  }
  const XSeen* Find(int type, double after, Window w = 0) const {
    // Window 0 matches any window.
    for (auto& e : events)
      if (e.type == type && e.at >= after && (w == 0 || e.window == w)) return &e;
    return nullptr;
  }
  void PressEscape(Window w) {
    // A synthetic KeyPress with no release, sent to `w` with KeyPressMask.
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = m_d;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(m_d);
    e.xkey.same_screen = True;
    e.xkey.keycode = XKeysymToKeycode(m_d, XK_Escape);
    XSendEvent(m_d, w, False, KeyPressMask, &e);
    XFlush(m_d);
  }

 private:
  Display* m_d;
  CallWatch& m_watch;
};

const CallWatch::Seen* FindSeen(const std::vector<CallWatch::Seen>& list, uint16_t procedure, double after) {
  for (auto& s : list)
    if (s.procedure == procedure && s.at >= after) return &s;
  return nullptr;
}

void AgentDecisions(const Options& o) {
  auto skip = [](const std::string& why) {
    g_table.Add("agent: window mapped -> request at the service", "skipped: " + why, "", "");
    g_json["agent"] = {{"skipped", why}};
  };
  // The tools must be on PATH; a missing one skips the phase.
  if (Run({"sh", "-c", "command -v Xvfb && command -v xlogo && command -v xeyes"}) != 0)
    return skip("Xvfb, xlogo or xeyes missing");
  std::string folder = g_work + "/agent";
  // The variables set here reach the vines tool and the agent, which are spawned later from this
  // process.
  fs::create_directories(folder + "/vines");
  ::chmod((folder + "/vines").c_str(), 0700);
  ::setenv("VINES_DIRECTORY", (folder + "/directory.ini").c_str(), 1);
  ::setenv("VINES_STATE_DIR", (folder + "/vines").c_str(), 1);
  ::unsetenv("METER_BACKEND");
  // -displayfd 1 makes Xvfb write its display number to stdout, which is the pipe read here.
  Child xvfb = Spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  std::string number;
  if (!ReadLine(xvfb, number, 20)) {
    Stop(xvfb);
    return skip("Xvfb did not start");
  }
  std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  Display* d = nullptr;
  // Up to 100 tries, 50 ms apart: about 5 s.
  for (int i = 0; i < 100 && !(d = XOpenDisplay(display.c_str())); ++i) ::usleep(50'000);
  if (!d) {
    Stop(xvfb);
    return skip("cannot open the Xvfb display");
  }
  Service meterd = StartMeterd(folder + "/meterd");
  // xlogo has seats to grant; xeyes has none, so it is refused.
  Ctl(meterd, {"apps", "add", "xlogo", "--seats", "100"});
  Ctl(meterd, {"apps", "add", "xeyes", "--seats", "0"});
  CallWatch watch(meterd.rpc);
  const std::string service = "Meter Service@Servers@Acme", user = "bench@Sales@Acme";
  // The directory points the agent at watch.Address(), which when relaying is the relay rather
  // than meterd.
  Run({g_paths.vines, "directory", "add-service", service, watch.Address()});
  Run({g_paths.vines, "directory", "set-attribute", user + ":!setstlegal", "\"" + service + "\""});
  Run({g_paths.vines, "login", user});
  Desktop desktop(d, watch);
  Child agent = Spawn({g_paths.agent});
  // The map's time is when this process reads the event: where allowed, it runs ahead of the
  // busy machine's other work so that the stopwatch is not the late one (children start plain).
  sched_param realtime{1};
  bool prompt = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &realtime) == 0;
  // Ready once the names are loaded and the line has been quiet for a moment.
  bool ready = desktop.PumpUntil([&] { return FindSeen(watch.replies, 31, 0) != nullptr; }, 20);
  size_t seen = 0;
  auto quiet = Clock::now();
  // Then waits for 300 ms without a new call, up to 5 s.
  desktop.PumpUntil(
      [&] {
        if (watch.calls.size() != seen) seen = watch.calls.size(), quiet = Clock::now();
        return Clock::now() - quiet > std::chrono::milliseconds(300);
      },
      5);
  std::vector<double> toRequest, toHidden;
  int failures = 0;
  for (int t = 0; ready && t < o.agentTrials; ++t) {
    // Granted: xlogo maps, the agent asks for a seat; closing it returns the seat.
    double start = CallWatch::Now();
    Child program = Spawn({"xlogo"});
    const XSeen* map = nullptr;
    const CallWatch::Seen* request = nullptr;
    // Waits up to 10 s for a map, a call 4 and a reply 4, all after `start`. The figure is the
    // call's stamp minus the map's, in ms.
    bool ok = desktop.PumpUntil(
        [&] {
          map = desktop.Find(MapNotify, start);
          request = FindSeen(watch.calls, 4, start);
          return map && request && FindSeen(watch.replies, 4, start);
        },
        10);
    if (ok) toRequest.push_back((request->at - map->at) * 1e3);
    else ++failures;
    double closed = CallWatch::Now();
    Stop(program);
    // After xlogo is stopped, waits up to 5 s for a reply to procedure 5.
    desktop.PumpUntil([&] { return FindSeen(watch.replies, 5, closed) != nullptr; }, 5);

    // Refused: xeyes has no seats; the agent hides it, asks about the waiting list (Escape: no)
    // and closes it.
    start = CallWatch::Now();
    program = Spawn({"xeyes"});
    const XSeen* hidden = nullptr;
    ok = desktop.PumpUntil(
        [&] {
          map = desktop.Find(MapNotify, start);
          // Only an unmap of the same window that mapped counts as hidden.
          hidden = map ? desktop.Find(UnmapNotify, map->at, map->window) : nullptr;
          return hidden != nullptr;
        },
        10);
    if (ok) toHidden.push_back((hidden->at - map->at) * 1e3);
    else ++failures;
    Window programWindow = map ? map->window : 0;
    const XSeen* box = nullptr;
    if (hidden &&
        desktop.PumpUntil(
            [&] {
              for (auto& e : desktop.events)
                if (e.type == MapNotify && e.at >= hidden->at && e.window != programWindow) return (box = &e) != nullptr;
              return false;
            },
            10))
      desktop.PressEscape(box->window);
    // Waits up to 5 s for the program's window to be destroyed; the program is stopped either way.
    desktop.PumpUntil([&] { return desktop.Find(DestroyNotify, start, programWindow) != nullptr; }, 5);
    Stop(program);
    seen = watch.calls.size();
    quiet = Clock::now();
    // 200 ms without calls before the next trial.
    desktop.PumpUntil(
        [&] {
          if (watch.calls.size() != seen) seen = watch.calls.size(), quiet = Clock::now();
          return Clock::now() - quiet > std::chrono::milliseconds(200);
        },
        5);
  }
  sched_param plain{0};
  // Back to the plain scheduler only if the switch succeeded.
  if (prompt) ::sched_setscheduler(0, SCHED_OTHER, &plain);
  Stop(agent);
  Run({g_paths.vines, "logout"});
  XCloseDisplay(d);
  Stop(meterd.child);
  Stop(xvfb);
  // Without registration there are no trials: the phase is skipped after cleanup.
  if (!ready) return skip("the agent did not register with meterd");
  Range req = Summarize(toRequest), hid = Summarize(toHidden);
  // The echo RTT is in us and the agent figures in ms.
  double rtt = g_echoRtt50.empty ? 0 : g_echoRtt50.median / 1e3;  // ms
  auto ratio = [&](const Range& r) {
    // Rounded to a whole multiple: 1.3 ms over 0.05 ms gives "26x UDP RTT".
    return rtt > 0 && !r.empty ? std::to_string(static_cast<int>(r.median / rtt + 0.5)) + "x UDP RTT" : "";
  };
  std::string trials = std::to_string(toRequest.size()) + "+" + std::to_string(toHidden.size()) + " trials";
  if (failures) trials += ", " + std::to_string(failures) + " without an answer";
  g_table.Add("agent on Xvfb: xlogo mapped -> seat request at the service (" + trials + ")", Show(req, "%.2f") + " ms",
              "echo RTT p50 " + Show(g_echoRtt50, "%.0f") + " us", ratio(req));
  g_table.Add(std::string("agent on Xvfb: xeyes mapped -> hidden after a refusal") +
                  (watch.Relaying() ? " (through the timing relay: no packet socket)" : ""),
              Show(hid, "%.2f") + " ms", "", ratio(hid));
  g_json["agent"] = {{"map_to_request_ms", ToJson(req)},
                     {"map_to_hidden_ms", ToJson(hid)},
                     {"trials", o.agentTrials},
                     {"failures", failures},
                     {"stopwatch_realtime", prompt},
                     {"stamped_at", watch.Relaying() ? "relay" : "packet socket"},
                     {"echo_rtt_p50_us", ToJson(g_echoRtt50)}};
}

std::string Sibling(const std::string& self, const std::string& name) {
  return fs::path(self).parent_path() / name;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bench_meterd: meterd against a same-run UDP echo reference, scale, start-up, disk, agent"};
  Options o;
  std::string jsonPath;
  app.add_option("--seconds", o.seconds, "measured window of each throughput run")->capture_default_str();
  app.add_option("--repeats", o.repeats, "runs of each figure (median, min-max)")->capture_default_str();
  app.add_option("--dd-mb", o.ddMegabytes, "size of the concurrent fsync'ed write")->capture_default_str();
  app.add_option("--json", jsonPath, "where the figures go as JSON (default: beside this program)");
  app.add_option("--meterd", g_paths.meterd, "the meterd to measure (to compare builds)")->capture_default_str();
  app.add_option("--agent", g_paths.agent, "the ZENTORIX.EXE to measure, its libraries beside it")->capture_default_str();
  app.add_option("--clients", o.clients, "client counts of the throughput rows (64 is the PostgreSQL rows' reference)")
      ->capture_default_str();
  // A CLI11 flag whose name starts with "!" sets its option false when given.
  app.add_flag("!--no-agent", o.agent, "skip the agent on Xvfb");
  app.add_flag("!--no-disk", o.disk, "skip the disk-pressure row");
  app.add_flag("!--no-scale", o.scale, "skip the scale and start-up rows");
  app.add_flag("!--no-postgresql", o.postgresql, "skip the rows of meterd on PostgreSQL");
  CLI11_PARSE(app, argc, argv);
  std::string self = fs::canonical("/proc/self/exe");
  if (jsonPath.empty()) jsonPath = Sibling(self, "bench_meterd.json");
  // Writes to a pipe or socket whose other end has closed then fail with an error instead of
  // ending the benchmark.
  std::signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/bench-meterd-XXXXXX";
  g_work = ::mkdtemp(pattern);
  auto start = Clock::now();
  std::string loadBefore = LoadAverage();
  std::time_t wall = std::time(nullptr);
  char when[64];
  // The start time in UTC.
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&wall));
  g_json["started"] = when;
  g_json["cores"] = ::sysconf(_SC_NPROCESSORS_ONLN);
  g_json["load_before"] = loadBefore;

  // Throughput runs first: the PostgreSQL rows use its 64-client figures and the agent rows its
  // echo RTT.
  Throughput(o);
  if (o.postgresql) PostgreSql(o);
  if (o.agent) AgentDecisions(o);
  if (o.scale) Scale(o);
  if (o.scale) StartTime(o);
  if (o.disk) DiskPressure(o);

  g_json["load_after"] = LoadAverage();
  g_json["seconds"] = Seconds(Clock::now() - start);
  std::printf("meterd benchmark, %s, %ld cores, load average %s before and %s after, %.0f s; each figure the median "
              "of %d runs (min-max); calls have a 0.75 s deadline and one resend\n",
              when, ::sysconf(_SC_NPROCESSORS_ONLN), loadBefore.c_str(), LoadAverage().c_str(),
              Seconds(Clock::now() - start), o.repeats);
  g_table.Print();
  // The same figures as the table, written as indented JSON.
  std::ofstream(jsonPath) << g_json.dump(2) << "\n";
  std::printf("\nfigures as JSON: %s\n", jsonPath.c_str());
  fs::remove_all(g_work);
  return 0;
}
