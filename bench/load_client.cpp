// The benchmark's client, in its own process: simulated agents on loopback sockets, each with
// one call in flight (closed loop) or paced. Every call has the agent's allowance as deadline
// and is sent once more on loss; rejected, resent and lost calls are counted. Prints one JSON
// line per phase on stdout; phases that wait for the driver read a line from stdin first.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "protocol/big_endian.h"
#include "protocol/wire_records.h"

namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr auto kAllowance = std::chrono::milliseconds(750);  // the agent's wait for a reply
constexpr size_t kStatusOffset = 4 + 854;                   // a request's verdict in its reply

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int UdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("load_client: socket");
    std::exit(1);
  }
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

std::vector<uint8_t> CallMessage(uint16_t procedure, const uint8_t* args, size_t size) {
  std::vector<uint8_t> m(12 + size, 0);
  be::Store16(&m[8], 1);
  be::Store16(&m[10], procedure);
  std::copy(args, args + size, m.begin() + 12);
  return m;
}

bool IsResults(const std::vector<uint8_t>& reply, size_t size) { return reply.size() >= 4 + size && reply[1] == 2; }

// A reply echoes the user its call named, at `offset` in its record. One that names another user
// was meant for the previous owner of this socket's port (a client process that ended with a
// call in flight): it is no reply to this call.
bool NamesOther(const std::vector<uint8_t>& reply, size_t offset, const std::string& user) {
  if (reply.size() < 4 + offset + 64 || reply[1] != 2) return false;
  const char* name = reinterpret_cast<const char*>(&reply[4 + offset]);
  return std::string(name, strnlen(name, 64)) != user;
}

struct AgentId {
  uint32_t registration;
  uint16_t agent;
};

struct Slot {
  int fd = -1;
  bool busy = false;       // an operation is under way
  bool inCall = false;     // a datagram is awaited
  bool resent = false;     // the call in flight was sent twice
  Time deadline{}, opStart{}, drainUntil{};
  bool draining = false;   // a copy of a resent call may still come back: wait it out
  std::vector<uint8_t> message, held;
  int step = 0;            // pairs: 0 request, 1 return
  bool broken = false;     // the operation lost a call: not timed
  std::vector<AgentId> agents;
  size_t cursor = 0;
  std::string user;  // registration: the user it registers
};

struct Stats {
  long ops = 0, rejected = 0, lost = 0, resent = 0, late = 0;
  std::vector<double> latencies;  // microseconds, operations completed in the window

  nlohmann::json Json(double seconds) {
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
      if (latencies.empty()) return 0.0;
      return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())))];
    };
    return {{"ops", ops},           {"seconds", seconds},        {"rate", seconds > 0 ? ops / seconds : 0.0},
            {"p50_us", at(0.50)},   {"p99_us", at(0.99)},        {"max_us", latencies.empty() ? 0.0 : latencies.back()},
            {"rejected", rejected}, {"lost", lost},              {"resent", resent},
            {"past_allowance", late}};
  }
};

// Runs operations on slots. A mode starts an operation on an idle slot and continues it on each
// reply; the engine owns deadlines, the one resend, and the wait for a resent call's late copy.
class Engine {
 public:
  std::function<bool(Slot&)> start;                            // false: nothing more to start
  std::function<void(Slot&, const std::vector<uint8_t>&)> reply;
  std::function<void(Slot&)> lost = [this](Slot& s) { Done(s, false); };
  std::function<void()> windowOpened = [] {};

  Engine(sockaddr_in target, int slots) : m_target(target), m_slots(static_cast<size_t>(slots)) {
    for (auto& s : m_slots) s.fd = UdpSocket();
    for (auto& s : m_slots) m_fds.push_back({s.fd, POLLIN, 0});
  }
  ~Engine() {
    for (auto& s : m_slots) ::close(s.fd);
  }
  std::vector<Slot>& Slots() { return m_slots; }
  Stats& stats() { return m_stats; }

