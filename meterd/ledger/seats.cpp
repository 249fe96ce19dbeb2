// Seats, the holds kept for waiters, waiting lists, and repeats of calls whose replies were lost.
#include "meterd/ledger/ledger.h"

#include <algorithm>

#include "protocol/notification.h"

namespace meterd {

using notification::kAvailable;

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

// One write per metering call, in its transaction: another instance the agent moves to answers
// the repeat from what is stored. The row was made with the registration, so the write is an
// update of one row by its id, which the store sends together with the batch's other writes.
// An instance alone on its store keeps the last call in memory only.
void Ledger::StoreLastCall(const Registration& r, bool had) {
  if (!m_shared || (!had && !r.lastCall)) return;
  LastCall none{};  // a call that ended the window without opening another: kind -1
  const LastCall& c = r.lastCall ? *r.lastCall : none;
  m_store.Write(change::LastCallStored{r.lastCall ? static_cast<int64_t>(c.kind) : -1, c.key, c.answer.verdict,
                                       c.answer.appNumber, c.seat, c.at, r.id});
}

void Ledger::MakeLastCallRow(int64_t registration) {
  if (m_shared) m_store.Write(change::LastCallMade{registration});
}

std::optional<LastCall> Ledger::StoredLastCall(int64_t registration) {
  if (!m_shared) return std::nullopt;
  return m_store.ReadLastCall(registration);
}

RequestResult Ledger::Request(Registration& r, const std::string& path, int64_t now) {
  bool had = r.lastCall.has_value();
  RequestResult result = RequestSeat(r, path, now);
  StoreLastCall(r, had);
  return result;
}

void Ledger::Return(Registration& r, const std::string& name, int64_t now, std::vector<Notification>& out) {
  bool had = r.lastCall.has_value();
  ReturnSeat(r, name, now, out);
  StoreLastCall(r, had);
}

uint16_t Ledger::Join(Registration& r, uint16_t appNumber, int64_t now, std::vector<Notification>& out) {
  bool had = r.lastCall.has_value();
  uint16_t answer = JoinList(r, appNumber, now, out);
  StoreLastCall(r, had);
  return answer;
}

RequestResult Ledger::RequestSeat(Registration& r, const std::string& path, int64_t now) {
  Touch(r, now);
  if (auto last = TakeRepeat(r, LastCall::Kind::kRequest, path, now)) {
    // The grant stands (its seat is the registration's, under its new numbers) unless an
    // administrator freed the seat since.
    if (last->seat == 0 || m_seats.count(last->seat)) {
      Event(now, "repeat", NormalName(path), r.user, "request");
      return last->answer;
    }
    r.lastCall.reset();
  }
  App* app = MatchApp(path);
  if (!app || app->reportOnly) {
    // Not metered (any more): the agent's list is older than ours. Let it run, and count it.
    RecordRun(r, 1, path, now);
    Remember(r, {LastCall::Kind::kRequest, path, {kOk, 0xFFFF}, 0, now});
    return {kOk, 0xFFFF};
  }
  uint16_t number = static_cast<uint16_t>(app->id);
  if (!Allowed(app->name, r.user)) {
    Event(now, "deny", app->name, r.user, "rule");
    return {kDeniedByRule, number};
  }
  auto hold = std::find_if(m_holds.begin(), m_holds.end(),
                           [&](const Hold& h) { return h.app == app->id && h.registration == r.id; });
  if (hold != m_holds.end()) {
    m_holds.erase(hold);
    --app->holds;
    m_store.Write(change::HoldTaken{app->id, r.id});
  } else if (app->inUse + app->holds >= app->seats) {
    r.refusedPaths[app->id] = path;
    Event(now, "deny", app->name, r.user, "all copies in use");
    return {kAllCopiesInUse, number};
  }
  int64_t usage = m_store.Write(change::UsageOpened{"seat", app->name, r.user, r.id, now});
  int64_t seat = m_store.Write(change::SeatTaken{app->id, r.id, path, now, usage});
  m_seats[seat] = Seat{seat, app->id, r.id, path, now, usage};
  m_seatsOf.emplace(std::make_pair(r.id, app->id), seat);
  ++app->inUse;
  Remember(r, {LastCall::Kind::kRequest, path, {kOk, number}, seat, now});
  return {kOk, number};
}

void Ledger::FreeSeat(int64_t seatId, int64_t now) {
  auto it = m_seats.find(seatId);
  if (it == m_seats.end()) return;
  m_store.Write(change::UsageClosed{now, it->second.usage});
  m_store.Write(change::SeatFreed{seatId});
  ForgetSeat(seatId);
}

void Ledger::ForgetSeat(int64_t seatId) {
  auto it = m_seats.find(seatId);
  if (it == m_seats.end()) return;
  if (auto app = m_apps.find(it->second.app); app != m_apps.end()) --app->second.inUse;
  auto [first, last] = m_seatsOf.equal_range({it->second.registration, it->second.app});
  for (auto k = first; k != last; ++k)
    if (k->second == seatId) {
      m_seatsOf.erase(k);
      break;
    }
  m_seats.erase(it);
}

void Ledger::ReturnSeat(Registration& r, const std::string& name, int64_t now, std::vector<Notification>& out) {
  Touch(r, now);
  // A repeated return frees nothing twice: the registration may hold another seat of it.
  if (TakeRepeat(r, LastCall::Kind::kReturn, name, now)) {
    Event(now, "repeat", NormalName(name), r.user, "return");
    return;
  }
  Remember(r, {LastCall::Kind::kReturn, name, {}, 0, now});
  App* app = FindApp(name);
  if (!app) app = MatchApp(name);
  if (!app) return;
  // The oldest seat this agent holds for the application.
  auto [first, last] = m_seatsOf.equal_range({r.id, app->id});
  if (first == last) return;
  int64_t oldest = first->second;
  for (auto k = first; k != last; ++k) oldest = std::min(oldest, k->second);
  FreeSeat(oldest, now);
  HandOver(*app, now, out);
}

void Ledger::HandOver(App& app, int64_t now, std::vector<Notification>& out) {
  while (app.inUse + app.holds < app.seats) {
    auto waiter = std::find_if(m_waiters.begin(), m_waiters.end(), [&](const Waiter& w) { return w.app == app.id; });
    if (waiter == m_waiters.end()) return;
    Waiter w = *waiter;
    m_waiters.erase(waiter);
    m_store.Write(change::WaiterRemoved{w.id});
    auto reg = m_registrations.find(w.registration);
    if (reg == m_registrations.end() || !reg->second.notify) continue;  // nobody to tell
    if (!Allowed(app.name, reg->second.user)) continue;  // refused by a rule made since they joined
    int64_t until = now + m_settings.holdSeconds;
    m_holds.push_back(Hold{app.id, w.registration, until});
    ++app.holds;
    m_store.Write(change::HoldAdded{app.id, w.registration, until});
    Event(now, "available", app.name, reg->second.user);
    Tell(kAvailable, reg->second, app.name, out);
  }
}

uint16_t Ledger::JoinList(Registration& r, uint16_t appNumber, int64_t now, std::vector<Notification>& out) {
  Touch(r, now);
  // A repeated join is answered as the first was, even when a seat freed meanwhile already took
  // the registration off the list and holds a seat for it.
  if (TakeRepeat(r, LastCall::Kind::kJoin, std::to_string(appNumber), now)) return 0;
  auto app = m_apps.find(appNumber);
  if (app == m_apps.end() || app->second.reportOnly) return kUnknownProgram;
  // A seat freed for a user the rules refuse would be held for nothing: they cannot take it.
  if (!Allowed(app->second.name, r.user)) return kWaitRefusedByRule;
  bool listed = std::any_of(m_waiters.begin(), m_waiters.end(),
                            [&](const Waiter& w) { return w.app == appNumber && w.registration == r.id; });
  if (listed) return kAlreadyWaiting;
  std::string path = r.refusedPaths.count(appNumber) ? r.refusedPaths[appNumber] : app->second.name;
  int64_t id = m_store.Write(change::WaiterAdded{appNumber, r.id, path, now});
  m_waiters.push_back(Waiter{id, appNumber, r.id, path, now});
  Remember(r, {LastCall::Kind::kJoin, std::to_string(appNumber), {}, 0, now});
  Event(now, "wait", app->second.name, r.user);
  // A seat freed while the user read the question goes to the list at once.
  HandOver(app->second, now, out);
  return 0;
}

void Ledger::RecordRun(Registration& r, uint32_t event, const std::string& path, int64_t now) {
  if (event == 1) {
    m_store.Write(change::UsageOpened{"run", path, r.user, r.id, now});
    return;
  }
  // An end closes the oldest open run of that program by that agent.
  m_store.Write(change::RunEnded{now, r.id, path});
}

}  // namespace meterd
