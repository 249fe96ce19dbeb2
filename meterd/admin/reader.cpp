// Listings and reports, read from committed state. Texts from agents are shown as
// Windows-1252; program names an administrator typed are UTF-8.
#include "meterd/admin/reader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <tuple>

#include "meterd/admin/audit.h"
#include "meterd/admin/capacity.h"
#include "meterd/admin/period.h"
#include "meterd/admin/usage_scan.h"
#include "meterd/store/store.h"
#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

// One read transaction on a connection of the pool: every query of a listing sees the same commit.
class Reader::Snapshot {
 public:
  // Takes a pooled connection, which may block until one is free, and opens a read transaction on
  // it. If Begin throws, the connection goes back to the pool first; otherwise its lease would
  // stay counted in use, and Close, which waits for every lease to return, would never finish.
  explicit Snapshot(Reader& reader) : m_reader(reader), m_db(reader.Take()) {
    try {
      m_db->Begin();
    } catch (const std::exception& e) {
      m_reader.Give(std::move(m_db));
      throw std::runtime_error(std::string("cannot read the database: ") + e.what());
    }
  }
  // Rolls back before giving the connection back, so no transaction is left open on it for the
  // next lease.
  ~Snapshot() {
    m_db->Rollback();  // it only read
    m_reader.Give(std::move(m_db));
  }
  // Each Snapshot holds one lease; a copy would give the same connection back twice.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // The Store is only valid while this Snapshot lives.
  Store& Db() const { return *m_db; }

 private:
  Reader& m_reader;
  std::unique_ptr<Store> m_db;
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

// The seconds are already shifted to local time, so gmtime_r is used and the process's own time
// zone is never applied a second time. Day 0 gives "1970-01-01".
std::string Day(int64_t localSeconds) {
  std::time_t t = static_cast<std::time_t>(localSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// A connection count below 1 becomes 1. Open makes one connection at once, so a database that
// cannot be opened throws from the constructor.
Reader::Reader(const std::string& database, int connections) : m_path(database), m_size(std::max(1, connections)) {
  Open();
}

Reader::~Reader() = default;

// Blocks until the pool is closed, an idle connection exists, or fewer than m_size connections
// have been made. m_inUse counts leases; m_made counts connections that exist or are being opened.
std::unique_ptr<Store> Reader::Take() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_given.wait(lock, [this] { return m_closed || !m_idle.empty() || m_made < m_size; });
  // The closed check comes first: once Close has begun, no lease is given out, even when idle
  // connections remain.
  if (m_closed) throw std::runtime_error("the database is being written back; try again");
  ++m_inUse;
  if (!m_idle.empty()) {
    std::unique_ptr<Store> db = std::move(m_idle.back());
    m_idle.pop_back();
    return db;
  }
  // m_made is raised before the lock is released, which reserves the slot so that callers opening
  // connections at the same time never exceed m_size.
  ++m_made;
  lock.unlock();  // a PostgreSQL connection takes a while: the others go on meanwhile
  try {
    return IsPostgresSpec(m_path) ? OpenStore(m_path, std::string(), true) : std::make_unique<SqliteStore>(m_path, true);
  } catch (...) {
    lock.lock();
    --m_made;
    --m_inUse;
    m_given.notify_all();
    throw;
  }
}

// While the pool is closed, a returned connection is not kept and its slot is freed. Otherwise it
// is moved into m_idle and the final reset does nothing. The reset runs after the lock is
// released, so closing a connection never holds the mutex.
void Reader::Give(std::unique_ptr<Store> db) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inUse;
    if (m_closed) --m_made;  // the old file's: it goes
    else m_idle.push_back(std::move(db));
  }
  m_given.notify_all();
  db.reset();
}

// Marks the pool closed and wakes blocked Take calls, which then throw. It then waits until every
// lease is back; leases returned meanwhile drop their own connections in Give, and the idle ones
// are dropped here. The cached scan is released last, under its own mutex.
void Reader::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_closed = true;
  m_given.notify_all();
  m_given.wait(lock, [this] { return m_inUse == 0; });
  m_made -= static_cast<int>(m_idle.size());
  m_idle.clear();
  lock.unlock();
  std::lock_guard<std::mutex> scanLock(m_scanMutex);
  m_scan.reset();
}

// Does nothing when the pool is open and already holds a connection. After Close, or on first use,
// it reopens the pool and makes one connection, which is parked idle by Give.
void Reader::Open() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed && m_made > 0) return;
    m_closed = false;
  }
  // One connection at once, so that a database that cannot be read is told now.
  Give(Take());
}

