// The ledger's memory: reading it from the store, and reading it again.
#include "meterd/ledger/ledger.h"

#include <algorithm>

#include "meterd/site/site.h"

namespace meterd {

Ledger::Ledger(Store& store, Settings settings)
    : m_store(store),
      m_settings(std::move(settings)),
      m_shared(store.Site() != nullptr) {
  Load();
  m_site = std::make_unique<Site>(*this);
}

Ledger::~Ledger() = default;

// m_serial, m_nextRegistration and the refusal and touch counters are left alone. LoadHoldings
// overwrites the first two.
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
  // This copy is taken before Clear so that memory-only fields can be matched back by registration
  // id.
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
      // The later last-seen time is kept, so a reload never makes an agent look more silent. A row
      // from another instance may be newer.
      r.lastSeen = std::max(r.lastSeen, old->second.lastSeen);
      r.refusedPaths = old->second.refusedPaths;
      // The last call is kept only when asked, for this instance's registrations, and only while
      // their numbers are unchanged.
      if (keepCalls && Mine(r) && old->second.number == r.number && old->second.agent == r.agent)
        r.lastCall = old->second.lastCall;
    }
}

void Ledger::Load() {
  LoadHoldings();
  // There is one slot per 16-bit agent number, indexed by the number itself, with 0 meaning free.
  m_byAgent.assign(65536, 0);
  Store::People people = m_store.ReadRegistrations();
  for (Registration& r : people.registrations) {
    // Every registration is indexed by identity, including those another instance serves.
    m_byIdentity[r.identity] = r.id;
    // Another instance's agents call there; their numbers mean nothing here.
    if (Mine(r)) {
      ClaimNumbers({r.number, r.agent}, r.id);
      CountRpc(r.rpc, +1);
    }
    int64_t id = r.id;
    m_registrations[id] = std::move(r);
  }
  // Older databases kept every superseded pair; only the latest one of each registration counts.
  for (const Alias& alias : people.aliases) {
    auto r = m_registrations.find(alias.registration);
    const NumberPair& pair = alias.pair;
    // An alias is skipped if its registration is gone, served elsewhere, or its agent number is
    // taken. Each accepted one releases the pair it replaces, so at most one previous pair remains
    // per registration.
    if (r == m_registrations.end() || !Mine(r->second) || m_byAgent[pair.agent] != 0) continue;
    if (r->second.previous) ReleaseNumbers(*r->second.previous);
    r->second.previous = pair;
    ClaimNumbers(pair, r->first);
  }
  m_freeAgents.clear();
  const int numbers = std::clamp<int>(m_settings.agentNumbers, 1, kMaxAgentNumber);
  // The stored cursor (per instance on a shared store, through Key) is clamped into 1..numbers and
  // defaults to 1.
  uint16_t cursor = static_cast<uint16_t>(std::clamp<int64_t>(m_store.Meta(Key("next_agent"), 1), 1, numbers));
  for (int i = 0; i < numbers; ++i) {
    // The free queue starts at the cursor and wraps. With 5 numbers and cursor 4 it tries 4, 5, 1,
    // 2, 3, queuing only those not claimed above.
    uint16_t agent = static_cast<uint16_t>((cursor - 1 + i) % numbers + 1);
    if (m_byAgent[agent] == 0) m_freeAgents.push_back(agent);
  }
}

// Programs, rules, seats, waits and holds, and the site's counters; not the registrations.
void Ledger::LoadHoldings() {
  Store::Holdings h = m_store.ReadHoldings();
  m_serial = h.serial;
  m_nextRegistration = h.nextRegistration;
  for (App& app : h.apps) {
    m_appByName[app.name] = app.id;
    int64_t id = app.id;
    m_apps[id] = std::move(app);
  }
  m_rules = std::move(h.rules);
  for (Seat& seat : h.seats) {
    // Each program's inUse is counted from its seats. Seats of unknown programs are still indexed.
    if (auto it = m_apps.find(seat.app); it != m_apps.end()) ++it->second.inUse;
    // A multimap, so every seat of one (registration, program) pair is kept.
    m_seatsOf.emplace(std::make_pair(seat.registration, seat.app), seat.id);
    int64_t id = seat.id;
    m_seats[id] = std::move(seat);
  }
  m_waiters = std::move(h.waiters);
  for (const Hold& hold : h.holds)
    if (auto it = m_apps.find(hold.app); it != m_apps.end()) ++it->second.holds;
  m_holds = std::move(h.holds);
}

