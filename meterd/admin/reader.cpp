// Listings and reports, read from committed state. Texts from agents are shown as
// Windows-1252; program names an administrator typed are UTF-8.
#include "meterd/admin/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "meterd/admin/capacity.h"
#include "meterd/admin/period.h"
#include "meterd/admin/usage_scan.h"
#include "meterd/store/store.h"
#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

// One read transaction under the reader's lock: every query of a listing sees the same commit.
class Reader::Snapshot {
 public:
  explicit Snapshot(Reader& reader) : m_lock(reader.m_mutex), m_db(reader.m_db.get()) {
    if (!m_db) throw std::runtime_error("the database is being written back; try again");
    try {
      m_db->Begin();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot read the database: ") + e.what());
    }
  }
  ~Snapshot() { m_db->Rollback(); }  // it only read
  Store& Db() const { return *m_db; }

 private:
  std::lock_guard<std::mutex> m_lock;
  Store* m_db;
};

namespace {

std::string FormatAddress(const std::vector<uint8_t>& a) {
  if (a.size() < 6) return std::string();
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]) + ":" + std::to_string(a[4] << 8 | a[5]);
}

std::string Host(const std::vector<uint8_t>& a) {
  std::string s = FormatAddress(a);
  return s.substr(0, s.find(':'));
}

std::string Day(int64_t localSeconds) {
  std::time_t t = static_cast<std::time_t>(localSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

Reader::Reader(const std::string& database) : m_path(database) { Open(); }

Reader::~Reader() = default;

void Reader::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_db.reset();
}

void Reader::Open() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_db) return;
  m_db = IsPostgresSpec(m_path) ? OpenStore(m_path, std::string(), true) : std::make_unique<SqliteStore>(m_path, true);
}

std::optional<json> Reader::Command(const json& request, int64_t now) {
  std::string cmd = request.value("cmd", std::string());
  if (cmd == "apps") return Apps();
  if (cmd == "rules") return Rules();
  if (cmd == "status") return Status();
  if (cmd == "agents") return Agents();
  if (cmd == "instances") return Instances(now);
  if (cmd == "report") {
    auto given = [&](const char* name) {
      return request.contains(name) ? std::optional(request[name].get<int64_t>()) : std::nullopt;
    };
    Period p = CheckPeriod(given("from"), given("to"), 0, now);
    return Report(p.from, p.to, now);
  }
  if (cmd == "capacity") return Capacity(*this, request, now);
  if (cmd == "backup") return json{{"file", Backup()}};
  return std::nullopt;
}

std::string Reader::Backup() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_db) throw std::runtime_error("the database is being written back; try again");
  std::string path = m_db->Path();
  if (path.empty())
    throw std::runtime_error("the store is a PostgreSQL database: back it up with pg_dump (and restore with pg_restore)");
  std::string name = path.substr(0, path.find_last_of('/') + 1) + "backup-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("cannot make a file for the copy beside " + path + ": " + std::strerror(errno));
  ::close(fd);
  try {
    m_db->BackupTo(name);  // SQLite's backup: one read transaction, so one consistent state
  } catch (...) {
    ::unlink(name.c_str());
    throw;
  }
  return name;
}

json Reader::Apps() {
  Snapshot s(*this);
  json apps = json::array();
  Statement q(s.Db(),
              "SELECT id, name, seats, report_only, (SELECT COUNT(*) FROM seats WHERE app = apps.id), "
              "(SELECT COUNT(*) FROM holds WHERE app = apps.id) FROM apps ORDER BY id");
  while (q.Step())
    apps.push_back({{"number", q.Int(0)}, {"name", FromAdminText(q.Text(1))}, {"seats", q.Int(2)},
                    {"in_use", q.Int(4)}, {"held_for", q.Int(5)}, {"report_only", q.Int(3) != 0}});
  return apps;
}

json Reader::Rules() {
  Snapshot s(*this);
  json rules = json::array();
  for (Statement q(s.Db(), "SELECT id, app, pattern, allow FROM rules ORDER BY id"); q.Step();)
    rules.push_back({{"id", q.Int(0)}, {"app", FromAdminText(q.Text(1))}, {"pattern", FromAdminText(q.Text(2))},
                     {"allow", q.Int(3) != 0}});
  return rules;
}

