// The meter service's ledger.
#include "meterd/ledger.h"

#include "meterd/log.h"
#include "protocol/notification.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <strings.h>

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

using notification::kAddNameFlag;
using notification::kAvailable;
using notification::kMeteredName;
using notification::kText;

// Cuts at the last backslash, or failing that at the last colon, so "C:\Tools\cad.exe" and
// "C:cad.exe" both give "cad.exe". A name with neither comes back unchanged, and "a\b:c" gives
// "b:c" because the backslash is looked for first.
std::string StripDirectory(const std::string& name) {
  auto cut = name.rfind('\\');
  if (cut == std::string::npos) cut = name.rfind(':');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Splits on every '@' and keeps empty parts. "ann@corp" gives two parts, "a@@b" gives three, and
// an empty string gives one empty part, so the result is never empty.
std::vector<std::string> Parts(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto at = s.find('@', start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// Copies at most the address's size. A shorter blob leaves the tail zero and a longer one is cut.
Address ToAddress(const std::vector<uint8_t>& blob) {
  Address a{};
  std::copy_n(blob.begin(), std::min<size_t>(blob.size(), a.size()), a.begin());
  return a;
}

}  // namespace

// The part counts must agree, except for a bare "*", which matches any user whatever its parts.
// Otherwise each part is either "*" or equal ignoring case. For example, "*@corp" matches
// "ann@CORP" but not "ann", and "ann" does not match "ann@corp".
bool UserMatches(const std::string& pattern, const std::string& user) {
  auto p = Parts(pattern), u = Parts(user);
  if (p.size() != u.size()) return pattern == "*";
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != "*" && strcasecmp(p[i].c_str(), u[i].c_str()) != 0) return false;
  return true;
}

// State is read before the hooks are set. After that, every transaction the store begins first
// runs CatchUp, and on a shared database ChangesParams supplies the three lower bounds of the
// catch-up read.
Ledger::Ledger(Store& store, Settings settings)
    : m_store(store),
      m_settings(std::move(settings)),
      m_shared(store.Shared()),
      m_insertSeat(store, "INSERT INTO seats(app, registration, path, since, usage) VALUES(?,?,?,?,?)"),
      m_deleteSeat(store, "DELETE FROM seats WHERE id = ?"),
      m_insertUsage(store,
                    "INSERT INTO usage(kind, app, \"user\", registration, started) VALUES(?,?,?,?,?)"),
      m_closeUsage(store, "UPDATE usage SET ended = ? WHERE id = ?"),
      m_touch(store, "UPDATE registrations SET last_seen = ? WHERE id = ?"),
      m_insertEvent(store, "INSERT INTO events(time, kind, app, \"user\", detail) VALUES(?,?,?,?,?)") {
  Load();
  m_store.SetAfterBegin([this] { CatchUp(); });
  if (m_shared) m_store.SetCatchUpRead(kChangesSql, [this](int64_t seen) { return ChangesParams(seen); });
}

// Unhooks both callbacks so the store never calls into a destroyed ledger.
Ledger::~Ledger() {
  m_store.SetAfterBegin(nullptr);
  if (m_shared) m_store.SetCatchUpRead(kChangesSql, nullptr);
}

// Empties every in-memory table. The counters m_serial and m_nextRegistration are not reset here;
// LoadHoldings sets them.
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

// The registrations are copied before clearing so that KeepVolatile can carry over last-seen times
// and refused paths. Last calls are not kept here.
void Ledger::Reload() {
  auto memory = m_registrations;
  // Should reading fail half-way, the next transaction reads everything again.
  m_needsReload = true;
  Clear();
  Load();
  m_needsReload = false;
  KeepVolatile(memory);
}

// Has three outcomes: nothing changed elsewhere, in which case it returns at once; only holdings
// changed, in which case they are patched from the change log or reread; or registrations changed,
// or an earlier read failed, in which case everything is reread.
void Ledger::CatchUp() {
  auto elsewhere = m_store.ChangedElsewhere();
  if (!m_needsReload && elsewhere == Store::Elsewhere::kNothing) return;
  if (!m_needsReload && elsewhere == Store::Elsewhere::kHoldings) {
    // Registrations are as they were: only what they hold is read again, from the change log
    // when memory's place in it is known.
    m_needsReload = true;
    // A negative position means memory's place in the log is unknown, so everything held is read
    // again.
    int64_t seen = m_store.ChangeLogSeen();
    // When the log cannot be applied, every holding is dropped and read whole. The registrations
    // and the number maps stay as they are.
    if (seen < 0 || !ApplyChanges(seen)) {
      m_apps.clear();
      m_appByName.clear();
      m_rules.clear();
      m_seats.clear();
      m_seatsOf.clear();
      m_waiters.clear();
      m_holds.clear();
      LoadHoldings();
    }
    m_needsReload = false;
    m_store.CaughtUp();
    return;
  }
  // As in Reload, the copy lets volatile fields survive the full reread.
  auto memory = m_registrations;
  m_needsReload = true;
  Clear();
  Load();
  m_needsReload = false;
  m_store.CaughtUp();
  // Nothing of ours was undone: the last calls still count for their repeats.
  KeepVolatile(memory, true);
}

// The three lower bounds are: the log entry memory last saw, the highest seat id in memory
// (m_seats is ordered by id), and the last waiter's id. The last one relies on m_waiters being in
// id order, which the lower_bound in ApplyChanges also needs.
std::vector<int64_t> Ledger::ChangesParams(int64_t seen) const {
  return {seen, m_seats.empty() ? 0 : m_seats.rbegin()->first, m_waiters.empty() ? 0 : m_waiters.back().id};
}

// The other instances' changes to what is held since the log's entry `seen`, applied to memory.
// False when the log no longer has them all, or named a table to read whole that is not
// programs or rules: the caller then reads everything held.
bool Ledger::ApplyChanges(int64_t seen) {
  // This is the same query the store runs for catch-up, bound here with memory's own positions.
  Statement s(m_store, kChangesSql);
  auto params = ChangesParams(seen);
  for (size_t i = 0; i < params.size(); ++i) s.Bind(static_cast<int>(i + 1), params[i]);
  bool apps = false, rules = false;
  while (s.Step()) {
    std::string_view table = s.TextView(1);
    // Counter rows carry 0 in the first column and sort first under ORDER BY 1. So a pruned log is
    // detected before any entry is applied.
    if (s.Int(0) == 0) {
      auto value = s.Int(3);
      if (table == "serial") m_serial = static_cast<uint32_t>(value);
      if (table == "next_registration") m_nextRegistration = static_cast<uint32_t>(value);
      // The log was pruned past `seen`, so some entries between memory's place and now are lost.
      if (table == "changes_pruned" && value > seen) return false;  // entries memory needs are gone
      continue;
    }
    // Column 2 tells an addition from a removal. Rows read straight from the seats and waiters
    // tables always count as added.
    bool added = s.Int(2) != 0;
    if (table == "apps") {
      apps = true;
    } else if (table == "rules") {
      rules = true;
    } else if (table == "seats" && !s.IsNull(3)) {
      int64_t id = s.Int(3);
      if (added && !m_seats.count(id)) {
        Seat seat{id, s.Int(4), s.Int(5), s.Text(6), s.Int(7), s.Int(8)};
        if (auto app = m_apps.find(seat.app); app != m_apps.end()) ++app->second.inUse;
        m_seatsOf.emplace(std::make_pair(seat.registration, seat.app), id);
        m_seats[id] = std::move(seat);
      } else if (!added) {
        // ForgetSeat changes memory only, because the other instance has already deleted the row.
        ForgetSeat(id);
      }
    } else if (table == "waiters" && !s.IsNull(3)) {
      int64_t id = s.Int(3);
      // The binary search keeps m_waiters sorted by id, so duplicates are found and new waiters
      // land in order.
      auto at = std::lower_bound(m_waiters.begin(), m_waiters.end(), id,
                                 [](const Waiter& w, int64_t id) { return w.id < id; });
      if (added && (at == m_waiters.end() || at->id != id))
        m_waiters.insert(at, Waiter{id, s.Int(4), s.Int(5), s.Text(6), s.Int(7)});
      else if (!added && at != m_waiters.end() && at->id == id)
        m_waiters.erase(at);
    } else if (table == "holds" && !s.IsNull(4)) {
      Hold hold{s.Int(4), s.Int(5), s.Int(9)};
      auto app = m_apps.find(hold.app);
      if (added) {
        m_holds.push_back(hold);
        if (app != m_apps.end()) ++app->second.holds;
      } else if (auto it = std::find_if(m_holds.begin(), m_holds.end(),
                                        [&](const Hold& h) {
                                          return h.app == hold.app && h.registration == hold.registration &&
                                                 h.until == hold.until;
                                        });
                 it != m_holds.end()) {
        m_holds.erase(it);
        if (app != m_apps.end()) --app->second.holds;
      }
    } else {
      return false;
    }
  }
  // Rules and programs are reread whole, once after the loop, however many entries named them.
  if (rules) {
    m_rules.clear();
    for (Statement r(m_store, "SELECT id, app, pattern, allow FROM rules ORDER BY id"); r.Step();)
      m_rules.push_back(Rule{r.Int(0), r.Text(1), r.Text(2), r.Int(3) != 0});
  }
  if (apps) {
    m_apps.clear();
    m_appByName.clear();
    for (Statement a(m_store, "SELECT id, name, seats, report_only FROM apps"); a.Step();) {
      m_apps[a.Int(0)] = App{a.Int(0), a.Text(1), static_cast<int>(a.Int(2)), a.Int(3) != 0};
      m_appByName[a.Text(1)] = a.Int(0);
    }
    // The freshly read programs start without counts, so in-use and held counts are rebuilt from
    // the seats and holds already in memory.
    for (auto& [id, seat] : m_seats)
      if (auto app = m_apps.find(seat.app); app != m_apps.end()) ++app->second.inUse;
    for (auto& hold : m_holds)
      if (auto app = m_apps.find(hold.app); app != m_apps.end()) ++app->second.holds;
  }
  return true;
}

// Keeps the later of the two last-seen times and the refused paths. The last call is kept only
// when asked, only for this instance's registrations, and only if the numbers are unchanged, so
// that a repeat still matches the registration it was made under.
void Ledger::KeepVolatile(const std::map<int64_t, Registration>& before, bool keepCalls) {
  for (auto& [id, r] : m_registrations)
    if (auto old = before.find(id); old != before.end()) {
      r.lastSeen = std::max(r.lastSeen, old->second.lastSeen);
      r.refusedPaths = old->second.refusedPaths;
      if (keepCalls && Mine(r) && old->second.number == r.number && old->second.agent == r.agent)
        r.lastCall = old->second.lastCall;
    }
}

// Raises every last-seen time to `now`, so each agent gets a full expiry interval from this point.
void Ledger::RestartClocks(int64_t now) {
  for (auto& [id, r] : m_registrations) r.lastSeen = std::max(r.lastSeen, now);
}

void Ledger::ClaimNumbers(const NumberPair& pair, int64_t registration) {
  m_byNumbers[{pair.number, pair.agent}] = registration;
  m_byAgent[pair.agent] = registration;
}

// Releasing a pair drops its number lookup in every case. A zero entry in m_byAgent means the
// agent number is already free; this check keeps it from entering the free list twice. A freed
// number joins the back of the list, so it is reused last.
void Ledger::ReleaseNumbers(const NumberPair& pair) {
  m_byNumbers.erase({pair.number, pair.agent});
  if (m_byAgent[pair.agent] == 0) return;
  m_byAgent[pair.agent] = 0;
  m_freeAgents.push_back(pair.agent);
}

// Only positive counts stay in the map; reaching zero or less erases the address.
void Ledger::CountRpc(const Address& rpc, int delta) {
  if ((m_rpcCount[rpc] += delta) <= 0) m_rpcCount.erase(rpc);
}

// m_byAgent gets one slot per possible 16-bit agent number, with 0 meaning free.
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
    // Every registration is found by identity, including other instances', so that an agent moving
    // here takes over its own row.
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
    // Skips aliases of unknown registrations or of other instances, and numbers that some
    // registration already holds.
    if (r == m_registrations.end() || !Mine(r->second) || m_byAgent[pair.agent] != 0) continue;
    if (r->second.previous) ReleaseNumbers(*r->second.previous);
    r->second.previous = pair;
    ClaimNumbers(pair, r->first);
  }
  m_freeAgents.clear();
  // The free list starts at the stored cursor and wraps. For example, with 5 numbers and cursor 4,
  // it is filled in the order 4, 5, 1, 2, 3, leaving out those in use.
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
  // These are the values used when the site has no counter rows yet.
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
    // A seat counts toward its program's in-use total only if the program is still listed.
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

