// Listings and reports, read from committed state. Texts from agents are shown as
// Windows-1252; program names an administrator typed are UTF-8.
#include "meterd/admin/reader.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <unordered_map>

#include "meterd/store.h"
#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

// One read transaction under the reader's lock: every query of a listing sees the same commit.
class Reader::Snapshot {
 public:
  explicit Snapshot(Reader& reader) : m_lock(reader.m_mutex), m_db(reader.m_db) {
    if (sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(m_db));
  }
  ~Snapshot() { sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr); }
  sqlite3* Db() const { return m_db; }

 private:
  std::lock_guard<std::mutex> m_lock;
  sqlite3* m_db;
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

// A seat's start or end as one number, time * 2 + 1 for a start: sorted, ends come before
// starts at the same second (a seat handed straight on is not two at once), and a million
// of them sort as plain integers.
using Edges = std::vector<int64_t>;
int64_t StartEdge(int64_t t) { return t * 2 + 1; }
int64_t EndEdge(int64_t t) { return t * 2; }
int64_t EdgeTime(int64_t e) { return e >> 1; }
int64_t EdgeDelta(int64_t e) { return (e & 1) ? +1 : -1; }

// Edges of a period start at StartEdge(from) or later: within 400 days they differ by less
// than 2^28, so two passes of a radix sort order a year's million seats in linear time.
void SortEdges(Edges& edges, int64_t from) {
  constexpr int kBits = 14;
  constexpr int64_t kDigits = int64_t{1} << kBits;
  int64_t base = EndEdge(from);
  bool small = std::all_of(edges.begin(), edges.end(), [&](int64_t e) { return e >= base && e - base < kDigits * kDigits; });
  if (!small) return std::sort(edges.begin(), edges.end());
  Edges other(edges.size());
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<size_t> at(kDigits + 1, 0);
    int shift = pass * kBits;
    for (int64_t e : edges) ++at[static_cast<size_t>(((e - base) >> shift) & (kDigits - 1)) + 1];
    for (size_t i = 1; i <= kDigits; ++i) at[i] += at[i - 1];
    for (int64_t e : edges) other[at[static_cast<size_t>(((e - base) >> shift) & (kDigits - 1))]++] = e;
    edges.swap(other);
  }
}

// The most seats in use at once in each of `count` steps from `start`; edges sorted.
std::vector<int64_t> Peaks(const Edges& edges, int64_t start, int64_t step, size_t count) {
  std::vector<int64_t> peaks(count, 0);
  int64_t level = 0;
  size_t i = 0;
  for (size_t b = 0; b < count; ++b) {
    int64_t begin = start + static_cast<int64_t>(b) * step, end = begin + step;
    while (i < edges.size() && EdgeTime(edges[i]) < begin) level += EdgeDelta(edges[i++]);
    int64_t peak = level;
    while (i < edges.size() && EdgeTime(edges[i]) < end) peak = std::max(peak, level += EdgeDelta(edges[i++]));
    peaks[b] = peak;
  }
  return peaks;
}

