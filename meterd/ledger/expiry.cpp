// Expiry: registrations whose agents fell silent, and holds nobody took in time.
#include "meterd/ledger/ledger.h"

#include <climits>
#include <set>

namespace meterd {

int64_t Ledger::ExpiryLimit() const {
  // Agents keep alive only on their 15-second ticks, so a short interval still allows 15 s.
  return 3 * std::max<int64_t>(m_settings.keepAliveInterval, 15) + 15;
}

// Costs only the registrations' own entries: seats through the (registration, app) index,
// holds and waits in one pass for the whole slice, rows through indexes.
void Ledger::DropRegistrations(const std::vector<int64_t>& ids, int64_t now, std::vector<Notification>& out) {
  std::set<int64_t> dropped(ids.begin(), ids.end()), freedApps;
  if (SiteStore* site = m_store.Site()) site->RegistrationsChanged();
  for (int64_t id : ids) {
    auto it = m_registrations.find(id);
    if (it == m_registrations.end()) continue;
    Registration& r = it->second;
    std::vector<int64_t> seats;
    for (auto k = m_seatsOf.lower_bound({id, INT64_MIN}); k != m_seatsOf.end() && k->first.first == id; ++k)
      seats.push_back(k->second);
    for (int64_t seat : seats) {
      freedApps.insert(m_seats.at(seat).app);
      FreeSeat(seat, now);
    }
    if (Mine(r)) {
      ReleaseNumbers({r.number, r.agent});
      if (r.previous) ReleaseNumbers(*r.previous);
      CountRpc(r.rpc, -1);
    }
    m_byIdentity.erase(r.identity);
    m_store.Write(change::HoldsOfRegistrationDropped{id});
    m_store.Write(change::WaitersOfRegistrationRemoved{id});
    m_store.Write(change::AliasesDropped{id});
    m_store.Write(change::RegistrationDropped{id});
    m_store.Write(change::OutboxOfRegistrationDropped{id});
    m_store.Write(change::UsageOfRegistrationClosed{now, id});
    if (m_shared) m_store.Write(change::LastCallDropped{id});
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
  for (int64_t app : freedApps)
    if (auto a = m_apps.find(app); a != m_apps.end()) HandOver(a->second, now, out);
}

bool Ledger::Expire(int64_t now, std::vector<Notification>& out, size_t slice) {
  std::vector<int64_t> silent;
  bool more = false;
  for (auto& [id, r] : m_registrations)
    if (now - r.lastSeen > ExpiryLimit()) {
      if (!Mine(r)) {
        // Another instance writes its agents' last-seen times without telling: read it.
        if (auto stored = m_store.LastSeen(id)) r.lastSeen = std::max(r.lastSeen, *stored);
        if (now - r.lastSeen <= ExpiryLimit()) continue;
      }
      if (silent.size() == slice) {
        more = true;
        break;
      }
      silent.push_back(id);
    }
  if (!silent.empty()) DropRegistrations(silent, now, out);

  std::vector<Hold> lapsed;
  for (auto& h : m_holds)
    if (h.until <= now) lapsed.push_back(h);
  if (lapsed.empty()) return more;
  std::erase_if(m_holds, [&](const Hold& h) { return h.until <= now; });
  m_store.Write(change::HoldsLapsed{now});
  for (auto& h : lapsed)
    if (auto app = m_apps.find(h.app); app != m_apps.end()) {
      --app->second.holds;
      HandOver(app->second, now, out);
    }
  return more;
}

}  // namespace meterd
