// What only several instances sharing one store need: catching up with what the others
// changed, notifications left for each other's agents, heartbeats, and pruning the change log.
#include "meterd/site/site.h"

#include <strings.h>

#include <algorithm>

namespace meterd {

namespace {

// What catching up reads: the site's counters; the change log after the entry memory saw;
// the seats and waiters added after the newest memory holds. Each bounded on both sides, so
// the read stays on the indexes whatever the tables' sizes.
constexpr const char* kChangesSql =
    "SELECT 0, key, CAST(NULL AS INTEGER), value, CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), CAST(NULL AS BYTEA), "
    "CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), CAST(NULL AS BIGINT) FROM meta WHERE key IN ('serial', "
    "'next_registration', 'changes_pruned') "
    "UNION ALL SELECT id, tab, CAST(added AS INTEGER), row_id, app, registration, NULL, NULL, NULL, until FROM changes "
    "WHERE id > ?1 AND id <= (SELECT last_value FROM changes_id_seq) "
    "UNION ALL SELECT 1, 'seats', 1, id, app, registration, path, since, usage, NULL FROM seats "
    "WHERE id > ?2 AND id <= (SELECT last_value FROM seats_id_seq) "
    "UNION ALL SELECT 1, 'waiters', 1, id, app, registration, path, since, NULL, NULL FROM waiters "
    "WHERE id > ?3 AND id <= (SELECT last_value FROM waiters_id_seq) ORDER BY 1";

}  // namespace

Site::Site(Ledger& ledger) : m_ledger(ledger), m_store(ledger.m_store), m_shared(ledger.m_shared) {
  m_store.SetAfterBegin([this] { CatchUp(); });
  if (m_shared) m_store.SetCatchUpRead(kChangesSql, [this](int64_t seen) { return ChangesParams(seen); });
}

Site::~Site() {
  m_store.SetAfterBegin(nullptr);
  if (m_shared) m_store.SetCatchUpRead(kChangesSql, nullptr);
}

void Site::Tick(int64_t now, std::vector<Notification>& out) {
  Heartbeat(now);
  Deliver(out);
  PruneChanges(now);
}

void Site::CatchUp() {
  auto elsewhere = m_store.ChangedElsewhere();
  if (!m_ledger.m_needsReload && elsewhere == Store::Elsewhere::kNothing) return;
  if (!m_ledger.m_needsReload && elsewhere == Store::Elsewhere::kHoldings) {
    // Registrations are as they were: only what they hold is read again, from the change log
    // when memory's place in it is known.
    m_ledger.m_needsReload = true;
    int64_t seen = m_store.ChangeLogSeen();
    if (seen < 0 || !ApplyChanges(seen)) {
      m_ledger.m_apps.clear();
      m_ledger.m_appByName.clear();
      m_ledger.m_rules.clear();
      m_ledger.m_seats.clear();
      m_ledger.m_seatsOf.clear();
      m_ledger.m_waiters.clear();
      m_ledger.m_holds.clear();
      m_ledger.LoadHoldings();
    }
    m_ledger.m_needsReload = false;
    m_store.CaughtUp();
    return;
  }
  auto memory = m_ledger.m_registrations;
  m_ledger.m_needsReload = true;
  m_ledger.Clear();
  m_ledger.Load();
  m_ledger.m_needsReload = false;
  m_store.CaughtUp();
  // Nothing of ours was undone: the last calls still count for their repeats.
  m_ledger.KeepVolatile(memory, true);
}

std::vector<int64_t> Site::ChangesParams(int64_t seen) const {
  return {seen, m_ledger.m_seats.empty() ? 0 : m_ledger.m_seats.rbegin()->first, m_ledger.m_waiters.empty() ? 0 : m_ledger.m_waiters.back().id};
}

// The other instances' changes to what is held since the log's entry `seen`, applied to memory.
// False when the log no longer has them all, or named a table to read whole that is not
// programs or rules: the caller then reads everything held.
bool Site::ApplyChanges(int64_t seen) {
  Statement s(m_store, kChangesSql);
  auto params = ChangesParams(seen);
  for (size_t i = 0; i < params.size(); ++i) s.Bind(static_cast<int>(i + 1), params[i]);
  bool apps = false, rules = false;
  while (s.Step()) {
    std::string_view table = s.TextView(1);
    if (s.Int(0) == 0) {
      auto value = s.Int(3);
      if (table == "serial") m_ledger.m_serial = static_cast<uint32_t>(value);
      if (table == "next_registration") m_ledger.m_nextRegistration = static_cast<uint32_t>(value);
      if (table == "changes_pruned" && value > seen) return false;  // entries memory needs are gone
      continue;
    }
    bool added = s.Int(2) != 0;
    if (table == "apps") {
      apps = true;
    } else if (table == "rules") {
      rules = true;
    } else if (table == "seats" && !s.IsNull(3)) {
      int64_t id = s.Int(3);
      if (added && !m_ledger.m_seats.count(id)) {
        Seat seat{id, s.Int(4), s.Int(5), s.Text(6), s.Int(7), s.Int(8)};
        if (auto app = m_ledger.m_apps.find(seat.app); app != m_ledger.m_apps.end()) ++app->second.inUse;
        m_ledger.m_seatsOf.emplace(std::make_pair(seat.registration, seat.app), id);
        m_ledger.m_seats[id] = std::move(seat);
      } else if (!added) {
        m_ledger.ForgetSeat(id);
      }
    } else if (table == "waiters" && !s.IsNull(3)) {
      int64_t id = s.Int(3);
      auto at = std::lower_bound(m_ledger.m_waiters.begin(), m_ledger.m_waiters.end(), id,
                                 [](const Waiter& w, int64_t id) { return w.id < id; });
      if (added && (at == m_ledger.m_waiters.end() || at->id != id))
        m_ledger.m_waiters.insert(at, Waiter{id, s.Int(4), s.Int(5), s.Text(6), s.Int(7)});
      else if (!added && at != m_ledger.m_waiters.end() && at->id == id)
        m_ledger.m_waiters.erase(at);
    } else if (table == "holds" && !s.IsNull(4)) {
      Hold hold{s.Int(4), s.Int(5), s.Int(9)};
      auto app = m_ledger.m_apps.find(hold.app);
      if (added) {
        m_ledger.m_holds.push_back(hold);
        if (app != m_ledger.m_apps.end()) ++app->second.holds;
      } else if (auto it = std::find_if(m_ledger.m_holds.begin(), m_ledger.m_holds.end(),
                                        [&](const Hold& h) {
                                          return h.app == hold.app && h.registration == hold.registration &&
                                                 h.until == hold.until;
                                        });
                 it != m_ledger.m_holds.end()) {
        m_ledger.m_holds.erase(it);
        if (app != m_ledger.m_apps.end()) --app->second.holds;
      }
    } else {
      return false;
    }
  }
  if (rules) {
    m_ledger.m_rules.clear();
    for (Statement r(m_store, "SELECT id, app, pattern, allow FROM rules ORDER BY id"); r.Step();)
      m_ledger.m_rules.push_back(Rule{r.Int(0), r.Text(1), r.Text(2), r.Int(3) != 0});
  }
  if (apps) {
    m_ledger.m_apps.clear();
    m_ledger.m_appByName.clear();
    for (Statement a(m_store, "SELECT id, name, seats, report_only FROM apps"); a.Step();) {
      m_ledger.m_apps[a.Int(0)] = App{a.Int(0), a.Text(1), static_cast<int>(a.Int(2)), a.Int(3) != 0};
      m_ledger.m_appByName[a.Text(1)] = a.Int(0);
    }
    for (auto& [id, seat] : m_ledger.m_seats)
      if (auto app = m_ledger.m_apps.find(seat.app); app != m_ledger.m_apps.end()) ++app->second.inUse;
    for (auto& hold : m_ledger.m_holds)
      if (auto app = m_ledger.m_apps.find(hold.app); app != m_ledger.m_apps.end()) ++app->second.holds;
  }
  return true;
}

void Site::LeaveFor(const Registration& to, uint32_t type, const std::string& payload) {
  Statement(m_store, "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags) VALUES(?,?,?,?,?,0)")
      .Bind(1, to.instance)
      .Bind(2, to.id)
      .BindBlob(3, "", 0)
      .Bind(4, type)
      .BindBlob(5, payload.data(), payload.size())
      .Run();
  m_store.Wake(to.instance);
}

size_t Site::TellOthers(uint32_t type, const std::string& user, const std::string& payload, uint8_t flags) {
  std::map<std::string, size_t> instances;
  for (auto& [id, r] : m_ledger.m_registrations)
    if (!m_ledger.Mine(r) && r.notify && (user.empty() || strcasecmp(user.c_str(), r.user.c_str()) == 0)) ++instances[r.instance];
  size_t agents = 0;
  for (auto& [instance, count] : instances) {
    Statement(m_store, "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags) VALUES(?,?,?,?,?,?)")
        .Bind(1, instance)
        .Bind(2, 0)
        .BindBlob(3, user.data(), user.size())
        .Bind(4, type)
        .BindBlob(5, payload.data(), payload.size())
        .Bind(6, flags)
        .Run();
    m_store.Wake(instance);
    agents += count;
  }
  return agents;
}

void Site::Deliver(std::vector<Notification>& out) {
  if (!m_shared) return;
  int64_t last = 0;
  Statement s(m_store,
              "SELECT id, registration, \"user\", type, payload, flags FROM outbox WHERE instance = ? ORDER BY id");
  s.Bind(1, m_ledger.m_settings.instance);
  while (s.Step()) {
    last = s.Int(0);
    int64_t registration = s.Int(1);
    std::string user = s.Text(2), payload = s.Text(4);
    auto type = static_cast<uint32_t>(s.Int(3));
    auto flags = static_cast<uint8_t>(s.Int(5));
    if (registration != 0) {
      auto it = m_ledger.m_registrations.find(registration);
      if (it != m_ledger.m_registrations.end() && m_ledger.Mine(it->second) && it->second.notify)
        out.push_back(m_ledger.MakeNotification(type, it->second, payload, flags));
      continue;
    }
    for (auto& [id, r] : m_ledger.m_registrations)
      if (m_ledger.Mine(r) && r.notify && (user.empty() || strcasecmp(user.c_str(), r.user.c_str()) == 0))
        out.push_back(m_ledger.MakeNotification(type, r, payload, flags));
  }
  s.Reset();
  if (last != 0)
    Statement(m_store, "DELETE FROM outbox WHERE instance = ? AND id <= ?").Bind(1, m_ledger.m_settings.instance).Bind(2, last).Run();
}

// An instance reads the change log at least at every expiry slice, so entries of ten minutes
// ago are read by all; one that fell further behind sees they are gone and reads everything.
void Site::PruneChanges(int64_t now) {
  constexpr int64_t kKeep = 600;
  if (!m_shared || (!m_logMarks.empty() && now - m_logMarks.back().first < 60 && now >= m_logMarks.back().first))
    return;
  int64_t position = m_store.ChangeLogNow();
  if (position < 0) return;
  m_logMarks.emplace_back(now, position);
  int64_t upTo = -1;
  while (!m_logMarks.empty() && now - m_logMarks.front().first >= kKeep) {
    upTo = m_logMarks.front().second;
    m_logMarks.pop_front();
  }
  if (upTo < 0) return;
  int64_t before = m_store.Changes();
  Statement(m_store, "DELETE FROM changes WHERE id <= ?").Bind(1, upTo).Run();
  m_store.SetMeta("changes_pruned", std::max(upTo, m_store.Meta("changes_pruned", 0)));
  // Nothing anybody holds changed.
  m_store.QuietWrites(m_store.Changes() - before);
}

void Site::Heartbeat(int64_t now) {
  if (m_lastHeartbeat != 0 && now - m_lastHeartbeat < 5 && now >= m_lastHeartbeat) return;
  if (m_started == 0) m_started = now;
  m_lastHeartbeat = now;
  Statement(m_store,
            "INSERT INTO instances(name, address, started, heartbeat) VALUES(?,?,?,?) ON CONFLICT(name) DO UPDATE "
            "SET address = excluded.address, started = excluded.started, heartbeat = excluded.heartbeat")
      .Bind(1, m_ledger.m_settings.instance)
      .Bind(2, m_ledger.m_settings.instanceAddress)
      .Bind(3, m_started)
      .Bind(4, now)
      .Run();
  m_store.QuietWrites(1);
}

}  // namespace meterd