void Ledger::ReloadHoldings(const std::function<bool()>& fromLog) {
  m_needsReload = true;
  // Without fromLog, or when it fails, the holdings are cleared and read in full. Registrations
  // and agent numbers stay as they are.
  if (!fromLog || !fromLog()) {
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
}

void Ledger::ReloadEverything() {
  auto memory = m_registrations;
  m_needsReload = true;
  Clear();
  Load();
  m_needsReload = false;
  // Nothing of ours was undone: the last calls still count for their repeats.
  KeepVolatile(memory, true);
}

void Ledger::SetCounters(std::optional<uint32_t> serial, std::optional<uint32_t> nextRegistration) {
  // An absent value leaves its counter as it is.
  if (serial) m_serial = *serial;
  if (nextRegistration) m_nextRegistration = *nextRegistration;
}

void Ledger::SeatAdded(Seat seat) {
  // A seat already known is ignored, so inUse is not counted twice.
  if (m_seats.count(seat.id)) return;
  if (auto app = m_apps.find(seat.app); app != m_apps.end()) ++app->second.inUse;
  m_seatsOf.emplace(std::make_pair(seat.registration, seat.app), seat.id);
  int64_t id = seat.id;
  m_seats[id] = std::move(seat);
}

void Ledger::WaiterAdded(Waiter waiter) {
  // m_waiters stays sorted by id. Inserting at the lower bound keeps that order, and a known id is
  // ignored.
  auto at = std::lower_bound(m_waiters.begin(), m_waiters.end(), waiter.id,
                             [](const Waiter& w, int64_t id) { return w.id < id; });
  if (at == m_waiters.end() || at->id != waiter.id) m_waiters.insert(at, std::move(waiter));
}

void Ledger::WaiterRemoved(int64_t id) {
  auto at = std::lower_bound(m_waiters.begin(), m_waiters.end(), id, [](const Waiter& w, int64_t id) { return w.id < id; });
  if (at != m_waiters.end() && at->id == id) m_waiters.erase(at);
}

void Ledger::HoldAdded(const Hold& hold) {
  m_holds.push_back(hold);
  if (auto app = m_apps.find(hold.app); app != m_apps.end()) ++app->second.holds;
}

void Ledger::HoldRemoved(const Hold& hold) {
  // Only the first hold matching program, registration and expiry time is removed, so identical
  // holds go one per call.
  auto it = std::find_if(m_holds.begin(), m_holds.end(), [&](const Hold& h) {
    return h.app == hold.app && h.registration == hold.registration && h.until == hold.until;
  });
  if (it == m_holds.end()) return;
  m_holds.erase(it);
  if (auto app = m_apps.find(hold.app); app != m_apps.end()) --app->second.holds;
}

void Ledger::ReplaceApps(std::vector<App> apps) {
  m_apps.clear();
  m_appByName.clear();
  for (App& app : apps) {
    m_appByName[app.name] = app.id;
    int64_t id = app.id;
    m_apps[id] = std::move(app);
  }
  // The new records replace the old ones, so inUse and holds are counted again from the seats and
  // holds in memory.
  for (auto& [id, seat] : m_seats)
    if (auto app = m_apps.find(seat.app); app != m_apps.end()) ++app->second.inUse;
  for (auto& hold : m_holds)
    if (auto app = m_apps.find(hold.app); app != m_apps.end()) ++app->second.holds;
}

}  // namespace meterd