// For example, an interval of 10 s gives 3 * 15 + 15 = 60 s, and 30 s gives 105 s.
int64_t Ledger::ExpiryLimit() const {
  // Agents keep alive only on their 15-second ticks, so a short interval still allows 15 s.
  return 3 * std::max<int64_t>(m_settings.keepAliveInterval, 15) + 15;
}

// Returns 0 when none is free; 0 is never handed out. The stored cursor points just past the
// number given, wrapping to 1 past the last one, so Load after a restart starts the free list
// there.
uint16_t Ledger::NextAgentNumber() {
  if (m_freeAgents.empty()) return 0;
  uint16_t agent = m_freeAgents.front();
  m_freeAgents.pop_front();
  m_store.SetMeta(Key("next_agent"), agent >= m_settings.agentNumbers ? 1 : agent + 1);
  return agent;
}

// The first refusal is logged at once. Later ones are counted and reported together once 60 s have
// passed since the last line.
void Ledger::LogRefusal(int64_t now) {
  // Refusals come in storms (every agent retries); one line a minute says enough.
  ++m_refusalsUnlogged;
  if (m_lastRefusalLog != 0 && now - m_lastRefusalLog < 60) return;
  spdlog::warn("all {} agent numbers are in use; refused {} registration(s)",
               std::clamp<int>(m_settings.agentNumbers, 1, kMaxAgentNumber), m_refusalsUnlogged);
  m_lastRefusalLog = now;
  m_refusalsUnlogged = 0;
}

