// What only several instances sharing one store need: catching up with what the others
// changed, notifications left for each other's agents, heartbeats, and pruning the change log.
#include "meterd/site/site.h"

#include <strings.h>

#include <algorithm>

#include "protocol/notification.h"

namespace meterd {

Site::Site(Ledger& ledger)
    : m_ledger(ledger), m_store(ledger.store()), m_siteStore(m_store.Site()), m_shared(m_siteStore != nullptr) {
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
  bool reload = m_ledger.NeedsReload();
  if (!reload && elsewhere == SiteStore::Elsewhere::kNothing) return;
  if (!reload && elsewhere == SiteStore::Elsewhere::kHoldings) {
    // Registrations are as they were: only what they hold is read again, from the change log
    // when memory's place in it is known.
    m_ledger.ReloadHoldings([this] {
      int64_t seen = m_siteStore->ChangeLogSeen();
      return seen >= 0 && ApplyChanges(seen);
    });
    if (m_shared) m_siteStore->CaughtUp();
    return;
  }
  m_ledger.ReloadEverything();
  if (m_shared) m_siteStore->CaughtUp();
}

SiteStore::Newest Site::Newest() const { return {m_ledger.NewestSeat(), m_ledger.NewestWaiter()}; }

// The other instances' changes to what is held since the log's entry `seen`, applied to memory.
// False when the log no longer has them all, or named a table to read whole that is not
// programs or rules: the caller then reads everything held.
bool Site::ApplyChanges(int64_t seen) {
  using What = SiteStore::Change::What;
  bool apps = false, rules = false;
  for (auto& c : m_siteStore->ChangesSince(seen, Newest())) {
    switch (c.what) {
      case What::kCounter:
        if (c.counter == "serial") m_ledger.SetCounters(static_cast<uint32_t>(c.value), std::nullopt);
        if (c.counter == "next_registration") m_ledger.SetCounters(std::nullopt, static_cast<uint32_t>(c.value));
        if (c.counter == "changes_pruned" && c.value > seen) return false;  // entries memory needs are gone
        break;
      case What::kApps:
        apps = true;
        break;
      case What::kRules:
        rules = true;
        break;
      case What::kSeat:
        if (c.added)
          m_ledger.SeatAdded(Seat{c.id, c.app, c.registration, std::move(c.path), c.since, c.usage});
        else
          m_ledger.ForgetSeat(c.id);
        break;
      case What::kWaiter:
        if (c.added)
          m_ledger.WaiterAdded(Waiter{c.id, c.app, c.registration, std::move(c.path), c.since});
        else
          m_ledger.WaiterRemoved(c.id);
        break;
      case What::kHold:
        if (c.added)
          m_ledger.HoldAdded(Hold{c.app, c.registration, c.until});
        else
          m_ledger.HoldRemoved(Hold{c.app, c.registration, c.until});
        break;
      case What::kOther:
        return false;
    }
  }
  if (rules) m_ledger.ReplaceRules(m_store.ReadRules());
  if (apps) m_ledger.ReplaceApps(m_store.ReadApps());
  return true;
}

void Site::LeaveFor(const Registration& to, uint32_t type, const std::string& payload) {
  m_store.Write(change::NoticeLeft{to.instance, to.id, std::string_view(), type, payload, 0});
  m_siteStore->Wake(to.instance);
}

size_t Site::TellOthers(uint32_t type, const std::string& user, const std::string& payload, uint8_t flags) {
  std::map<std::string, size_t> instances;
  for (auto& [id, r] : m_ledger.Registrations())
    if (!m_ledger.Mine(r) && r.notify && (user.empty() || strcasecmp(user.c_str(), r.user.c_str()) == 0)) ++instances[r.instance];
  size_t agents = 0;
  for (auto& [instance, count] : instances) {
    m_store.Write(change::NoticeLeft{instance, 0, user, type, payload, flags});
    m_siteStore->Wake(instance);
    agents += count;
  }
  return agents;
}

void Site::TakeOver(const Registration& r) {
  const std::string& here = m_ledger.settings().instance;
  m_store.Write(change::OutboxMoved{here, r.id});
  // Those left there for every agent (or its user) stay for the agents still served there; this
  // one gets a copy of its own.
  for (const OutboxEntry& e : m_store.ReadOutbox(r.instance))
    if (e.registration == 0 && (e.user.empty() || strcasecmp(e.user.c_str(), r.user.c_str()) == 0))
      m_store.Write(change::NoticeLeft{here, r.id, "", e.type, e.payload, e.flags});
}

void Site::DropOffers(const Registration& r) {
  m_store.Write(change::OffersDropped{r.id, notification::kAvailable});
}

void Site::Deliver(std::vector<Notification>& out) {
  if (!m_shared) return;
  const std::string& instance = m_ledger.settings().instance;
  int64_t last = 0;
  for (const OutboxEntry& e : m_store.ReadOutbox(instance)) {
    last = e.id;
    if (e.registration != 0) {
      auto it = m_ledger.Registrations().find(e.registration);
      if (it != m_ledger.Registrations().end() && m_ledger.Mine(it->second) && it->second.notify)
        out.push_back(m_ledger.MakeNotification(e.type, it->second, e.payload, e.flags));
      continue;
    }
    for (auto& [id, r] : m_ledger.Registrations())
      if (m_ledger.Mine(r) && r.notify && (e.user.empty() || strcasecmp(e.user.c_str(), r.user.c_str()) == 0))
        out.push_back(m_ledger.MakeNotification(e.type, r, e.payload, e.flags));
  }
  if (last != 0) m_store.Write(change::OutboxDelivered{instance, last});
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
  m_store.Write(change::ChangeLogPruned{upTo});
  m_store.SetMeta("changes_pruned", std::max(upTo, m_store.Meta("changes_pruned", 0)));
  // Nothing anybody holds changed.
  m_store.QuietWrites(m_store.Changes() - before);
}

void Site::Heartbeat(int64_t now) {
  if (m_lastHeartbeat != 0 && now - m_lastHeartbeat < 5 && now >= m_lastHeartbeat) return;
  if (m_started == 0) m_started = now;
  m_lastHeartbeat = now;
  m_store.Write(change::Heartbeat{m_ledger.settings().instance, m_ledger.settings().instanceAddress, m_started, now});
  m_store.QuietWrites(1);
}

}  // namespace meterd