json Reader::Status() {
  Snapshot s(*this);
  struct Who {
    std::string user, host;
    int64_t number;  // the numbers it goes by now: a seat moves with a registration made again
  };
  std::map<int64_t, Who> who;
  for (Statement q(s.Db(), "SELECT id, \"user\", rpc_address, number FROM registrations"); q.Step();)
    who[q.Int(0)] = {FromAgentText(q.Text(1)), Host(q.Blob(2)), q.Int(3)};
  auto person = [&](int64_t registration) {
    auto it = who.find(registration);
    return it == who.end() ? Who{"?", "", 0} : it->second;
  };
  std::map<int64_t, json> apps;
  std::vector<int64_t> order;
  for (Statement q(s.Db(), "SELECT id, name, seats, report_only FROM apps ORDER BY id"); q.Step();) {
    order.push_back(q.Int(0));
    apps[q.Int(0)] = {{"name", FromAdminText(q.Text(1))}, {"seats", q.Int(2)}, {"in_use", 0},
                      {"report_only", q.Int(3) != 0}, {"holders", json::array()}, {"waiters", json::array()},
                      {"held_for", json::array()}};
  }
  auto entry = [&](int64_t registration, const char* key, int64_t time) {
    Who w = person(registration);
    return json{{"user", w.user}, {"workstation", w.host}, {key, time}};
  };
  for (Statement q(s.Db(), "SELECT app, registration, path, since FROM seats ORDER BY id"); q.Step();) {
    auto it = apps.find(q.Int(0));
    if (it == apps.end()) continue;
    json e = entry(q.Int(1), "since", q.Int(3));
    e["registration"] = person(q.Int(1)).number;
    e["path"] = FromAgentText(q.Text(2));
    it->second["holders"].push_back(e);
    it->second["in_use"] = it->second["in_use"].get<int64_t>() + 1;
  }
  for (Statement q(s.Db(), "SELECT app, registration, path, since FROM waiters ORDER BY id"); q.Step();) {
    auto it = apps.find(q.Int(0));
    if (it == apps.end()) continue;
    json e = entry(q.Int(1), "since", q.Int(3));
    e["registration"] = person(q.Int(1)).number;
    e["path"] = FromAgentText(q.Text(2));
    it->second["waiters"].push_back(e);
  }
  std::string holds = std::string("SELECT app, registration, until FROM holds ORDER BY ") + s.Db().RowOrder();
  for (Statement q(s.Db(), holds.c_str()); q.Step();) {
    auto it = apps.find(q.Int(0));
    if (it != apps.end()) it->second["held_for"].push_back(entry(q.Int(1), "until", q.Int(2)));
  }
  json out = json::array();
  for (int64_t id : order) out.push_back(std::move(apps[id]));
  return out;
}

json Reader::Agents() {
  Snapshot s(*this);
  json agents = json::array();
  for (Statement q(s.Db(),
                   "SELECT number, agent, \"user\", rpc_address, last_seen, notify_address, registered, instance "
                   "FROM registrations ORDER BY id");
       q.Step();)
    agents.push_back({{"registration", q.Int(0)}, {"agent", q.Int(1)}, {"user", FromAgentText(q.Text(2))},
                      {"address", FormatAddress(q.Blob(3))}, {"last_seen", q.Int(4)},
                      {"notify", q.IsNull(5) ? std::string() : FormatAddress(q.Blob(5))},
                      {"registered", q.Int(6)}, {"instance", q.Text(7)}});
  return agents;
}

json Reader::Instances(int64_t now) {
  // An instance writes its heartbeat every few seconds; one silent for 30 s is taken as gone.
  constexpr int64_t kSilence = 30;
  Snapshot s(*this);
  json out = json::array();
  for (Statement q(s.Db(),
                   "SELECT name, address, started, heartbeat, "
                   "(SELECT COUNT(*) FROM registrations WHERE instance = instances.name) FROM instances ORDER BY name");
       q.Step();)
    out.push_back({{"name", q.Text(0)}, {"address", q.Text(1)}, {"started", q.Int(2)}, {"heartbeat", q.Int(3)},
                   {"agents", q.Int(4)}, {"alive", now - q.Int(3) <= kSilence}});
  return out;
}