// Dispatches on "cmd". An unknown command answers nullopt, so the caller decides what to reply.
// Numeric fields read with get<int64_t> throw nlohmann's type_error when the value is not a
// number.
std::optional<json> Reader::Command(const json& request, int64_t now) {
  std::string cmd = request.value("cmd", std::string());
  if (cmd == "apps") return Apps();
  if (cmd == "rules") return Rules();
  if (cmd == "status") return Status();
  if (cmd == "agents") {
    // A meterctl that follows parts sends "after" and "limit"; an older one gets the whole list.
    if (!request.contains("limit")) return Agents();
    int64_t limit = request["limit"].get<int64_t>();
    // Limits outside 1..kMostRowsAWholePart are refused before any query runs, so one answer never
    // grows past one part.
    if (limit < 1 || limit > kMostRowsAWholePart) throw std::invalid_argument("limit is 1 to " + std::to_string(kMostRowsAWholePart));
    // "after" defaults to 0, so the first part starts past id 0.
    return AgentsAfter(request.value("after", int64_t{0}), limit);
  }
  if (cmd == "instances") return Instances(now);
  if (cmd == "report") {
    auto given = [&](const char* name) {
      return request.contains(name) ? std::optional(request[name].get<int64_t>()) : std::nullopt;
    };
    // Missing times take CheckPeriod's defaults: to is now, and from is one day earlier. Reports
    // are in UTC, so the offset is 0.
    Period p = CheckPeriod(given("from"), given("to"), 0, now);
    if (!request.contains("page")) return Report(p.from, p.to, now);
    // A part's size defaults to the largest one allowed, and CheckWholePart checks both the page
    // and the size.
    PageAsk rows = CheckWholePart(request["page"].get<int64_t>(), request.value("size", kMostRowsAWholePart));
    return Report(p.from, p.to, now, &rows);
  }
  if (cmd == "capacity") return Capacity(*this, request, now);
  if (cmd == "audit") return AuditLog(*this, request);
  if (cmd == "backup") return json{{"file", Backup()}};
  return std::nullopt;
}

// The Lease gives the connection back on every exit, including throws. An empty Path means a
// PostgreSQL store, which cannot be copied this way. mkstemp makes a uniquely named empty file in
// the database's directory: "/var/lib/meterd/m.db" leads to "/var/lib/meterd/backup-" plus six
// random characters. With no '/' in the path, find_last_of gives npos, npos + 1 is 0, and the file
// is made in the working directory. A failed copy removes the file.
std::string Reader::Backup() {
  struct Lease {
    Reader& reader;
    std::unique_ptr<Store> db;
    ~Lease() { reader.Give(std::move(db)); }
  } lease{*this, Take()};
  std::string path = lease.db->Path();
  if (path.empty())
    throw std::runtime_error("the store is a PostgreSQL database: back it up with pg_dump (and restore with pg_restore)");
  std::string name = path.substr(0, path.find_last_of('/') + 1) + "backup-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("cannot make a file for the copy beside " + path + ": " + std::strerror(errno));
  ::close(fd);
  try {
    lease.db->BackupTo(name);  // SQLite's backup: one read transaction, so one consistent state
  } catch (...) {
    ::unlink(name.c_str());
    throw;
  }
  return name;
}

