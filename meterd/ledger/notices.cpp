// What the ledger tells agents, and the events it records.
#include "meterd/ledger/ledger.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "meterd/log.h"
#include "meterd/site/site.h"
#include "service/notification_layout.h"

namespace meterd {

using notification::kText;

Notification Ledger::MakeNotification(uint32_t type, const Registration& to, const std::string& payload,
                                      uint8_t flags) {
  // Serials increase, survive restarts and are never 0 (the agents' starting value).
  if (++m_serial == 0) m_serial = 1;
  m_store.SetMeta("serial", m_serial);
  using namespace notification;
  std::vector<uint8_t> d(type == kMeteredName ? kFlagsOffset + 1
                                              : std::min<size_t>(kTextOffset + payload.size() + 1, kMaxLength),
                         0);
  std::memcpy(&d[kTypeOffset], &type, 4);  // host order: the agents read it as it stands
  std::memcpy(&d[kServiceNameOffset], m_settings.serviceName.data(),
              std::min<size_t>(m_settings.serviceName.size(), kServiceNameSize - 1));
  std::memcpy(&d[kSerialOffset], &m_serial, 4);
  if (type == kMeteredName) {
    std::memcpy(&d[kNameOffset], payload.data(), std::min<size_t>(payload.size(), kNameSize - 1));
    d[kFlagsOffset] = flags;
  } else {
    // An offer tells how long the seat waits, so the agent can take its question back in time.
    if (type == kAvailable) std::memcpy(&d[notification::kHoldOffset], &m_settings.holdSeconds, 4);
    std::memcpy(&d[kTextOffset], payload.data(), std::min<size_t>(payload.size(), kMaxLength - kTextOffset - 1));
  }
  return Notification{*to.notify, std::move(d), to.local};
}

void Ledger::NotifyAll(uint32_t type, const std::string& name, uint8_t flags, std::vector<Notification>& out) {
  for (auto& [id, r] : m_registrations)
    if (r.notify && Mine(r)) out.push_back(MakeNotification(type, r, name, flags));
  if (m_shared) m_site->TellOthers(type, std::string(), name, flags);
}

void Ledger::Tell(uint32_t type, const Registration& to, const std::string& payload, std::vector<Notification>& out) {
  if (Mine(to)) {
    out.push_back(MakeNotification(type, to, payload));
    return;
  }
  m_site->LeaveFor(to, type, payload);
}

size_t Ledger::SendText(const std::string& user, const std::string& text, std::vector<Notification>& out) {
  size_t sent = 0;
  for (auto& [id, r] : m_registrations) {
    if (!Mine(r) || !r.notify || (!user.empty() && strcasecmp(user.c_str(), r.user.c_str()) != 0)) continue;
    out.push_back(MakeNotification(kText, r, text));
    ++sent;
  }
  if (m_shared) sent += m_site->TellOthers(kText, user, text, 0);
  return sent;
}

void Ledger::Event(int64_t now, const char* kind, const std::string& app, const std::string& user,
                   const std::string& detail) {
  m_insertEvent.Bind(1, now).Bind(2, std::string(kind)).Bind(3, app).Bind(4, user).Bind(5, detail).Run();
  LogEvent(kind, app, user, detail);
}

}  // namespace meterd