json Reader::Report(int64_t from, int64_t to, int64_t now) {
  CheckPeriod(from, to, 0, now);
  Snapshot s(*this);
  UsageScan scan(s.Db(), from, to, now, 0);
  json out = {{"from", from}, {"to", to}, {"rows", json::array()}, {"peak", json::object()}};
  for (auto& [key, r] : scan.rows) out["rows"].push_back(UsageScan::Json(r));
  for (auto& [app, e] : scan.edges) {
    int64_t current = 0, peak = 0;
    for (int64_t edge : e) peak = std::max(peak, current += EdgeDelta(edge));
    out["peak"][FromAdminText(app)] = peak;
  }
  return out;
}

json Reader::Usage(int64_t from, int64_t to, int64_t now, int64_t utcOffset) {
  CheckPeriod(from, to, utcOffset, now);
  Snapshot s(*this);
  struct Program {
    int64_t seats = 0;
    bool reportOnly = false;
    bool known = false;
  };
  std::map<std::string, Program> programs;
  for (Statement q(s.Db(), "SELECT name, seats, report_only FROM apps"); q.Step();)
    programs[q.Text(0)] = {q.Int(1), q.Int(2) != 0, true};
  UsageScan scan(s.Db(), from, to, now, utcOffset);
  for (auto& [app, e] : scan.edges) programs[app];  // a program no longer metered still has history
  for (auto& [app, d] : scan.denialsByDay) programs[app];

  int64_t step = std::max<int64_t>(60, (to - from + kPoints - 1) / kPoints);
  size_t points = static_cast<size_t>((to - from + step - 1) / step);
  int64_t firstDay = FloorDiv(from + utcOffset, 86400), lastDay = FloorDiv(to + utcOffset, 86400);
  size_t days = static_cast<size_t>(lastDay - firstDay + 1);

  json out = {{"from", from}, {"to", to}, {"step", step}, {"utc_offset", utcOffset},
              {"programs", json::array()}, {"days", json::array()}, {"rows", json::array()}};
  static const Edges kNone;
  for (auto& [app, p] : programs) {
    if (p.reportOnly) continue;
    auto e = scan.edges.find(app);
    const Edges& edges = e == scan.edges.end() ? kNone : e->second;
    std::vector<int64_t> series = Peaks(edges, from, step, points);
    json line = json::array();
    for (size_t i = 0; i < series.size(); ++i) line.push_back({from + static_cast<int64_t>(i) * step, series[i]});
    std::string name = FromAdminText(app);
    out["programs"].push_back({{"name", name}, {"seats", p.known ? json(p.seats) : json(nullptr)},
                               {"series", std::move(line)}});
    std::vector<int64_t> peaks = Peaks(edges, firstDay * 86400 - utcOffset, 86400, days);
    auto& denials = scan.denialsByDay[app];
    for (size_t d = 0; d < days; ++d) {
      int64_t day = firstDay + static_cast<int64_t>(d);
      auto n = denials.find(day);
      out["days"].push_back({{"day", Day(day * 86400)}, {"start", day * 86400 - utcOffset}, {"program", name},
                             {"denials", n == denials.end() ? 0 : n->second}, {"peak", peaks[d]}});
    }
  }
  for (auto& [key, r] : scan.rows) {
    json row = UsageScan::Json(r);
    auto p = programs.find(r.app);
    row["report_only"] = !r.seat || (p != programs.end() && p->second.reportOnly);
    out["rows"].push_back(std::move(row));
  }
  return out;
}

void Reader::Read(const std::function<void(Store&)>& read) {
  Snapshot s(*this);
  read(s.Db());
}

std::vector<ProgramGauge> Reader::Gauges() {
  std::vector<ProgramGauge> out;
  Snapshot s(*this);
  for (Statement q(s.Db(),
                   "SELECT name, report_only, seats, (SELECT COUNT(*) FROM seats WHERE app = apps.id), "
                   "(SELECT COUNT(*) FROM holds WHERE app = apps.id), "
                   "(SELECT COUNT(*) FROM waiters WHERE app = apps.id) FROM apps ORDER BY id");
       q.Step();)
    out.push_back({FromAdminText(q.Text(0)), q.Int(1) != 0, q.Int(2), q.Int(3), q.Int(4), q.Int(5)});
  return out;
}

int64_t Reader::LiveRegistrations() {
  Snapshot s(*this);
  Statement q(s.Db(), "SELECT COUNT(*) FROM registrations");
  return q.Step() ? q.Int(0) : 0;
}

}  // namespace meterd