// Marks registrations as changed first, so other instances reread them.
Registration* Ledger::Register(const std::string& identity, const std::string& user, const Address& rpc, int64_t now) {
  m_store.RegistrationsChanged();
  auto existing = m_byIdentity.find(identity);
  // The same agent again: the numbers before the current ones are done with.
  if (existing != m_byIdentity.end()) {
    Registration& r = m_registrations[existing->second];
    if (r.previous) {
      ReleaseNumbers(*r.previous);
      r.previous.reset();
      Statement(m_store, "DELETE FROM aliases WHERE registration = ?").Bind(1, r.id).Run();
    }
  }
  // A refusal returns null before any registration number is consumed.
  uint16_t agent = NextAgentNumber();
  if (agent == 0) {
    LogRefusal(now);
    return nullptr;
  }
  // Registration numbers wrap past 0 to 1, so 0 is never issued.
  uint32_t number = m_nextRegistration++;
  if (m_nextRegistration == 0) m_nextRegistration = 1;
  m_store.SetMeta("next_registration", m_nextRegistration);

  if (existing != m_byIdentity.end()) {
    // The new numbers take over its seats and waits. Calls from the same socket that still carry
    // the numbers just replaced keep counting for it; from another socket they never could.
    Registration& r = m_registrations[existing->second];
    NumberPair current{r.number, r.agent};
    bool wasMine = Mine(r);
    // From the same socket, the replaced pair stays claimed as an alias, so late calls carrying it
    // still find this registration. Marking the last call as reregistered lets TakeRepeat answer
    // its retry.
    if (wasMine && r.rpc == rpc) {
      if (r.lastCall) r.lastCall->reregistered = true;
      r.previous = current;
      Statement(m_store,
                "INSERT INTO aliases(number, agent, registration) VALUES(?,?,?) "
                "ON CONFLICT(number, agent) DO UPDATE SET registration = excluded.registration")
          .Bind(1, current.number)
          .Bind(2, current.agent)
          .Bind(3, r.id)
          .Run();
    } else {
      // From a different socket, the old numbers are freed at once and no repeat is recognised.
      if (wasMine) ReleaseNumbers(current);
      r.lastCall.reset();
    }
    // The socket counts move from the old address to the new one.
    if (wasMine) CountRpc(r.rpc, -1);
    CountRpc(rpc, +1);
    if (!wasMine) {
      // It comes from another instance (dead, most likely): its seats and waits come with it, and
      // so do notifications left there for it.
      r.instance = m_settings.instance;
      r.local = Address{};
      r.previous.reset();
      Statement(m_store, "DELETE FROM aliases WHERE registration = ?").Bind(1, r.id).Run();
      Statement(m_store, "UPDATE outbox SET instance = ? WHERE registration = ?")
          .Bind(1, m_settings.instance)
          .Bind(2, r.id)
          .Run();
    }
    r.number = number;
    r.agent = agent;
    r.rpc = rpc;
    // Both times are set because the UPDATE below stores last_seen.
    r.lastSeen = r.lastSeenStored = now;
    ClaimNumbers({number, agent}, r.id);
    Statement(m_store,
              "UPDATE registrations SET number=?, agent=?, rpc_address=?, last_seen=?, instance=? WHERE id=?")
        .Bind(1, number)
        .Bind(2, agent)
        .BindBlob(3, rpc.data(), rpc.size())
        .Bind(4, now)
        .Bind(5, m_settings.instance)
        .Bind(6, r.id)
        .Run();
    Event(now, "reregister", "", r.user, std::to_string(number) + "/" + std::to_string(agent));
    return &r;
  }

  // A first registration: its row, then memory, then its numbers.
  Statement insert(m_store,
                   "INSERT INTO registrations(number, agent, \"user\", identity, rpc_address, last_seen, registered, "
                   "instance) VALUES(?,?,?,?,?,?,?,?)");
  insert.Bind(1, number).Bind(2, agent).Bind(3, user);
  insert.BindBlob(4, identity.data(), identity.size()).BindBlob(5, rpc.data(), rpc.size());
  insert.Bind(6, now).Bind(7, now).Bind(8, m_settings.instance).Run();
  int64_t id = m_store.LastInsertId();
  Registration r{id, number, agent, user, identity, rpc, std::nullopt, now, now, now, {}, std::nullopt, {}, std::nullopt, {}};
  r.instance = m_settings.instance;
  m_byIdentity[identity] = id;
  ClaimNumbers({number, agent}, id);
  CountRpc(rpc, +1);
  Event(now, "register", "", user, std::to_string(number) + "/" + std::to_string(agent));
  // The pointer stays valid until the registration is erased from the map.
  return &(m_registrations[id] = std::move(r));
}