  void Send(Slot& s, std::vector<uint8_t> message) {
    s.message = std::move(message);
    s.inCall = true;
    s.resent = false;
    s.deadline = Clock::now() + kAllowance;
    Transmit(s);
  }
  void Begin(Slot& s) {
    s.busy = true;
    s.broken = false;
    s.opStart = Clock::now();
  }
  void Done(Slot& s, bool counted) {
    s.busy = false;
    Time now = Clock::now();
    if (!counted || s.broken || now < m_windowStart || now > m_windowEnd) return;
    ++m_stats.ops;
    m_stats.latencies.push_back(Micros(now - s.opStart));
    if (now - s.opStart > kAllowance) ++m_stats.late;
  }
  void Reject(Slot& s) {
    if (Clock::now() >= m_windowStart) ++m_stats.rejected;
    s.broken = true;
  }

  // Runs until `until`, or the stop signal, or (closed loop) nothing more can start. With an
  // interval, operations start at that pace on the next idle slot in turn.
  double Run(Clock::duration warmup, Clock::duration length, Clock::duration interval = {}) {
    Time begin = Clock::now();
    m_windowStart = begin + warmup;
    m_windowEnd = length.count() > 0 ? m_windowStart + length : Time::max();
    m_opened = false;
    Time nextStart = begin;
    size_t turn = 0;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      Time now = Clock::now();
      if (g_stop || now >= m_windowEnd) break;
      if (!m_opened && now >= m_windowStart) {
        m_opened = true;
        windowOpened();
      }
      bool anyBusy = false, started = false;
      if (interval.count() == 0) {
        for (auto& s : m_slots)
          if (!s.busy && !s.draining && start(s)) started = true;
      } else if (now >= nextStart) {
        for (size_t i = 0; i < m_slots.size(); ++i) {
          Slot& s = m_slots[(turn + i) % m_slots.size()];
          if (s.busy || s.draining) continue;
          turn = (turn + i + 1) % m_slots.size();
          if (start(s)) started = true;
          nextStart += interval;
          if (nextStart < now - std::chrono::seconds(1)) nextStart = now;  // no catching up after a stall
          break;
        }
      }
      Time wake = m_windowEnd;
      if (interval.count() != 0) wake = std::min(wake, nextStart);
      for (auto& s : m_slots) {
        if (s.busy) anyBusy = true;
        if (s.inCall) wake = std::min(wake, s.deadline);
        if (s.draining) wake = std::min(wake, s.drainUntil), anyBusy = true;
      }
      if (!anyBusy && !started && interval.count() == 0) break;
      int timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1));
      int ready = ::poll(m_fds.data(), m_fds.size(), std::min(timeout, 100));
      for (size_t i = 0; ready > 0 && i < m_slots.size(); ++i) {
        if (!(m_fds[i].revents & POLLIN)) continue;
        Slot& s = m_slots[i];
        ssize_t n;
        while ((n = ::recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0) {
          if (!s.inCall || s.draining) continue;  // a late copy, or nothing asked
          s.inCall = false;
          std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + n);
          if (s.resent) {
            s.draining = true;
            s.drainUntil = s.deadline;  // the first copy's reply, if any, has come by then
            s.held = std::move(bytes);
          } else {
            reply(s, bytes);
          }
        }
      }
      now = Clock::now();
      for (auto& s : m_slots) {
        if (s.draining && now >= s.drainUntil) {
          s.draining = false;
          if (!s.held.empty()) {
            auto held = std::move(s.held);
            s.held.clear();
            reply(s, held);
          }
        } else if (s.inCall && now >= s.deadline) {
          if (!s.resent) {
            s.resent = true;
            s.deadline = now + kAllowance;
            if (now >= m_windowStart) ++m_stats.resent;
            Transmit(s);
          } else {
            s.inCall = false;
            if (now >= m_windowStart) ++m_stats.lost;
            s.broken = true;
            s.draining = true;  // a straggler may still come: not the next call's reply
            s.drainUntil = now + kAllowance;
            lost(s);
          }
        }
      }
    }
    Time end = std::min(Clock::now(), m_windowEnd);
    return std::chrono::duration<double>(end - m_windowStart).count();
  }

 private:
  void Transmit(Slot& s) {
    ::sendto(s.fd, s.message.data(), s.message.size(), 0, reinterpret_cast<const sockaddr*>(&m_target),
             sizeof m_target);
  }

  sockaddr_in m_target;
  std::vector<Slot> m_slots;
  std::vector<pollfd> m_fds;
  Stats m_stats;
  Time m_windowStart{}, m_windowEnd{};
  bool m_opened = false;
};

