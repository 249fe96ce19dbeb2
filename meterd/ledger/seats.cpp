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
  Statement(m_store, "UPDATE last_calls SET kind = ?, key = ?, verdict = ?, app_number = ?, seat = ?, at = ? WHERE id = ?")
      .Bind(1, r.lastCall ? static_cast<int64_t>(c.kind) : -1)
      .BindBlob(2, c.key.data(), c.key.size())
      .Bind(3, int64_t{c.answer.verdict})
      .Bind(4, int64_t{c.answer.appNumber})
      .Bind(5, c.seat)
      .Bind(6, c.at)
      .Bind(7, r.id)
      .Run();
}

void Ledger::MakeLastCallRow(int64_t registration) {
  if (!m_shared) return;
  Statement(m_store, "INSERT INTO last_calls(id, kind, key, verdict, app_number, seat, at) VALUES(?,?,?,?,?,?,?)")
      .Bind(1, registration)
      .Bind(2, -1)
      .BindBlob(3, "", 0)
      .Bind(4, 0)
      .Bind(5, 0)
      .Bind(6, 0)
      .Bind(7, 0)
      .Run();
}

std::optional<LastCall> Ledger::StoredLastCall(int64_t registration) {
  if (!m_shared) return std::nullopt;
  Statement s(m_store, "SELECT kind, key, verdict, app_number, seat, at FROM last_calls WHERE id = ?");
  s.Bind(1, registration);
  if (!s.Step()) return std::nullopt;
  int64_t kind = s.Int(0);
  if (kind < 0 || kind > static_cast<int64_t>(LastCall::Kind::kJoin)) return std::nullopt;
  LastCall call{static_cast<LastCall::Kind>(kind), s.Text(1),
                {static_cast<uint16_t>(s.Int(2)), static_cast<uint16_t>(s.Int(3))}, s.Int(4), s.Int(5), true};
  s.Reset();
  return call;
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
    Remember(r, {LastCall::Kind::kRequest, path, {kGranted, 0xFFFF}, 0, now});
    return {kGranted, 0xFFFF};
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
    Statement(m_store, "DELETE FROM holds WHERE app = ? AND registration = ?").Bind(1, app->id).Bind(2, r.id).Run();
  } else if (app->inUse + app->holds >= app->seats) {
    r.refusedPaths[app->id] = path;
    Event(now, "deny", app->name, r.user, "all copies in use");
    return {kAllCopiesInUse, number};
  }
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

void Ledger::FreeSeat(int64_t seatId, int64_t now) {
  auto it = m_seats.find(seatId);
  if (it == m_seats.end()) return;
  m_closeUsage.Bind(1, now).Bind(2, it->second.usage).Run();
  m_deleteSeat.Bind(1, seatId).Run();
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

}  // namespace meterd