// This also finds a registration by its previous pair, since ClaimNumbers recorded aliases here
// too.
Registration* Ledger::Find(uint32_t number, uint16_t agent) {
  auto it = m_byNumbers.find({number, agent});
  if (it == m_byNumbers.end()) return nullptr;
  auto r = m_registrations.find(it->second);
  return r == m_registrations.end() ? nullptr : &r->second;
}

// A zero entry means no registration holds that agent number.
Registration* Ledger::FindByAgent(uint16_t agent) {
  if (m_byAgent[agent] == 0) return nullptr;
  auto r = m_registrations.find(m_byAgent[agent]);
  return r == m_registrations.end() ? nullptr : &r->second;
}

// Memory is always updated. The row is written only once lastSeenLag has passed since the last
// write; with a lag of 60, touches at 100 and 130 after a write at 90 write only at 150 or later.
// The write is reported through QuietWrites, as in Heartbeat and PruneChanges.
void Ledger::Touch(Registration& r, int64_t now) {
  r.lastSeen = now;
  if (now - r.lastSeenStored < m_settings.lastSeenLag) return;
  r.lastSeenStored = now;
  m_touch.Bind(1, now).Bind(2, r.id).Run();
  ++m_touchWrites;
  m_store.QuietWrites(1);
}

void Ledger::SetNotifyAddress(Registration& r, const Address& address, const Address& local) {
  m_store.RegistrationsChanged();
  r.notify = address;
  r.local = local;
  Statement(m_store, "UPDATE registrations SET notify_address = ?, local_address = ? WHERE id = ?")
      .BindBlob(1, address.data(), address.size())
      .BindBlob(2, local.data(), local.size())
      .Bind(3, r.id)
      .Run();
}

// The lookup is by exact name only; MatchApp normalises.
App* Ledger::FindApp(const std::string& name) {
  auto it = m_appByName.find(name);
  return it == m_appByName.end() ? nullptr : &m_apps.at(it->second);
}

// Tries the normalised full path first, then only its last part after the folder, so a program
// listed as "cad.exe" matches any folder's copy.
App* Ledger::MatchApp(const std::string& path) {
  std::string name = NormalName(path);
  if (App* app = FindApp(name)) return app;
  return FindApp(StripDirectory(name));
}

// Rules are checked in id order and the first match decides. A rule with an empty program applies
// to every program, and no match allows.
bool Ledger::Allowed(const std::string& app, const std::string& user) const {
  for (auto& rule : m_rules)
    if ((rule.app.empty() || rule.app == app) && UserMatches(rule.pattern, user)) return rule.allow;
  return true;
}

// Always takes the last call away. It is given back, and returned, only when a reregistration came
// between the call and its repeat, with the same kind and key, within kRepeatWindow. Clearing the
// mark means a second repeat needs another reregistration.
std::optional<LastCall> Ledger::TakeRepeat(Registration& r, LastCall::Kind kind, const std::string& key,
                                           int64_t now) {
  std::optional<LastCall> last = std::move(r.lastCall);
  r.lastCall.reset();
  if (!last || !last->reregistered || last->kind != kind || last->key != key || now - last->at > kRepeatWindow)
    return std::nullopt;
  // Answered again as it stands: should this reply be lost too, the next repeat is recognised.
  r.lastCall = *last;
  r.lastCall->reregistered = false;
  r.lastCall->at = now;
  return last;
}

void Ledger::Remember(Registration& r, LastCall call) { r.lastCall = std::move(call); }

RequestResult Ledger::Request(Registration& r, const std::string& path, int64_t now) {
  Touch(r, now);
  if (auto last = TakeRepeat(r, LastCall::Kind::kRequest, path, now)) {
    // The grant stands (its seat is the registration's, under its new numbers) unless an
    // administrator freed the seat since.
    if (last->seat == 0 || m_seats.count(last->seat)) {
      Event(now, "repeat", NormalName(path), r.user, "request");
      return last->answer;
    }
    // The seat was freed meanwhile, so the request is decided anew.
    r.lastCall.reset();
  }
  App* app = MatchApp(path);
  if (!app || app->reportOnly) {
    // Not metered (any more): the agent's list is older than ours. Let it run, and count it.
    RecordRun(r, 1, path, now);
    // 0xFFFF is the program number of every unmetered grant.
    Remember(r, {LastCall::Kind::kRequest, path, {kGranted, 0xFFFF}, 0, now});
    return {kGranted, 0xFFFF};
  }
  // The program's id fits in 16 bits because AddApp refuses ids above kMaxPrograms.
  uint16_t number = static_cast<uint16_t>(app->id);
  // A denial is not remembered: TakeRepeat cleared the last call, so a repeat is decided again.
  if (!Allowed(app->name, r.user)) {
    Event(now, "deny", app->name, r.user, "rule");
    return {kDeniedByRule, number};
  }
  // A seat held for this registration is taken without checking the counts; it was already counted
  // as held.
  auto hold = std::find_if(m_holds.begin(), m_holds.end(),
                           [&](const Hold& h) { return h.app == app->id && h.registration == r.id; });
  if (hold != m_holds.end()) {
    m_holds.erase(hold);
    --app->holds;
    Statement(m_store, "DELETE FROM holds WHERE app = ? AND registration = ?").Bind(1, app->id).Bind(2, r.id).Run();
  } else if (app->inUse + app->holds >= app->seats) {
    // The path is remembered so that a later Join records what the agent actually ran.
    r.refusedPaths[app->id] = path;
    Event(now, "deny", app->name, r.user, "all copies in use");
    return {kAllCopiesInUse, number};
  }
  // The usage row is written first so that the seat row can keep its id, which FreeSeat uses to
  // close it.
  m_insertUsage.Bind(1, std::string("seat")).Bind(2, app->name).Bind(3, r.user).Bind(4, r.id).Bind(5, now).Run();
  int64_t usage = m_store.LastInsertId();
  m_insertSeat.Bind(1, app->id).Bind(2, r.id).Bind(3, path).Bind(4, now).Bind(5, usage).Run();
  int64_t seat = m_store.LastInsertId();
  m_seats[seat] = Seat{seat, app->id, r.id, path, now, usage};
  m_seatsOf.emplace(std::make_pair(r.id, app->id), seat);
  ++app->inUse;
  Remember(r, {LastCall::Kind::kRequest, path, {kGranted, number}, seat, now});
  return {kGranted, number};
}