sockaddr_in ParseTarget(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto colon = text.rfind(':');
  if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "load_client: target is A.B.C.D:PORT\n");
    std::exit(2);
  }
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return a;
}

std::vector<uint8_t> RegisterMessage(const std::string& user) {
  RegistrationRecord r{};
  std::strncpy(r.userName, user.c_str(), sizeof r.userName - 1);
  uint8_t args[kRegistrationRecordWire];
  EncodeRegistrationRecord(r, args, kEncodeWrite);
  return CallMessage(32, args, sizeof args);
}

std::vector<uint8_t> AppMessage(uint16_t procedure, const AgentId& id, const std::string& user, const char* app) {
  AppRecord record{};
  std::strncpy(record.userName, user.c_str(), sizeof record.userName - 1);
  std::strncpy(record.application, app, sizeof record.application - 1);
  record.applicationNumber = kAnyApplication;
  record.registrationNumber = id.registration;
  record.agentNumber = id.agent;
  uint8_t args[kAppRecordWire];
  EncodeAppRecord(record, args, kEncodeWrite);
  return CallMessage(procedure, args, sizeof args);
}

// Each slot registers agents until `quota` are registered in all; returns the JSON of the phase.
nlohmann::json Register(Engine& engine, const std::string& prefix, long quota, long& issued) {
  engine.start = [&](Slot& s) {
    if (issued >= quota) return false;
    engine.Begin(s);
    s.user = prefix + std::to_string(issued++) + "@Bench@Acme";
    engine.Send(s, RegisterMessage(s.user));
    return true;
  };
  engine.reply = [&](Slot& s, const std::vector<uint8_t>& r) {
    if (NamesOther(r, 8, s.user)) {
      engine.Send(s, RegisterMessage(s.user));
      return;
    }
    if (!IsResults(r, kRegistrationRecordWire)) {
      engine.Reject(s);
    } else {
      s.agents.push_back({be::Load32(&r[4]), be::Load16(&r[8])});
    }
    engine.Done(s, true);
  };
  engine.stats() = Stats{};
  double seconds = engine.Run({}, {});
  return engine.stats().Json(seconds);
}

// Request and return, one agent per slot; a pair is timed from its request to its return's reply.
// With a count, no more pairs start once that many have. The handlers outlive this function:
// they hold copies, never references to its locals.
void PairMode(Engine& engine, std::string user, long count) {
  auto request = [&engine, user](Slot& s) {
    engine.Send(s, AppMessage(4, s.agents[0], user, "Z:\\USR\\BIN\\BENCHAPP"));
  };
  auto giveBack = [&engine, user](Slot& s) {
    s.step = 1;
    engine.Send(s, AppMessage(5, s.agents[0], user, "BENCHAPP"));
  };
  engine.start = [&engine, request, count, started = 0L](Slot& s) mutable {
    if (s.agents.empty() || (count > 0 && started >= count)) return false;
    ++started;
    engine.Begin(s);
    s.step = 0;
    request(s);
    return true;
  };
  engine.reply = [&engine, giveBack, user](Slot& s, const std::vector<uint8_t>& r) {
    if (NamesOther(r, 0, user)) {
      engine.Send(s, std::vector<uint8_t>(s.message));
      return;
    }
    if (s.step == 0) {
      if (!IsResults(r, kAppRecordWire) || be::Load16(&r[kStatusOffset]) != 0) {
        engine.Reject(s);
        engine.Done(s, false);
      } else {
        giveBack(s);
      }
      return;
    }
    if (!IsResults(r, kAppRecordWire)) engine.Reject(s);
    engine.Done(s, true);
  };
  // A lost request may have been granted all the same: give the seat back before the next pair.
  engine.lost = [&engine, giveBack](Slot& s) {
    if (s.step == 0) giveBack(s);
    else engine.Done(s, false);
  };
}

