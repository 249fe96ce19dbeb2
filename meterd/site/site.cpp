// What only several instances sharing one store need: catching up with what the others
// changed, notifications left for each other's agents, heartbeats, and pruning the change log.
#include "meterd/site/site.h"

#include <strings.h>

#include <algorithm>

#include "protocol/notification.h"

namespace meterd {

Site::Site(Ledger& ledger)
    : m_ledger(ledger), m_store(ledger.m_store), m_siteStore(m_store.Site()), m_shared(m_siteStore != nullptr) {
  m_store.SetAfterBegin([this] { CatchUp(); });
  if (m_shared) m_siteStore->SetNewest([this] { return Newest(); });
}

Site::~Site() {
  m_store.SetAfterBegin(nullptr);
  if (m_shared) m_siteStore->SetNewest(nullptr);
}

void Site::Tick(int64_t now, std::vector<Notification>& out) {
  Heartbeat(now);
  Deliver(out);
  PruneChanges(now);
}

void Site::CatchUp() {
  auto elsewhere = m_shared ? m_siteStore->ChangedElsewhere() : SiteStore::Elsewhere::kNothing;
  if (!m_ledger.m_needsReload && elsewhere == SiteStore::Elsewhere::kNothing) return;
  if (!m_ledger.m_needsReload && elsewhere == SiteStore::Elsewhere::kHoldings) {
    // Registrations are as they were: only what they hold is read again, from the change log
    // when memory's place in it is known.
    m_ledger.m_needsReload = true;
    int64_t seen = m_siteStore->ChangeLogSeen();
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
    if (m_shared) m_siteStore->CaughtUp();
    return;
  }
  auto memory = m_ledger.m_registrations;
  m_ledger.m_needsReload = true;
  m_ledger.Clear();
  m_ledger.Load();
  m_ledger.m_needsReload = false;
  if (m_shared) m_siteStore->CaughtUp();
  // Nothing of ours was undone: the last calls still count for their repeats.
  m_ledger.KeepVolatile(memory, true);
}

SiteStore::Newest Site::Newest() const {
  return {m_ledger.m_seats.empty() ? 0 : m_ledger.m_seats.rbegin()->first,
          m_ledger.m_waiters.empty() ? 0 : m_ledger.m_waiters.back().id};
}

// The other instances' changes to what is held since the log's entry `seen`, applied to memory.
// False when the log no longer has them all, or named a table to read whole that is not
// programs or rules: the caller then reads everything held.
bool Site::ApplyChanges(int64_t seen) {
  using What = SiteStore::Change::What;
  bool apps = false, rules = false;
  for (auto& c : m_siteStore->ChangesSince(seen, Newest())) {
    switch (c.what) {
      case What::kCounter:
        if (c.counter == "serial") m_ledger.m_serial = static_cast<uint32_t>(c.value);
        if (c.counter == "next_registration") m_ledger.m_nextRegistration = static_cast<uint32_t>(c.value);
        if (c.counter == "changes_pruned" && c.value > seen) return false;  // entries memory needs are gone
        break;
      case What::kApps:
        apps = true;
        break;
      case What::kRules:
        rules = true;
        break;
      case What::kSeat:
        if (c.added && !m_ledger.m_seats.count(c.id)) {
          Seat seat{c.id, c.app, c.registration, std::move(c.path), c.since, c.usage};
          if (auto app = m_ledger.m_apps.find(seat.app); app != m_ledger.m_apps.end()) ++app->second.inUse;
          m_ledger.m_seatsOf.emplace(std::make_pair(seat.registration, seat.app), c.id);
          m_ledger.m_seats[c.id] = std::move(seat);
        } else if (!c.added) {
          m_ledger.ForgetSeat(c.id);
        }
        break;
      case What::kWaiter: {
        auto& waiters = m_ledger.m_waiters;
        auto at = std::lower_bound(waiters.begin(), waiters.end(), c.id,
                                   [](const Waiter& w, int64_t id) { return w.id < id; });
        if (c.added && (at == waiters.end() || at->id != c.id))
          waiters.insert(at, Waiter{c.id, c.app, c.registration, std::move(c.path), c.since});
        else if (!c.added && at != waiters.end() && at->id == c.id)
          waiters.erase(at);
        break;
      }
      case What::kHold: {
        Hold hold{c.app, c.registration, c.until};
        auto app = m_ledger.m_apps.find(hold.app);
        auto& holds = m_ledger.m_holds;
        if (c.added) {
          holds.push_back(hold);
          if (app != m_ledger.m_apps.end()) ++app->second.holds;
        } else if (auto it = std::find_if(holds.begin(), holds.end(),
                                          [&](const Hold& h) {
                                            return h.app == hold.app && h.registration == hold.registration &&
                                                   h.until == hold.until;
                                          });
                   it != holds.end()) {
          holds.erase(it);
          if (app != m_ledger.m_apps.end()) --app->second.holds;
        }
        break;
      }
      case What::kOther:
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
  m_siteStore->Wake(to.instance);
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
    m_siteStore->Wake(instance);
    agents += count;
  }
  return agents;
}

void Site::TakeOver(const Registration& r) {
  const std::string& here = m_ledger.m_settings.instance;
  Statement(m_store, "UPDATE outbox SET instance = ? WHERE registration = ?").Bind(1, here).Bind(2, r.id).Run();
  // Those left there for every agent (or its user) stay for the agents still served there; this
  // one gets a copy of its own.
  struct Left {
    std::string user, payload;
    int64_t type, flags;
  };
  std::vector<Left> left;
  Statement s(m_store, "SELECT \"user\", type, payload, flags FROM outbox WHERE instance = ? AND registration = 0 ORDER BY id");
  s.Bind(1, r.instance);
  while (s.Step())
    if (std::string user = s.Text(0); user.empty() || strcasecmp(user.c_str(), r.user.c_str()) == 0)
      left.push_back({std::move(user), s.Text(2), s.Int(1), s.Int(3)});
  s.Reset();
  for (auto& l : left) {
    Statement(m_store, "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags) VALUES(?,?,?,?,?,?)")
        .Bind(1, here)
        .Bind(2, r.id)
        .BindBlob(3, "", 0)
        .Bind(4, l.type)
        .BindBlob(5, l.payload.data(), l.payload.size())
        .Bind(6, l.flags)
        .Run();
  }
}

void Site::DropOffers(const Registration& r) {
  Statement(m_store, "DELETE FROM outbox WHERE registration = ? AND type = ?")
      .Bind(1, r.id)
      .Bind(2, int64_t{notification::kAvailable})
      .Run();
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
  int64_t position = m_siteStore->ChangeLogNow();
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