std::string Day(int64_t localSeconds) {
  std::time_t t = static_cast<std::time_t>(localSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct Counts {
  bool seat = false;
  int64_t grants = 0, runs = 0, seconds = 0;
};

// (program, user) ids to their counts: open addressing in flat arrays, since a year's scan
// looks one up per row and a node-based map spends that time chasing pointers.
class PairTable {
 public:
  Counts& At(uint64_t key) {
    if ((m_used + 1) * 2 > m_keys.size()) Grow();
    size_t i = Slot(key);
    if (m_keys[i] == kEmpty) {
      m_keys[i] = key;
      ++m_used;
    }
    return m_counts[i];
  }
  template <typename F>
  void ForEach(F f) const {
    for (size_t i = 0; i < m_keys.size(); ++i)
      if (m_keys[i] != kEmpty) f(m_keys[i], m_counts[i]);
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  size_t Slot(uint64_t key) const {
    size_t mask = m_keys.size() - 1, i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (m_keys[i] != kEmpty && m_keys[i] != key) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<uint64_t> keys(std::max<size_t>(1024, m_keys.size() * 2), kEmpty);
    std::vector<Counts> counts(keys.size());
    keys.swap(m_keys);
    counts.swap(m_counts);
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != kEmpty) {
        size_t j = Slot(keys[i]);
        m_keys[j] = keys[i];
        m_counts[j] = counts[i];
      }
  }
  std::vector<uint64_t> m_keys;
  std::vector<Counts> m_counts;
  size_t m_used = 0;
};

struct ReportRow {
  std::string app, user;
  bool seat = false;  // app is a program's name (a seat), else a path an agent reported
  int64_t grants = 0, denials = 0, runs = 0, seconds = 0;
};

// One pass over the usage rows that overlap [from, to]: per program and user, and the seat
// edges per program for the peaks.
struct UsageScan {
  std::map<std::pair<std::string, std::string>, ReportRow> rows;
  std::map<std::string, Edges> edges;
  std::map<std::string, std::map<int64_t, int64_t>> denialsByDay;  // app -> local day -> count

  UsageScan(sqlite3* db, int64_t from, int64_t to, int64_t now, int64_t utcOffset) {
    // A year holds a million rows: texts are looked up as views into SQLite's own buffers and
    // turned into strings once per program and user, not once per row.
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids;
    std::vector<const std::string*> names;
    auto id = [&](const unsigned char* text, int bytes) {
      std::string_view view(reinterpret_cast<const char*>(text ? text : reinterpret_cast<const unsigned char*>("")),
                            static_cast<size_t>(bytes));
      auto it = ids.find(view);
      if (it == ids.end()) {
        it = ids.emplace(std::string(view), static_cast<uint32_t>(names.size())).first;
        names.push_back(&it->first);
      }
      return it->second;
    };
    PairTable byIds;
    std::vector<Edges> edgesById;  // by the program's id, which is small and dense
    uint32_t lastApp = UINT32_MAX;  // rows of one program often follow each other
    std::string_view lastAppText;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT kind = 'seat', app, user, started, COALESCE(ended, ?1) FROM usage "
                           "WHERE started <= ?2 AND COALESCE(ended, ?1) >= ?3",
                           -1, &q, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot read usage: ") + sqlite3_errmsg(db));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(q, sqlite3_finalize);
    sqlite3_bind_int64(q, 1, now);
    sqlite3_bind_int64(q, 2, to);
    sqlite3_bind_int64(q, 3, from);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      bool seat = sqlite3_column_int(q, 0) != 0;
      std::string_view appText(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                               static_cast<size_t>(sqlite3_column_bytes(q, 1)));
      uint32_t app = lastApp != UINT32_MAX && appText == lastAppText
                         ? lastApp
                         : id(reinterpret_cast<const unsigned char*>(appText.data()), static_cast<int>(appText.size()));
      lastApp = app;
      lastAppText = *names[app];
      uint32_t user = id(sqlite3_column_text(q, 2), sqlite3_column_bytes(q, 2));
      int64_t started = sqlite3_column_int64(q, 3), start = std::max(started, from);
      int64_t end = std::min<int64_t>(sqlite3_column_int64(q, 4), to);
      Counts& r = byIds.At(uint64_t{app} << 32 | user);
      r.seat = r.seat || seat;
      if (seat) {
        if (started >= from) ++r.grants;
        if (app >= edgesById.size()) edgesById.resize(app + 1);
        Edges& e = edgesById[app];
        e.push_back(StartEdge(start));
        e.push_back(EndEdge(end));
      } else if (started >= from) {
        ++r.runs;
      }
      r.seconds += std::max<int64_t>(0, end - start);
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("cannot read usage: ") + sqlite3_errmsg(db));
    byIds.ForEach([&](uint64_t key, const Counts& c) {
      ReportRow& r = rows[{*names[key >> 32], *names[key & 0xFFFFFFFF]}];
      r.app = *names[key >> 32];
      r.user = *names[key & 0xFFFFFFFF];
      r.seat = c.seat, r.grants = c.grants, r.runs = c.runs, r.seconds = c.seconds;
    });
    for (uint32_t app = 0; app < edgesById.size(); ++app)
      if (!edgesById[app].empty()) edges[*names[app]] = std::move(edgesById[app]);
    Statement denials(db, "SELECT app, user, time FROM events WHERE kind = 'deny' AND time BETWEEN ? AND ?");
    denials.Bind(1, from).Bind(2, to);
    while (denials.Step()) {
      std::string app = denials.Text(0);
      ++Row(app, denials.Text(1), true).denials;
      ++denialsByDay[app][FloorDiv(denials.Int(2) + utcOffset, 86400)];
    }
    for (auto& [app, e] : edges) SortEdges(e, from);
  }

  ReportRow& Row(const std::string& app, const std::string& user, bool seat) {
    ReportRow& r = rows[{app, user}];
    if (r.app.empty()) r.app = app, r.user = user;
    r.seat = r.seat || seat;
    return r;
  }

  static json Json(const ReportRow& r) {
    return {{"app", r.seat ? FromAdminText(r.app) : FromAgentText(r.app)},
            {"user", FromAgentText(r.user)},
            {"grants", r.grants},
            {"denials", r.denials},
            {"runs", r.runs},
            {"seconds", r.seconds}};
  }
};

}  // namespace

