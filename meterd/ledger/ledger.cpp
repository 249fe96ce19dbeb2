// The ledger's memory: reading it from the store, and reading it again.
#include "meterd/ledger/ledger.h"

#include <algorithm>

#include "meterd/site/site.h"

namespace meterd {

namespace {

Address ToAddress(const std::vector<uint8_t>& blob) {
  Address a{};
  std::copy_n(blob.begin(), std::min<size_t>(blob.size(), a.size()), a.begin());
  return a;
}


}  // namespace

Ledger::Ledger(Store& store, Settings settings)
    : m_store(store),
      m_settings(std::move(settings)),
      m_shared(store.Site() != nullptr),
      m_insertSeat(store, "INSERT INTO seats(app, registration, path, since, usage) VALUES(?,?,?,?,?)"),
      m_deleteSeat(store, "DELETE FROM seats WHERE id = ?"),
      m_insertUsage(store,
                    "INSERT INTO usage(kind, app, \"user\", registration, started) VALUES(?,?,?,?,?)"),
      m_closeUsage(store, "UPDATE usage SET ended = ? WHERE id = ?"),
      m_touch(store, "UPDATE registrations SET last_seen = ? WHERE id = ?"),
      m_insertEvent(store, "INSERT INTO events(time, kind, app, \"user\", detail) VALUES(?,?,?,?,?)") {
  Load();
  m_site = std::make_unique<Site>(*this);
}

Ledger::~Ledger() = default;

void Ledger::Clear() {
  m_apps.clear();
  m_appByName.clear();
  m_rules.clear();
  m_registrations.clear();
  m_byIdentity.clear();
  m_byNumbers.clear();
  m_byAgent.clear();
  m_freeAgents.clear();
  m_rpcCount.clear();
  m_seats.clear();
  m_seatsOf.clear();
  m_waiters.clear();
  m_holds.clear();
}

void Ledger::Reload() {
  auto memory = m_registrations;
  // Should reading fail half-way, the next transaction reads everything again.
  m_needsReload = true;
  Clear();
  Load();
  m_needsReload = false;
  KeepVolatile(memory);
}

void Ledger::KeepVolatile(const std::map<int64_t, Registration>& before, bool keepCalls) {
  for (auto& [id, r] : m_registrations)
    if (auto old = before.find(id); old != before.end()) {
      r.lastSeen = std::max(r.lastSeen, old->second.lastSeen);
      r.refusedPaths = old->second.refusedPaths;
      if (keepCalls && Mine(r) && old->second.number == r.number && old->second.agent == r.agent)
        r.lastCall = old->second.lastCall;
    }
}

void Ledger::Load() {
  LoadHoldings();
  m_byAgent.assign(65536, 0);
  Store& db = m_store;
  for (Statement s(db,
                   "SELECT id, number, agent, \"user\", identity, rpc_address, notify_address, last_seen, registered, "
                   "local_address, instance FROM registrations");
       s.Step();) {
    Registration r{s.Int(0), static_cast<uint32_t>(s.Int(1)), static_cast<uint16_t>(s.Int(2)), s.Text(3), {},
                   ToAddress(s.Blob(5)), std::nullopt, s.Int(7), s.Int(8), s.Int(7), {}, std::nullopt, {}, std::nullopt, {}};
    auto identity = s.Blob(4);
    r.identity.assign(identity.begin(), identity.end());
    if (!s.IsNull(6)) r.notify = ToAddress(s.Blob(6));
    if (!s.IsNull(9)) r.local = ToAddress(s.Blob(9));
    r.instance = s.Text(10);
    m_byIdentity[r.identity] = r.id;
    // Another instance's agents call there; their numbers mean nothing here.
    if (Mine(r)) {
      ClaimNumbers({r.number, r.agent}, r.id);
      CountRpc(r.rpc, +1);
    }
    m_registrations[r.id] = std::move(r);
  }
  // Older databases kept every superseded pair; only the latest one of each registration counts.
  std::string aliases = std::string("SELECT number, agent, registration FROM aliases ORDER BY ") + db.RowOrder();
  for (Statement s(db, aliases.c_str()); s.Step();) {
    auto r = m_registrations.find(s.Int(2));
    NumberPair pair{static_cast<uint32_t>(s.Int(0)), static_cast<uint16_t>(s.Int(1))};
    if (r == m_registrations.end() || !Mine(r->second) || m_byAgent[pair.agent] != 0) continue;
    if (r->second.previous) ReleaseNumbers(*r->second.previous);
    r->second.previous = pair;
    ClaimNumbers(pair, r->first);
  }
  m_freeAgents.clear();
  const int numbers = std::clamp<int>(m_settings.agentNumbers, 1, kMaxAgentNumber);
  uint16_t cursor = static_cast<uint16_t>(std::clamp<int64_t>(m_store.Meta(Key("next_agent"), 1), 1, numbers));
  for (int i = 0; i < numbers; ++i) {
    uint16_t agent = static_cast<uint16_t>((cursor - 1 + i) % numbers + 1);
    if (m_byAgent[agent] == 0) m_freeAgents.push_back(agent);
  }
}

// Programs, rules, seats, waits and holds, and the site's counters; not the registrations.
void Ledger::LoadHoldings() {
  // One counter for the whole site, so serials rise across instances too: an agent that moves
  // to another instance never sees a serial it already had (it drops a repeated one).
  const char* const counters = "SELECT key, value FROM meta WHERE key IN ('serial', 'next_registration')";
  const char* const apps = "SELECT id, name, seats, report_only FROM apps";
  const char* const rules = "SELECT id, app, pattern, allow FROM rules ORDER BY id";
  const char* const seats = "SELECT id, app, registration, path, since, usage FROM seats";
  const char* const waiters = "SELECT id, app, registration, path, since FROM waiters ORDER BY id";
  const char* const holds = "SELECT app, registration, until FROM holds";
  Store& db = m_store;
  db.Prefetch({counters, apps, rules, seats, waiters, holds});
  m_serial = 0;
  m_nextRegistration = 1;
  for (Statement s(db, counters); s.Step();)
    (s.TextView(0) == "serial" ? m_serial : m_nextRegistration) = static_cast<uint32_t>(s.Int(1));
  for (Statement s(db, apps); s.Step();) {
    m_apps[s.Int(0)] = App{s.Int(0), s.Text(1), static_cast<int>(s.Int(2)), s.Int(3) != 0};
    m_appByName[s.Text(1)] = s.Int(0);
  }
  for (Statement s(db, rules); s.Step();)
    m_rules.push_back(Rule{s.Int(0), s.Text(1), s.Text(2), s.Int(3) != 0});
  for (Statement s(db, seats); s.Step();) {
    Seat seat{s.Int(0), s.Int(1), s.Int(2), s.Text(3), s.Int(4), s.Int(5)};
    if (auto it = m_apps.find(seat.app); it != m_apps.end()) ++it->second.inUse;
    m_seatsOf.emplace(std::make_pair(seat.registration, seat.app), seat.id);
    m_seats[seat.id] = seat;
  }
  for (Statement s(db, waiters); s.Step();)
    m_waiters.push_back(Waiter{s.Int(0), s.Int(1), s.Int(2), s.Text(3), s.Int(4)});
  for (Statement s(db, holds); s.Step();) {
    m_holds.push_back(Hold{s.Int(0), s.Int(1), s.Int(2)});
    if (auto it = m_apps.find(s.Int(0)); it != m_apps.end()) ++it->second.holds;
  }
}

}  // namespace meterd