// Closes the seat's usage row at `now`, deletes the seat row, then updates memory. An unknown seat
// is ignored.
void Ledger::FreeSeat(int64_t seatId, int64_t now) {
  auto it = m_seats.find(seatId);
  if (it == m_seats.end()) return;
  m_closeUsage.Bind(1, now).Bind(2, it->second.usage).Run();
  m_deleteSeat.Bind(1, seatId).Run();
  ForgetSeat(seatId);
}

// Changes memory only, so it also serves removals another instance already wrote.
void Ledger::ForgetSeat(int64_t seatId) {
  auto it = m_seats.find(seatId);
  if (it == m_seats.end()) return;
  if (auto app = m_apps.find(it->second.app); app != m_apps.end()) --app->second.inUse;
  // A registration may hold several seats of one program, so only the entry with this seat's id is
  // erased.
  auto [first, last] = m_seatsOf.equal_range({it->second.registration, it->second.app});
  for (auto k = first; k != last; ++k)
    if (k->second == seatId) {
      m_seatsOf.erase(k);
      break;
    }
  m_seats.erase(it);
}

void Ledger::Return(Registration& r, const std::string& name, int64_t now, std::vector<Notification>& out) {
  Touch(r, now);
  // A repeated return frees nothing twice: the registration may hold another seat of it.
  if (TakeRepeat(r, LastCall::Kind::kReturn, name, now)) {
    Event(now, "repeat", NormalName(name), r.user, "return");
    return;
  }
  // Remembered before the name is looked up, so a repeat of a return for an unknown name is also
  // recognised.
  Remember(r, {LastCall::Kind::kReturn, name, {}, 0, now});
  App* app = FindApp(name);
  if (!app) app = MatchApp(name);
  if (!app) return;
  // The oldest seat this agent holds for the application.
  auto [first, last] = m_seatsOf.equal_range({r.id, app->id});
  if (first == last) return;
  // The lowest seat id is the oldest, since ids rise with each insert.
  int64_t oldest = first->second;
  for (auto k = first; k != last; ++k) oldest = std::min(oldest, k->second);
  FreeSeat(oldest, now);
  // The freed seat goes straight to the waiting list.
  HandOver(*app, now, out);
}

// Gives seats to waiters in list order while seats are free, holding each for holdSeconds. A
// waiter with no notify address, or one a rule now refuses, is taken off the list without a hold,
// and the loop moves on to the next.
void Ledger::HandOver(App& app, int64_t now, std::vector<Notification>& out) {
  while (app.inUse + app.holds < app.seats) {
    auto waiter = std::find_if(m_waiters.begin(), m_waiters.end(), [&](const Waiter& w) { return w.app == app.id; });
    if (waiter == m_waiters.end()) return;
    Waiter w = *waiter;
    m_waiters.erase(waiter);
    Statement(m_store, "DELETE FROM waiters WHERE id = ?").Bind(1, w.id).Run();
    auto reg = m_registrations.find(w.registration);
    if (reg == m_registrations.end() || !reg->second.notify) continue;  // nobody to tell
    if (!Allowed(app.name, reg->second.user)) continue;  // refused by a rule made since they joined
    int64_t until = now + m_settings.holdSeconds;
    m_holds.push_back(Hold{app.id, w.registration, until});
    ++app.holds;
    Statement(m_store, "INSERT INTO holds(app, registration, until) VALUES(?,?,?)")
        .Bind(1, app.id)
        .Bind(2, w.registration)
        .Bind(3, until)
        .Run();
    Event(now, "available", app.name, reg->second.user);
    Tell(kAvailable, reg->second, app.name, out);
  }
}

uint16_t Ledger::Join(Registration& r, uint16_t appNumber, int64_t now, std::vector<Notification>& out) {
  Touch(r, now);
  // A repeated join is answered as the first was, even when a seat freed meanwhile already took
  // the registration off the list and holds a seat for it.
  if (TakeRepeat(r, LastCall::Kind::kJoin, std::to_string(appNumber), now)) return 0;
  auto app = m_apps.find(appNumber);
  // Report-only programs have no seats, so nobody can wait for one.
  if (app == m_apps.end() || app->second.reportOnly) return kUnknownProgram;
  // A seat freed for a user the rules refuse would be held for nothing: they cannot take it.
  if (!Allowed(app->second.name, r.user)) return kWaitRefusedByRule;
  bool listed = std::any_of(m_waiters.begin(), m_waiters.end(),
                            [&](const Waiter& w) { return w.app == appNumber && w.registration == r.id; });
  if (listed) return kAlreadyWaiting;
  // Uses the path the agent was refused under if there is one, else the program's name.
  std::string path = r.refusedPaths.count(appNumber) ? r.refusedPaths[appNumber] : app->second.name;
  Statement(m_store, "INSERT INTO waiters(app, registration, path, since) VALUES(?,?,?,?)")
      .Bind(1, appNumber)
      .Bind(2, r.id)
      .Bind(3, path)
      .Bind(4, now)
      .Run();
  m_waiters.push_back(Waiter{m_store.LastInsertId(), appNumber, r.id, path, now});
  Remember(r, {LastCall::Kind::kJoin, std::to_string(appNumber), {}, 0, now});
  Event(now, "wait", app->second.name, r.user);
  // A seat freed while the user read the question goes to the list at once.
  HandOver(app->second, now, out);
  return 0;
}

