// What the ledger tells agents, and the events it records.
#include "meterd/ledger/ledger.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "meterd/log.h"
#include "meterd/site/site.h"
#include "protocol/notification.h"

namespace meterd {

using notification::kText;

// Builds one notification for `to`, which must have a notify address since `*to.notify` is read
// unchecked; it leaves from the service address the registration's calls reach.
Notification Ledger::MakeNotification(uint32_t type, const Registration& to, const std::string& payload,
                                      uint8_t flags) {
  // Serials increase, survive restarts and are never 0 (the agents' starting value).
  if (++m_serial == 0) m_serial = 1;
  // The serial is stored before the notification is built, so after a restart numbering goes on
  // from the last one handed out.
  m_store.SetMeta("serial", m_serial);
  auto d = notification::Make(type, m_settings.serviceName, m_serial, payload, flags, m_settings.holdSeconds);
  return Notification{*to.notify, std::move(d), to.local};
}

void Ledger::NotifyAll(uint32_t type, const std::string& name, uint8_t flags, std::vector<Notification>& out) {
  for (auto& [id, r] : m_registrations)
    if (r.notify && Mine(r)) out.push_back(MakeNotification(type, r, name, flags));
  // On a shared store the other instances tell their own agents; the empty user string sets no
  // user filter.
  if (m_shared) m_site->TellOthers(type, std::string(), name, flags);
}

void Ledger::Tell(uint32_t type, const Registration& to, const std::string& payload, std::vector<Notification>& out) {
  if (Mine(to)) {
    out.push_back(MakeNotification(type, to, payload));
    return;
  }
  // Served by another instance: the notification is left there for it to deliver.
  m_site->LeaveFor(to, type, payload);
}

void Ledger::RemindHolds(const Registration& r, std::vector<Notification>& out) {
  bool told = false;
  for (const Hold& h : m_holds)
    if (h.registration == r.id)
      if (auto app = m_apps.find(h.app); app != m_apps.end()) {
        // One notice per hold of this registration whose application still exists.
        Tell(notification::kAvailable, r, app->second.name, out);
        told = true;
      }
  // Offers still waiting in the outbox (left for the instance it came from) are told now.
  if (told && m_shared) m_site->DropOffers(r);
}

size_t Ledger::SendText(const std::string& user, const std::string& text, std::vector<Notification>& out) {
  size_t sent = 0;
  for (auto& [id, r] : m_registrations) {
    // An empty `user` matches every registration; otherwise user names are compared without regard
    // to case.
    if (!Mine(r) || !r.notify || (!user.empty() && strcasecmp(user.c_str(), r.user.c_str()) != 0)) continue;
    out.push_back(MakeNotification(kText, r, text));
    ++sent;
  }
  // The count includes what the other instances report as sent.
  if (m_shared) sent += m_site->TellOthers(kText, user, text, 0);
  return sent;
}

void Ledger::Event(int64_t now, const char* kind, const std::string& app, const std::string& user,
                   const std::string& detail) {
  // The event is stored first, then logged at the level and rate its kind gets.
  m_store.Write(change::EventRecorded{now, kind, app, user, detail});
  LogEvent(kind, app, user, detail);
}

}  // namespace meterd