Reader::Reader(const std::string& databasePath) {
  int rc = sqlite3_open_v2(databasePath.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    throw std::runtime_error("cannot open " + databasePath + " to read: " + error);
  }
  sqlite3_busy_timeout(m_db, 2000);
}

Reader::~Reader() { sqlite3_close(m_db); }

std::optional<json> Reader::Command(const json& request, int64_t now) {
  std::string cmd = request.value("cmd", std::string());
  if (cmd == "apps") return Apps();
  if (cmd == "rules") return Rules();
  if (cmd == "status") return Status();
  if (cmd == "agents") return Agents();
  if (cmd == "report") return Report(request.value("from", int64_t{0}), request.value("to", now), now);
  return std::nullopt;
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
  };
  std::map<int64_t, Who> who;
  for (Statement q(s.Db(), "SELECT id, user, rpc_address FROM registrations"); q.Step();)
    who[q.Int(0)] = {FromAgentText(q.Text(1)), Host(q.Blob(2))};
  auto person = [&](int64_t registration) {
    auto it = who.find(registration);
    return it == who.end() ? Who{"?", ""} : it->second;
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
    e["path"] = FromAgentText(q.Text(2));
    it->second["holders"].push_back(e);
    it->second["in_use"] = it->second["in_use"].get<int64_t>() + 1;
  }
  for (Statement q(s.Db(), "SELECT app, registration, path, since FROM waiters ORDER BY id"); q.Step();) {
    auto it = apps.find(q.Int(0));
    if (it == apps.end()) continue;
    json e = entry(q.Int(1), "since", q.Int(3));
    e["path"] = FromAgentText(q.Text(2));
    it->second["waiters"].push_back(e);
  }
  for (Statement q(s.Db(), "SELECT app, registration, until FROM holds ORDER BY rowid"); q.Step();) {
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
                   "SELECT number, agent, user, rpc_address, last_seen, notify_address, registered "
                   "FROM registrations ORDER BY id");
       q.Step();)
    agents.push_back({{"registration", q.Int(0)}, {"agent", q.Int(1)}, {"user", FromAgentText(q.Text(2))},
                      {"address", FormatAddress(q.Blob(3))}, {"last_seen", q.Int(4)},
                      {"notify", q.IsNull(5) ? std::string() : FormatAddress(q.Blob(5))},
                      {"registered", q.Int(6)}});
  return agents;
}

json Reader::Report(int64_t from, int64_t to, int64_t now) {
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
  if (to <= from) to = from + 1;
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