// Event 1 starts a run, recorded with the path as its program. Any other value ends one, and an
// end with no open run changes nothing.
void Ledger::RecordRun(Registration& r, uint32_t event, const std::string& path, int64_t now) {
  if (event == 1) {
    m_insertUsage.Bind(1, std::string("run")).Bind(2, path).Bind(3, r.user).Bind(4, r.id).Bind(5, now).Run();
    return;
  }
  // An end closes the oldest open run of that program by that agent.
  Statement(m_store,
            "UPDATE usage SET ended = ? WHERE id = (SELECT id FROM usage WHERE registration = ? AND app = ? AND "
            "kind = 'run' AND ended IS NULL ORDER BY id LIMIT 1)")
      .Bind(1, now)
      .Bind(2, r.id)
      .Bind(3, path)
      .Run();
}

// Costs only the registrations' own entries: seats through the (registration, app) index,
// holds and waits in one pass for the whole slice, rows through indexes.
void Ledger::DropRegistrations(const std::vector<int64_t>& ids, int64_t now, std::vector<Notification>& out) {
  // `dropped` lets holds and waiters be filtered in one pass each after the loop. freedApps
  // collects programs that may now hand seats on.
  std::set<int64_t> dropped(ids.begin(), ids.end()), freedApps;
  m_store.RegistrationsChanged();
  Store& db = m_store;
  Statement deleteHolds(db, "DELETE FROM holds WHERE registration = ?");
  Statement deleteWaiters(db, "DELETE FROM waiters WHERE registration = ?");
  Statement deleteAliases(db, "DELETE FROM aliases WHERE registration = ?");
  Statement deleteRegistration(db, "DELETE FROM registrations WHERE id = ?");
  Statement deleteOutbox(db, "DELETE FROM outbox WHERE registration = ?");
  Statement closeUsage(db, "UPDATE usage SET ended = ? WHERE registration = ? AND ended IS NULL");
  for (int64_t id : ids) {
    auto it = m_registrations.find(id);
    if (it == m_registrations.end()) continue;
    Registration& r = it->second;
    // The seat ids are gathered first because FreeSeat erases from m_seatsOf, which would
    // invalidate the iteration.
    std::vector<int64_t> seats;
    // The lower bound with INT64_MIN lands on the registration's first entry.
    for (auto k = m_seatsOf.lower_bound({id, INT64_MIN}); k != m_seatsOf.end() && k->first.first == id; ++k)
      seats.push_back(k->second);
    for (int64_t seat : seats) {
      freedApps.insert(m_seats.at(seat).app);
      FreeSeat(seat, now);
    }
    // Only this instance's registrations hold numbers and counted sockets here.
    if (Mine(r)) {
      ReleaseNumbers({r.number, r.agent});
      if (r.previous) ReleaseNumbers(*r.previous);
      CountRpc(r.rpc, -1);
    }
    m_byIdentity.erase(r.identity);
    deleteHolds.Bind(1, id).Run();
    deleteWaiters.Bind(1, id).Run();
    deleteAliases.Bind(1, id).Run();
    deleteRegistration.Bind(1, id).Run();
    deleteOutbox.Bind(1, id).Run();
    // Closes the usage rows still open, runs among them; seats were closed by FreeSeat above.
    closeUsage.Bind(1, now).Bind(2, id).Run();
    Event(now, "expire", "", r.user, std::to_string(r.number) + "/" + std::to_string(r.agent));
    m_registrations.erase(it);
  }
  std::erase_if(m_holds, [&](const Hold& h) {
    if (!dropped.count(h.registration)) return false;
    if (auto app = m_apps.find(h.app); app != m_apps.end()) --app->second.holds;
    freedApps.insert(h.app);
    return true;
  });
  std::erase_if(m_waiters, [&](const Waiter& w) { return dropped.count(w.registration) != 0; });
  // Seats are handed on only after every dropped registration has left the list, so none of them
  // receives a hold.
  for (int64_t app : freedApps)
    if (auto a = m_apps.find(app); a != m_apps.end()) HandOver(a->second, now, out);
}

// Heartbeat, Deliver and PruneChanges each limit their own pace. At most `slice` registrations are
// dropped per call; true means more silent ones remain, so the caller calls again.
bool Ledger::Expire(int64_t now, std::vector<Notification>& out, size_t slice) {
  Heartbeat(now);
  Deliver(out);
  PruneChanges(now);
  std::vector<int64_t> silent;
  bool more = false;
  std::optional<Statement> lastSeen;
  for (auto& [id, r] : m_registrations)
    if (now - r.lastSeen > ExpiryLimit()) {
      // Before dropping another instance's agent, its stored last-seen time is read. The statement
      // is prepared once, on first need, and reset after each row.
      if (!Mine(r)) {
        // Another instance writes its agents' last-seen times without telling: read it.
        if (!lastSeen) lastSeen.emplace(m_store, "SELECT last_seen FROM registrations WHERE id = ?");
        lastSeen->Bind(1, id);
        if (lastSeen->Step()) r.lastSeen = std::max(r.lastSeen, lastSeen->Int(0));
        lastSeen->Reset();
        if (now - r.lastSeen <= ExpiryLimit()) continue;
      }
      // With a slice of 0, nothing is dropped and `more` is true whenever anything is silent.
      if (silent.size() == slice) {
        more = true;
        break;
      }
      silent.push_back(id);
    }
  if (!silent.empty()) DropRegistrations(silent, now, out);

  // A hold lapses at its `until`. Each lapse lowers its program's held count and offers the seat
  // to the next waiter.
  std::vector<Hold> lapsed;
  for (auto& h : m_holds)
    if (h.until <= now) lapsed.push_back(h);
  if (lapsed.empty()) return more;
  std::erase_if(m_holds, [&](const Hold& h) { return h.until <= now; });
  Statement(m_store, "DELETE FROM holds WHERE until <= ?").Bind(1, now).Run();
  for (auto& h : lapsed)
    if (auto app = m_apps.find(h.app); app != m_apps.end()) {
      --app->second.holds;
      HandOver(app->second, now, out);
    }
  return more;
}