std::string ReadLine() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"load_client: drives meterd or the echo reference for the benchmark"};
  std::string mode, target, prefix = "bench";
  int clients = 1;
  double seconds = 2, warmup = 0.3, intervalMs = 0, keepAliveRate = 0;
  long count = 0;
  std::vector<long> checkpoints;
  app.add_option("mode", mode, "echo | pairs | probe | scale")->required();
  app.add_option("--target", target, "A.B.C.D:PORT")->required();
  app.add_option("--clients", clients, "sockets, each with one operation in flight");
  app.add_option("--seconds", seconds, "measured window (probe: until SIGTERM when 0)");
  app.add_option("--warmup", warmup, "seconds before the window opens");
  app.add_option("--interval-ms", intervalMs, "probe: one pair every so many milliseconds");
  app.add_option("--count", count, "pairs: this many pairs, then stop (no warm-up, no time limit)");
  app.add_option("--user", prefix, "prefix of the simulated users' names");
  app.add_option("--agents", checkpoints, "scale: register up to each count, stopping after each");
  app.add_option("--keepalive-rate", keepAliveRate, "scale: keep-alives per second afterwards");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  sockaddr_in to = ParseTarget(target);
  auto span = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  Engine engine(to, clients);
  // The driver samples the measured process's CPU when the window opens and when the result comes.
  auto announce = [] { std::cout << R"({"window":"open"})" << std::endl; };

  if (mode == "echo") {
    std::vector<uint8_t> message(12 + kAppRecordWire, 1);
    engine.start = [&](Slot& s) {
      engine.Begin(s);
      engine.Send(s, message);
      return true;
    };
    engine.reply = [&](Slot& s, const std::vector<uint8_t>&) { engine.Done(s, true); };
    engine.windowOpened = announce;
    double measured = engine.Run(span(warmup), span(seconds));
    std::cout << engine.stats().Json(measured).dump() << std::endl;
    return 0;
  }

  if (mode == "pairs" || mode == "probe") {
    long issued = 0;
    auto registered = Register(engine, prefix, clients, issued);
    for (auto& s : engine.Slots())
      if (s.agents.empty()) {
        std::cout << nlohmann::json{{"error", "registration failed"}, {"register", registered}}.dump() << std::endl;
        return 1;
      }
    engine.stats() = Stats{};
    PairMode(engine, prefix + "0@Bench@Acme", mode == "pairs" ? count : 0);
    if (mode == "pairs") engine.windowOpened = announce;
    double measured = mode == "pairs" && count > 0 ? engine.Run({}, {})
                      : mode == "pairs"            ? engine.Run(span(warmup), span(seconds))
                                      : engine.Run({}, span(seconds), span(intervalMs / 1000.0));
    std::cout << engine.stats().Json(measured).dump() << std::endl;
    return 0;
  }

  if (mode == "scale") {
    long issued = 0;
    for (long quota : checkpoints) {
      auto phase = Register(engine, prefix, quota, issued);
      phase["phase"] = "registered";
      phase["agents"] = quota;
      std::cout << phase.dump() << std::endl;
      ReadLine();
    }
    // Steady state: every agent keeps alive in turn, from the socket it registered on.
    engine.start = [&](Slot& s) {
      if (s.agents.empty()) return false;
      engine.Begin(s);
      uint8_t args[2];
      be::Store16(args, s.agents[s.cursor++ % s.agents.size()].agent);
      engine.Send(s, CallMessage(38, args, sizeof args));
      return true;
    };
    engine.reply = [&](Slot& s, const std::vector<uint8_t>& r) {
      if (!IsResults(r, 0)) engine.Reject(s);
      engine.Done(s, true);
    };
    engine.stats() = Stats{};
    double measured = engine.Run({}, span(seconds), span(1.0 / std::max(keepAliveRate, 1.0)));
    auto phase = engine.stats().Json(measured);
    phase["phase"] = "keepalive";
    std::cout << phase.dump() << std::endl;
    ReadLine();
    return 0;
  }
  std::fprintf(stderr, "load_client: unknown mode %s\n", mode.c_str());
  return 2;
}