json Reader::Apps() {
  Snapshot s(*this);
  json apps = json::array();
  // Column 3 is report_only, column 4 counts the seats taken and column 5 counts the holds. The
  // JSON below maps these by index, not in the order of its keys.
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
  // The map finds a program by id as rows arrive; the order vector keeps the programs in id order
  // for the answer.
  std::map<int64_t, json> apps;
  std::vector<int64_t> order;
  for (Statement q(s.Db(), "SELECT id, name, seats, report_only FROM apps ORDER BY id"); q.Step();) {
    order.push_back(q.Int(0));
    apps[q.Int(0)] = {{"name", FromAdminText(q.Text(1))}, {"seats", q.Int(2)}, {"in_use", 0},
                      {"report_only", q.Int(3) != 0}, {"holders", json::array()}, {"waiters", json::array()},
                      {"held_for", json::array()}};
  }
  // Only the registrations that hold, wait or have a seat held are looked up: a site has tens of
  // thousands of them. Columns 1 to 3: user, address and the numbers it goes by now (a seat
  // moves with a registration made again); null when the registration is gone.
  auto entry = [&](const Statement& q, const char* key, int64_t time) {
    // A null user column means the registration is gone: the user shows as "?" and the workstation
    // is empty.
    bool gone = q.IsNull(1);
    return json{{"user", gone ? std::string("?") : FromAgentText(q.Text(1))},
                {"workstation", gone ? std::string() : Host(q.Blob(2))}, {key, time}};
  };
  const char* kWho = "SELECT x.app, r.\"user\", r.rpc_address, r.number, ";
  for (Statement q(s.Db(), (std::string(kWho) + "x.path, x.since FROM seats x LEFT JOIN registrations r "
                                                "ON r.id = x.registration ORDER BY x.id").c_str());
       q.Step();) {
    // Seats of a program missing from apps are skipped. in_use is counted from the seat rows
    // themselves, not from apps.
    auto it = apps.find(q.Int(0));
    if (it == apps.end()) continue;
    json e = entry(q, "since", q.Int(5));
    // A holder whose registration is gone gets registration 0.
    e["registration"] = q.IsNull(3) ? 0 : q.Int(3);
    e["path"] = FromAgentText(q.Text(4));
    it->second["holders"].push_back(e);
    it->second["in_use"] = it->second["in_use"].get<int64_t>() + 1;
  }
  for (Statement q(s.Db(), (std::string(kWho) + "x.path, x.since FROM waiters x LEFT JOIN registrations r "
                                                "ON r.id = x.registration ORDER BY x.id").c_str());
       q.Step();) {
    auto it = apps.find(q.Int(0));
    if (it == apps.end()) continue;
    json e = entry(q, "since", q.Int(5));
    e["registration"] = q.IsNull(3) ? 0 : q.Int(3);
    e["path"] = FromAgentText(q.Text(4));
    it->second["waiters"].push_back(e);
  }
  // Holds carry no number and no path, so column 4 is their until time. They are ordered by the
  // column the store's RowOrder names.
  std::string holds = std::string(kWho) + "x.until FROM holds x LEFT JOIN registrations r ON r.id = x.registration "
                                         "ORDER BY x." + s.Db().RowOrder();
  for (Statement q(s.Db(), holds.c_str()); q.Step();) {
    auto it = apps.find(q.Int(0));
    if (it != apps.end()) it->second["held_for"].push_back(entry(q, "until", q.Int(4)));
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

// Alive means the last heartbeat is at most 30 s before now: with now 1000, a heartbeat at 970 is
// alive and one at 969 is not. A heartbeat later than now counts as alive.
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

// The period is checked here too, for callers that reach Report directly. The snapshot is held
// only while the scan is made, so its connection goes back before the JSON is built; the
// shared_ptr keeps the scan alive even if the cache replaces it meanwhile.
json Reader::Report(int64_t from, int64_t to, int64_t now, const PageAsk* rows) {
  CheckPeriod(from, to, 0, now);
  std::shared_ptr<const UsageScan> scanned;
  {
    Snapshot s(*this);
    scanned = Scan(s.Db(), from, to, now, 0);  // meterctl asks the pages of one period: one scan
  }
  const UsageScan& scan = *scanned;
  json out = {{"from", from}, {"to", to}, {"rows", json::array()}, {"peak", json::object()}};
  // Rows are picked by their index in the scan's order: page 2 of size 2000 sends indexes 2000 to
  // 3999. Without a page ask, last is INT64_MAX and every row is sent.
  int64_t first = rows ? (rows->page - 1) * rows->size : 0, last = rows ? first + rows->size : INT64_MAX, i = 0;
  for (auto& [key, r] : scan.rows) {
    if (i >= first && i < last) out["rows"].push_back(UsageScan::Json(r));
    ++i;
  }
  if (rows) {
    out["rows_total"] = scan.rows.size();
    out["rows_page"] = rows->page;
    out["rows_size"] = rows->size;
  }
  for (auto& [app, e] : scan.edges) {
    int64_t current = 0, peak = 0;
    // The peak is the highest running sum of EdgeDelta over the program's edges, starting from 0,
    // so it is never below 0.
    for (int64_t edge : e) peak = std::max(peak, current += EdgeDelta(edge));
    out["peak"][FromAdminText(app)] = peak;
  }
  return out;
}

namespace {

// known is false for a program that has history but no apps row; its seats stay 0, and Usage shows
// them as null.
struct Program {
  int64_t seats = 0;
  bool reportOnly = false;
  bool known = false;
};

// Every program of the period by its stored name: those metered now, and those with history only.
std::map<std::string, Program> Programs(Store& db, const UsageScan& scan) {
  std::map<std::string, Program> programs;
  for (Statement q(db, "SELECT name, seats, report_only FROM apps"); q.Step();)
    programs[q.Text(0)] = {q.Int(1), q.Int(2) != 0, true};
  for (auto& [app, e] : scan.edges) programs[app];  // a program no longer metered still has history
  for (auto& [app, d] : scan.denialsByDay) programs[app];
  return programs;
}

// Denials and peak per metered program and local day.
std::vector<json> DayRows(const UsageScan& scan, const std::map<std::string, Program>& programs, int64_t from, int64_t to,
                          int64_t utcOffset, const std::string& program) {
  static const Edges kNone;
  // FloorDiv rounds down, so a negative offset works at the start of time: from 0 with offset
  // -3600 is local day -1. The days run from the local day of from through the local day of to,
  // inclusive.
  int64_t firstDay = FloorDiv(from + utcOffset, 86400), lastDay = FloorDiv(to + utcOffset, 86400);
  size_t days = static_cast<size_t>(lastDay - firstDay + 1);
  std::vector<json> out;
  for (auto& [app, p] : programs) {
    std::string name = FromAdminText(app);
    if (p.reportOnly || !Holds(name, program)) continue;
    auto e = scan.edges.find(app);
    // A local day starts at day * 86400 - utcOffset in UTC: with offset 7200, local midnight is
    // 22:00 UTC of the day before.
    std::vector<int64_t> peaks = Peaks(e == scan.edges.end() ? kNone : e->second, firstDay * 86400 - utcOffset, 86400, days);
    static const std::map<int64_t, int64_t> kNoDenials;
    auto byDay = scan.denialsByDay.find(app);
    const auto& denials = byDay == scan.denialsByDay.end() ? kNoDenials : byDay->second;
    for (size_t d = 0; d < days; ++d) {
      int64_t day = firstDay + static_cast<int64_t>(d);
      auto n = denials.find(day);
      // Day is given day * 86400, a local-day index turned back into seconds, so the date printed
      // is the local date.
      out.push_back({{"day", Day(day * 86400)}, {"start", day * 86400 - utcOffset}, {"program", name},
                     {"denials", n == denials.end() ? 0 : n->second}, {"peak", peaks[d]}});
    }
  }
  return out;
}

// A per-user row of the period as the tables show it: texts decoded once.
struct UserRow {
  // Points into scan.rows, so a UserRow is only valid while the UsageScan that made it is alive.
  const ReportRow* r;
  std::string app, user;
  bool reportOnly;
};

// The per-user rows of the period: of metered programs, or of programs only reported; in the
// report's order (program, then user).
std::vector<UserRow> UserRows(const UsageScan& scan, const std::map<std::string, Program>& programs, bool reported,
                              const std::string& program, const std::string& user) {
  std::vector<UserRow> out;
  for (auto& [key, r] : scan.rows) {
    auto p = programs.find(r.app);
    // A row is counted as report-only when it has no seat or when its program is marked
    // report-only. The app's text is decoded as administrator text only for seat rows and as agent
    // text otherwise.
    bool reportOnly = !r.seat || (p != programs.end() && p->second.reportOnly);
    if (reportOnly != reported) continue;
    UserRow row{&r, r.seat ? FromAdminText(r.app) : FromAgentText(r.app), FromAgentText(r.user), reportOnly};
    if (Holds(row.app, program) && Holds(row.user, user)) out.push_back(std::move(row));
  }
  // The scan is ordered by stored text, while the tables show decoded text, whose order can
  // differ. Sorting again gives the report's program-then-user order.
  std::sort(out.begin(), out.end(), [](const UserRow& a, const UserRow& b) { return std::tie(a.app, a.user) < std::tie(b.app, b.user); });
  return out;
}

// Built once, on first use. Its six sort names must stay the same as kUsers in UsageSortable; a
// sort key that matches no name here leaves the rows in table order.
const Columns<UserRow>& UserColumns() {
  static const Columns<UserRow> kColumns{
      {{"app", [](const UserRow& r) { return SortValue(std::string_view(r.app)); }},
       {"user", [](const UserRow& r) { return SortValue(std::string_view(r.user)); }},
       {"grants", [](const UserRow& r) { return SortValue(r.r->grants); }},
       {"denials", [](const UserRow& r) { return SortValue(r.r->denials); }},
       {"runs", [](const UserRow& r) { return SortValue(r.r->runs); }},
       {"seconds", [](const UserRow& r) { return SortValue(r.r->seconds); }}},
      [](const UserRow& r, std::string_view search) { return Holds(r.app, search) || Holds(r.user, search); },
      [](const UserRow& r) {
        return json{{"app", r.app}, {"user", r.user}, {"grants", r.r->grants}, {"denials", r.r->denials},
                    {"runs", r.r->runs}, {"seconds", r.r->seconds}, {"report_only", r.reportOnly}};
      }};
  return kColumns;
}

// Who joined a waiting list in the period, and when the seat came: the user's first seat of
// that program from the join on, before the period's end. A wait without one is still open or
// was given up (waited is null).
std::vector<json> WaitRows(Store& db, int64_t from, int64_t to, const std::string& program, const std::string& user) {
  struct Wait {
    std::string app, user;
    int64_t time;
  };
  std::vector<Wait> waits;
  // BETWEEN includes both ends of the period. Filtering uses decoded texts, while the keys below
  // use the stored texts that the usage table holds.
  Statement q(db, "SELECT app, \"user\", time FROM events WHERE kind = 'wait' AND time BETWEEN ? AND ? ORDER BY time, id");
  q.Bind(1, from).Bind(2, to);
  while (q.Step()) {
    Wait w{q.Text(0), q.Text(1), q.Int(2)};
    if (Holds(FromAdminText(w.app), program) && Holds(FromAgentText(w.user), user)) waits.push_back(std::move(w));
  }
  // Seats taken, only of the pairs that waited: a key of program and user, one buffer for all rows.
  std::map<std::string, std::vector<int64_t>, std::less<>> grants;
  // A NUL byte separates program and user, so "ab" with "c" and "a" with "bc" make different keys.
  // One buffer is reused for every key.
  auto keyOf = [](std::string& key, std::string_view app, std::string_view who) {
    key.assign(app);
    key.push_back('\0');
    key.append(who);
  };
  std::string key;
  // The comma operator adds an empty list for each pair that waited. Only those pairs collect seat
  // times, and grants[key] below always finds an entry.
  for (auto& w : waits) keyOf(key, w.app, w.user), grants[key];
  if (!waits.empty()) {
    Statement g(db, "SELECT app, \"user\", started FROM usage WHERE kind = 'seat' AND started BETWEEN ? AND ? ORDER BY started");
    // Seats are read from the first wait on, in started order, so each pair's list is ascending,
    // as lower_bound needs.
    g.Bind(1, waits.front().time).Bind(2, to);
    while (g.Step()) {
      keyOf(key, g.TextView(0), g.TextView(1));
      if (auto it = grants.find(key); it != grants.end()) it->second.push_back(g.Int(2));
    }
  }
  std::vector<json> out;
  for (auto& w : waits) {
    keyOf(key, w.app, w.user);
    auto& times = grants[key];
    // Finds the first seat at or after the join. A wait at 100 with seats at 90, 130 and 200 gives
    // granted 130 and waited 30.
    auto granted = std::lower_bound(times.begin(), times.end(), w.time);
    json row = {{"time", w.time}, {"program", FromAdminText(w.app)}, {"user", FromAgentText(w.user)},
                {"granted", nullptr}, {"waited", nullptr}};
    if (granted != times.end()) row["granted"] = *granted, row["waited"] = *granted - w.time;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

json Reader::Usage(int64_t from, int64_t to, int64_t now, int64_t utcOffset, const std::string& program,
                   const std::string& user, const PageAsk& rowsAsk) {
  CheckPeriod(from, to, utcOffset, now);
  Snapshot s(*this);
  std::shared_ptr<const UsageScan> scanned = Scan(s.Db(), from, to, now, utcOffset);
  const UsageScan& scan = *scanned;
  std::map<std::string, Program> programs = Programs(s.Db(), scan);

  // The step is at least 60 s and large enough that at most kPoints points cover the period,
  // rounding up. points also rounds up: with a 3000 s period and a 60 s step there are 50 points,
  // and a last partial step still gets one.
  int64_t step = std::max<int64_t>(60, (to - from + kPoints - 1) / kPoints);
  size_t points = static_cast<size_t>((to - from + step - 1) / step);
  json out = {{"from", from}, {"to", to}, {"step", step}, {"utc_offset", utcOffset},
              {"programs", json::array()}, {"days", json::array()}, {"rows", json::array()}};
  static const Edges kNone;
  for (auto& [app, p] : programs) {
    std::string name = FromAdminText(app);
    if (p.reportOnly || !Holds(name, program)) continue;
    auto e = scan.edges.find(app);
    std::vector<int64_t> series = Peaks(e == scan.edges.end() ? kNone : e->second, from, step, points);
    json line = json::array();
    for (size_t i = 0; i < series.size(); ++i) line.push_back({from + static_cast<int64_t>(i) * step, series[i]});
    // A program known only from history has null seats.
    out["programs"].push_back({{"name", name}, {"seats", p.known ? json(p.seats) : json(nullptr)},
                               {"series", std::move(line)}});
  }
  for (auto& d : DayRows(scan, programs, from, to, utcOffset, program)) out["days"].push_back(std::move(d));
  // The page reads its tables apart: without rows, none are decoded and sorted.
  if (rowsAsk.size == 0) return out;
  // Both kinds of rows, in the report's order (program, then user), a page of them.
  std::vector<UserRow> rows = UserRows(scan, programs, false, program, user);
  for (auto& r : UserRows(scan, programs, true, program, user)) rows.push_back(std::move(r));
  // Each list is sorted on its own, so after they are joined, one sort puts both kinds in
  // program-then-user order. PageOf's stable sort keeps that order among equal keys.
  std::sort(rows.begin(), rows.end(), [](const UserRow& a, const UserRow& b) { return std::tie(a.app, a.user) < std::tie(b.app, b.user); });
  json page = PageOf(std::move(rows), rowsAsk, UserColumns());
  out["rows"] = std::move(page["rows"]);
  out["rows_total"] = page["total"];
  out["rows_page"] = page["page"];
  out["rows_size"] = page["size"];
  return out;
}

// Keeps one scan, keyed by from, to and offset, for 5 s. now is not in the key, so a scan is
// reused within those seconds even if it was made with an earlier now and from another snapshot.
// The mutex is held while a scan is made, so requests for the same period at the same time wait
// for it and then share it.
std::shared_ptr<const UsageScan> Reader::Scan(Store& db, int64_t from, int64_t to, int64_t now, int64_t utcOffset) {
  // The Usage page asks for its charts and three tables of one period at once, and meterctl
  // the pages of one report: one scan serves them all. Kept a few seconds only, so what it
  // shows is as fresh as a poll.
  constexpr auto kKept = std::chrono::seconds(5);
  std::lock_guard<std::mutex> lock(m_scanMutex);
  auto at = std::chrono::steady_clock::now();
  std::tuple key{from, to, utcOffset};
  if (m_scan && m_scanKey == key && at - m_scanAt < kKept) return m_scan;
  // Callers still holding the old scan keep it alive; only the cache's own reference is dropped.
  m_scan.reset();  // its memory goes before the next is made
  auto scan = std::make_shared<const UsageScan>(db, from, to, now, utcOffset);
  m_scan = scan;
  m_scanKey = key;
  m_scanAt = at;
  return scan;
}

// Also checks the table name: any name other than these four throws std::invalid_argument.
const std::vector<std::string>& Reader::UsageSortable(const std::string& table) {
  static const std::vector<std::string> kUsers{"app", "user", "grants", "denials", "runs", "seconds"},
      kReported = kUsers, kDays{"day", "program", "denials", "peak"},
      kWaits{"time", "program", "user", "waited"};
  if (table == "users") return kUsers;
  if (table == "reported") return kReported;
  if (table == "days") return kDays;
  if (table == "waits") return kWaits;
  throw std::invalid_argument("table is users, reported, days or waits");
}

json Reader::UsageTable(const std::string& table, int64_t from, int64_t to, int64_t now, int64_t utcOffset,
                        const std::string& program, const std::string& user, const PageAsk* ask) {
  // Called only to refuse an unknown table before any work is done.
  UsageSortable(table);
  CheckPeriod(from, to, utcOffset, now);
  Snapshot s(*this);
  std::vector<json> rows;
  std::vector<std::string> searched;
  // Waits are read from events without a scan; the other three tables share the cached scan.
  if (table == "waits") {
    rows = WaitRows(s.Db(), from, to, program, user);
    searched = {"program", "user"};
  } else {
    std::shared_ptr<const UsageScan> scanned = Scan(s.Db(), from, to, now, utcOffset);
    const UsageScan& scan = *scanned;
    std::map<std::string, Program> programs = Programs(s.Db(), scan);
    if (table != "days") {
      std::vector<UserRow> users = UserRows(scan, programs, table == "reported", program, user);
      // The scanned pointer is still alive here, so the UserRows, which point into it, stay valid
      // while PageOf runs.
      if (ask) return PageOf(std::move(users), *ask, UserColumns());
      json all = json::array();
      for (auto& r : users) all.push_back(UserColumns().shown(r));
      return {{"total", users.size()}, {"rows", std::move(all)}};
    }
    rows = DayRows(scan, programs, from, to, utcOffset, program);
    searched = {"program", "day"};
  }
  if (ask) return PageOf(std::move(rows), *ask, searched);
  return {{"total", rows.size()}, {"rows", std::move(rows)}};
}

namespace {

struct AgentRow {
  int64_t registration, agent, lastSeen, registered;
  std::string user, address, notify, instance;
};

// Registration, agent and notify are neither sortable nor searched. AgentSortable takes its names
// from here, so the two cannot disagree.
const Columns<AgentRow>& AgentColumns() {
  static const Columns<AgentRow> kColumns{
      {{"user", [](const AgentRow& a) { return SortValue(std::string_view(a.user)); }},
       {"address", [](const AgentRow& a) { return SortValue(std::string_view(a.address)); }},
       {"last_seen", [](const AgentRow& a) { return SortValue(a.lastSeen); }},
       {"registered", [](const AgentRow& a) { return SortValue(a.registered); }},
       {"instance", [](const AgentRow& a) { return SortValue(std::string_view(a.instance)); }}},
      [](const AgentRow& a, std::string_view search) {
        return Holds(a.user, search) || Holds(a.address, search) || Holds(a.instance, search);
      },
      [](const AgentRow& a) {
        return json{{"registration", a.registration}, {"agent", a.agent}, {"user", a.user}, {"address", a.address},
                    {"last_seen", a.lastSeen}, {"notify", a.notify}, {"registered", a.registered},
                    {"instance", a.instance}};
      }};
  return kColumns;
}

}  // namespace

const std::vector<std::string>& Reader::AgentSortable() {
  static const std::vector<std::string> kNames = AgentColumns().Names();
  return kNames;
}

// The rows are copied out and the connection given back before filtering and sorting. "agents"
// counts every registration, and "total" counts those left after the search.
json Reader::AgentsPage(const PageAsk& ask) {
  std::vector<AgentRow> rows;
  {
    Snapshot s(*this);
    for (Statement q(s.Db(),
                     "SELECT number, agent, \"user\", rpc_address, last_seen, notify_address, registered, instance "
                     "FROM registrations ORDER BY id");
         q.Step();)
      rows.push_back({q.Int(0), q.Int(1), q.Int(4), q.Int(6), FromAgentText(q.TextView(2)), FormatAddress(q.Blob(3)),
                      q.IsNull(5) ? std::string() : FormatAddress(q.Blob(5)), std::string(q.TextView(7))});
  }
  int64_t all = static_cast<int64_t>(rows.size());
  json page = PageOf(std::move(rows), ask, AgentColumns());
  page["agents"] = all;
  return page;
}

// Pages by id, not by offset, so rows added or removed between calls cause no repeats or skips.
// Reading limit + 1 rows tells whether more exist without a count: with limit 2 and ids 5, 7 and 9
// after 0, the answer holds 5 and 7 with next 7, and the call after 7 answers 9 with next null.
json Reader::AgentsAfter(int64_t after, int64_t limit) {
  Snapshot s(*this);
  json rows = json::array();
  int64_t last = after;
  bool more = false;
  Statement q(s.Db(),
              "SELECT number, agent, \"user\", rpc_address, last_seen, notify_address, registered, instance, id "
              "FROM registrations WHERE id > ? ORDER BY id LIMIT ?");
  q.Bind(1, after).Bind(2, limit + 1);
  while (q.Step()) {
    if (static_cast<int64_t>(rows.size()) == limit) {
      more = true;
      break;
    }
    rows.push_back({{"registration", q.Int(0)}, {"agent", q.Int(1)}, {"user", FromAgentText(q.Text(2))},
                    {"address", FormatAddress(q.Blob(3))}, {"last_seen", q.Int(4)},
                    {"notify", q.IsNull(5) ? std::string() : FormatAddress(q.Blob(5))},
                    {"registered", q.Int(6)}, {"instance", q.Text(7)}});
    last = q.Int(8);
  }
  return {{"rows", std::move(rows)}, {"next", more ? json(last) : json(nullptr)}};
}

json Reader::NowSummary(const std::string& search, int64_t now) {
  std::map<std::string, double> shares;
  {
    std::lock_guard<std::mutex> lock(m_limitMutex);
    // The shares are made again when there are none yet, when now goes back, or once 60 s have
    // passed.
    if (m_limitAt == 0 || now < m_limitAt || now - m_limitAt >= 60) {
      std::map<std::string, double> fresh;
      Snapshot s(*this);
      std::map<std::string, int64_t> seats;
      for (Statement q(s.Db(), "SELECT name, seats FROM apps WHERE report_only = 0"); q.Step();) seats[q.Text(0)] = q.Int(1);
      int64_t from = now - 86400;
      // Each program's share of the last 24 hours spent at or above its seat count. No seats count
      // as the whole day (1.0), and no edges count as 0.
      UsageScan scan(s.Db(), from, now, now, 0);
      for (auto& [app, n] : seats) {
        auto e = scan.edges.find(app);
        int64_t at = n <= 0 ? 86400 : e == scan.edges.end() ? 0 : SecondsAtLeast(e->second, from, now, n);
        fresh[FromAdminText(app)] = static_cast<double>(at) / 86400.0;
      }
      m_limitShare = std::move(fresh);
      m_limitAt = now;
    }
    shares = m_limitShare;
  }
  std::vector<json> rows;
  int64_t metered = 0;
  // Gauges takes its own snapshot after the one above has ended; with a pool of one connection,
  // holding both at once would block. metered counts every metered program, before the search
  // filters any out.
  for (const ProgramGauge& g : Gauges()) {
    if (g.reportOnly) continue;
    ++metered;
    if (!Holds(g.name, search)) continue;
    // With 10 seats, 8 in use, 1 held and 3 waiting, the pressure is 1.2. A seat count of 0 is
    // divided as 1.
    double pressure = static_cast<double>(g.inUse + g.held + g.waiting) / static_cast<double>(std::max<int64_t>(1, g.seats));
    auto share = shares.find(g.name);
    rows.push_back({{"name", g.name}, {"seats", g.seats}, {"in_use", g.inUse}, {"held", g.held},
                    {"waiting", g.waiting}, {"pressure", pressure},
                    {"at_limit", share == shares.end() ? 0.0 : share->second}});
  }
  // Highest pressure first, then the most waiting; the stable sort keeps id order among ties.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return std::tuple(a["pressure"].get<double>(), a["waiting"].get<int64_t>()) >
           std::tuple(b["pressure"].get<double>(), b["waiting"].get<int64_t>());
  });
  return {{"programs", std::move(rows)}, {"metered", metered}};
}

json Reader::Holders(const std::string& program, const PageAsk& ask) {
  Snapshot s(*this);
  int64_t id = -1, seats = 0;
  for (Statement q(s.Db(), "SELECT id, name, seats FROM apps WHERE report_only = 0 ORDER BY id"); q.Step();)
    if (FromAdminText(q.Text(1)) == program) id = q.Int(0), seats = q.Int(2);
  if (id < 0) throw std::invalid_argument("no metered program is named " + program);
  auto list = [&](const char* sql, const char* timeKey, bool withPath) {
    std::vector<json> rows;
    Statement q(s.Db(), sql);
    q.Bind(1, id);
    while (q.Step()) {
      json row = {{"user", q.IsNull(0) ? std::string("?") : FromAgentText(q.Text(0))},
                  {"workstation", q.IsNull(1) ? std::string() : Host(q.Blob(1))}, {timeKey, q.Int(2)}};
      if (withPath) row["path"] = FromAgentText(q.Text(3));
      rows.push_back(std::move(row));
    }
    PageAsk own = ask;
    // The three lists share one ask. Any sort key other than user or workstation becomes the
    // list's own time key, so a "path" sort orders holders by since.
    if (!own.sort.empty() && own.sort != "user" && own.sort != "workstation") own.sort = timeKey;
    return PageOf(std::move(rows), own, {"user", "workstation", "path"});
  };
  json out = {{"program", program}, {"seats", seats}};
  out["holders"] = list(
      "SELECT r.\"user\", r.rpc_address, x.since, x.path FROM seats x LEFT JOIN registrations r ON r.id = x.registration "
      "WHERE x.app = ? ORDER BY x.id", "since", true);
  out["waiters"] = list(
      "SELECT r.\"user\", r.rpc_address, x.since, x.path FROM waiters x LEFT JOIN registrations r ON r.id = x.registration "
      "WHERE x.app = ? ORDER BY x.id", "since", true);
  std::string held = std::string("SELECT r.\"user\", r.rpc_address, x.until FROM holds x LEFT JOIN registrations r "
                                 "ON r.id = x.registration WHERE x.app = ? ORDER BY x.") + s.Db().RowOrder();
  out["held_for"] = list(held.c_str(), "until", false);
  return out;
}

// Runs the callback inside one read transaction; the Store must not be kept after the callback
// returns.
void Reader::Read(const std::function<void(Store&)>& read) {
  Snapshot s(*this);
  read(s.Db());
}

std::vector<ProgramGauge> Reader::Gauges() {
  std::vector<ProgramGauge> out;
  Snapshot s(*this);
  // One gauge per apps row, report-only ones included, in id order.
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
  // Answers 0 if the count query yields no row.
  return q.Step() ? q.Int(0) : 0;
}

}  // namespace meterd