// Returns up to 10 programs sorted by name, starting at `cursor`. `next` is 0 after the last page;
// with 25 programs, cursor 0 gives next 10, and cursor 20 gives 5 programs and next 0.
std::vector<const App*> Ledger::ListPage(uint32_t cursor, uint32_t& next) const {
  std::vector<const App*> all;
  for (auto& [id, app] : m_apps) all.push_back(&app);
  std::sort(all.begin(), all.end(), [](const App* a, const App* b) { return a->name < b->name; });
  std::vector<const App*> page;
  for (size_t i = cursor; i < all.size() && page.size() < 10; ++i) page.push_back(all[i]);
  next = cursor + page.size() < all.size() ? static_cast<uint32_t>(cursor + page.size()) : 0;
  return page;
}

// Expects `to` to have a notify address; each caller here checks it first. The serial is stored at
// every notification.
Notification Ledger::MakeNotification(uint32_t type, const Registration& to, const std::string& payload,
                                      uint8_t flags) {
  // Serials increase, survive restarts and are never 0 (the agents' starting value).
  if (++m_serial == 0) m_serial = 1;
  m_store.SetMeta("serial", m_serial);
  auto d = notification::Make(type, m_settings.serviceName, m_serial, payload, flags, m_settings.holdSeconds);
  return Notification{*to.notify, std::move(d), to.local};
}

// This instance's agents are told directly. Other instances get one outbox row each.
void Ledger::NotifyAll(uint32_t type, const std::string& name, uint8_t flags, std::vector<Notification>& out) {
  for (auto& [id, r] : m_registrations)
    if (r.notify && Mine(r)) out.push_back(MakeNotification(type, r, name, flags));
  if (m_shared) TellOthers(type, std::string(), name, flags);
}

// Another instance's agent is reached through that instance's outbox: a row for this one
// registration, with an empty user, and a wake-up for that instance.
void Ledger::Tell(uint32_t type, const Registration& to, const std::string& payload, std::vector<Notification>& out) {
  if (Mine(to)) {
    out.push_back(MakeNotification(type, to, payload));
    return;
  }
  Statement(m_store, "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags) VALUES(?,?,?,?,?,0)")
      .Bind(1, to.instance)
      .Bind(2, to.id)
      .BindBlob(3, "", 0)
      .Bind(4, type)
      .BindBlob(5, payload.data(), payload.size())
      .Run();
  m_store.Wake(to.instance);
}

// Writes one row per instance that has matching agents, with registration 0 so that the receiving
// instance filters by user. Returns the number of those agents, which SendText adds to its own
// count.
size_t Ledger::TellOthers(uint32_t type, const std::string& user, const std::string& payload, uint8_t flags) {
  std::map<std::string, size_t> instances;
  for (auto& [id, r] : m_registrations)
    if (!Mine(r) && r.notify && (user.empty() || strcasecmp(user.c_str(), r.user.c_str()) == 0)) ++instances[r.instance];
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

// Rows naming a registration reach it only if it is still here, still ours and has a notify
// address. Rows with 0 go to every agent here whose user matches, case aside.
void Ledger::Deliver(std::vector<Notification>& out) {
  if (!m_shared) return;
  int64_t last = 0;
  Statement s(m_store,
              "SELECT id, registration, \"user\", type, payload, flags FROM outbox WHERE instance = ? ORDER BY id");
  s.Bind(1, m_settings.instance);
  while (s.Step()) {
    last = s.Int(0);
    int64_t registration = s.Int(1);
    std::string user = s.Text(2), payload = s.Text(4);
    auto type = static_cast<uint32_t>(s.Int(3));
    auto flags = static_cast<uint8_t>(s.Int(5));
    if (registration != 0) {
      auto it = m_registrations.find(registration);
      if (it != m_registrations.end() && Mine(it->second) && it->second.notify)
        out.push_back(MakeNotification(type, it->second, payload, flags));
      continue;
    }
    for (auto& [id, r] : m_registrations)
      if (Mine(r) && r.notify && (user.empty() || strcasecmp(user.c_str(), r.user.c_str()) == 0))
        out.push_back(MakeNotification(type, r, payload, flags));
  }
  // The read is finished before the delete. Only rows up to the last one read are removed, so rows
  // added meanwhile wait for the next call.
  s.Reset();
  if (last != 0)
    Statement(m_store, "DELETE FROM outbox WHERE instance = ? AND id <= ?").Bind(1, m_settings.instance).Bind(2, last).Run();
}

// An instance reads the change log at least at every expiry slice, so entries of ten minutes
// ago are read by all; one that fell further behind sees they are gone and reads everything.
void Ledger::PruneChanges(int64_t now) {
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
  // The stored prune point never goes down. ApplyChanges compares its own position against it.
  m_store.SetMeta("changes_pruned", std::max(upTo, m_store.Meta("changes_pruned", 0)));
  // Nothing anybody holds changed.
  m_store.QuietWrites(m_store.Changes() - before);
}

// Writes at most every 5 s, or at once when the clock went back. `started` is fixed at the first
// heartbeat of this process.
void Ledger::Heartbeat(int64_t now) {
  if (m_lastHeartbeat != 0 && now - m_lastHeartbeat < 5 && now >= m_lastHeartbeat) return;
  if (m_started == 0) m_started = now;
  m_lastHeartbeat = now;
  Statement(m_store,
            "INSERT INTO instances(name, address, started, heartbeat) VALUES(?,?,?,?) ON CONFLICT(name) DO UPDATE "
            "SET address = excluded.address, started = excluded.started, heartbeat = excluded.heartbeat")
      .Bind(1, m_settings.instance)
      .Bind(2, m_settings.instanceAddress)
      .Bind(3, m_started)
      .Bind(4, now)
      .Run();
  m_store.QuietWrites(1);
}

bool Ledger::AddApp(const std::string& rawName, int seats, bool reportOnly, int64_t now,
                    std::vector<Notification>& out, std::string& error) {
  std::string name = NormalName(rawName);
  // Names are checked after normalising.
  if (name.empty() || name.size() > 259) return error = "a program name has 1 to 259 characters", false;
  if (seats < 0) return error = "seats cannot be negative", false;
  if (FindApp(name)) return error = "already metered: " + name, false;
  // A program's number is its id and travels in 16 bits: take the lowest one free.
  int64_t id = 1;
  // If the highest id equals the count, ids are 1 to n with no gap, so n + 1 is taken. Otherwise
  // the scan finds the first gap: ids {1, 2, 4} give 3.
  if (!m_apps.empty() && m_apps.rbegin()->first == static_cast<int64_t>(m_apps.size())) {
    id = m_apps.rbegin()->first + 1;  // no gap to fill
  } else {
    for (auto& [taken, app] : m_apps) {
      if (taken != id) break;
      ++id;
    }
  }
  if (id > kMaxPrograms) return error = "too many programs: at most 65534 can be listed", false;
  Statement(m_store, "INSERT INTO apps(id, name, seats, report_only) VALUES(?,?,?,?)")
      .Bind(1, id)
      .Bind(2, name)
      .Bind(3, seats)
      .Bind(4, reportOnly ? 1 : 0)
      .Run();
  m_apps[id] = App{id, name, seats, reportOnly};
  m_appByName[name] = id;
  Event(now, "app-add", name, "", std::to_string(seats));
  // Report-only programs are not announced, since agents do not meter them.
  if (!reportOnly) NotifyAll(kMeteredName, name, kAddNameFlag, out);
  return true;
}

bool Ledger::RemoveApp(const std::string& rawName, int64_t now, std::vector<Notification>& out, std::string& error) {
  App* app = FindApp(NormalName(rawName));
  if (!app) return error = "not metered: " + rawName, false;
  int64_t id = app->id;
  std::string name = app->name;
  bool wasMetered = !app->reportOnly;
  // The next iterator is saved first because FreeSeat erases the current seat.
  for (auto s = m_seats.begin(); s != m_seats.end();) {
    auto next = std::next(s);
    if (s->second.app == id) FreeSeat(s->first, now);
    s = next;
  }
  // Waiters and holds of the program are dropped without a hand-over; there is nothing left to
  // hand.
  std::erase_if(m_waiters, [&](const Waiter& w) { return w.app == id; });
  std::erase_if(m_holds, [&](const Hold& h) { return h.app == id; });
  Store& db = m_store;
  Statement(db, "DELETE FROM waiters WHERE app = ?").Bind(1, id).Run();
  Statement(db, "DELETE FROM holds WHERE app = ?").Bind(1, id).Run();
  Statement(db, "DELETE FROM apps WHERE id = ?").Bind(1, id).Run();
  m_apps.erase(id);
  m_appByName.erase(name);
  Event(now, "app-remove", name, "");
  // Flag 0 announces a removal, where AddApp sends kAddNameFlag.
  if (wasMetered) NotifyAll(kMeteredName, name, 0, out);
  return true;
}

bool Ledger::SetSeats(const std::string& rawName, int seats, int64_t now, std::vector<Notification>& out,
                      std::string& error) {
  App* app = FindApp(NormalName(rawName));
  if (!app) return error = "not metered: " + rawName, false;
  if (seats < 0) return error = "seats cannot be negative", false;
  // Lowering seats below the number in use takes none back. Raising them lets HandOver give the
  // new seats to waiters.
  app->seats = seats;
  Statement(m_store, "UPDATE apps SET seats = ? WHERE id = ?").Bind(1, seats).Bind(2, app->id).Run();
  Event(now, "app-seats", app->name, "", std::to_string(seats));
  HandOver(*app, now, out);
  return true;
}

bool Ledger::SetReportOnly(const std::string& rawName, bool reportOnly, std::vector<Notification>& out,
                           std::string& error) {
  App* app = FindApp(NormalName(rawName));
  if (!app) return error = "not metered: " + rawName, false;
  // An unchanged setting sends no notification.
  if (app->reportOnly == reportOnly) return true;
  app->reportOnly = reportOnly;
  Statement(m_store, "UPDATE apps SET report_only = ? WHERE id = ?")
      .Bind(1, reportOnly ? 1 : 0)
      .Bind(2, app->id)
      .Run();
  // Existing seats stay. Agents are told to stop or start metering the name.
  NotifyAll(kMeteredName, app->name, reportOnly ? 0 : kAddNameFlag, out);
  return true;
}

int64_t Ledger::AddRule(const std::string& app, const std::string& pattern, bool allow) {
  // An empty program is kept empty, meaning every program.
  std::string name = app.empty() ? app : NormalName(app);
  Statement(m_store, "INSERT INTO rules(app, pattern, allow) VALUES(?,?,?)")
      .Bind(1, name)
      .Bind(2, pattern)
      .Bind(3, allow ? 1 : 0)
      .Run();
  int64_t id = m_store.LastInsertId();
  // The new rule is added last, so it only decides users whom no earlier rule matched.
  m_rules.push_back(Rule{id, name, pattern, allow});
  return id;
}

// The row is deleted either way. The result says whether memory held the rule.
bool Ledger::RemoveRule(int64_t id) {
  auto before = m_rules.size();
  std::erase_if(m_rules, [&](const Rule& r) { return r.id == id; });
  Statement(m_store, "DELETE FROM rules WHERE id = ?").Bind(1, id).Run();
  return m_rules.size() != before;
}

size_t Ledger::SendText(const std::string& user, const std::string& text, std::vector<Notification>& out) {
  size_t sent = 0;
  for (auto& [id, r] : m_registrations) {
    if (!Mine(r) || !r.notify || (!user.empty() && strcasecmp(user.c_str(), r.user.c_str()) != 0)) continue;
    out.push_back(MakeNotification(kText, r, text));
    ++sent;
  }
  // Agents at other instances are counted, not confirmed delivered.
  if (m_shared) sent += TellOthers(kText, user, text, 0);
  return sent;
}

void Ledger::Event(int64_t now, const char* kind, const std::string& app, const std::string& user,
                   const std::string& detail) {
  // Every event is both stored and logged.
  m_insertEvent.Bind(1, now).Bind(2, std::string(kind)).Bind(3, app).Bind(4, user).Bind(5, detail).Run();
  LogEvent(kind, app, user, detail);
}

}  // namespace meterd
