// The in-memory store's tables and what each change does to them.
#include "tests/support/memory_store.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

using meterd::change::Kind;
using meterd::change::Value;

// Copies at most the address's size of bytes: shorter input leaves the rest zero, longer input is
// cut off.
meterd::Address ToAddress(std::string_view bytes) {
  meterd::Address a{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), a.size()), a.begin());
  return a;
}

}  // namespace

// Each SQL entry point throws with the statement in its message, so any code that goes around the
// typed changes fails loudly.
std::unique_ptr<meterd::StatementImpl> MemoryStore::Prepare(const char* sql) {
  throw std::runtime_error(std::string("the in-memory store runs no SQL: ") + sql);
}

void MemoryStore::Exec(const char* sql) { throw std::runtime_error(std::string("the in-memory store runs no SQL: ") + sql); }

// A transaction is a whole copy of the database kept in m_open; a nested Begin throws. If the
// AfterBegin hook throws, the copy is put back and the error rethrown, so a failed Begin leaves no
// transaction open.
void MemoryStore::Begin() {
  if (m_open) throw std::runtime_error("cannot start a transaction within a transaction");
  m_open = m_db;
  try {
    AfterBegin();
  } catch (...) {
    Rollback();
    throw;
  }
}

// Changes already sit in m_db, so committing only drops the copy taken at Begin and every
// savepoint.
void MemoryStore::Commit() {
  if (!m_open) throw std::runtime_error("cannot commit - no transaction is active");
  m_open.reset();
  m_savepoints.clear();
}

// Puts back the copy taken at Begin; with no transaction open it only clears the savepoints.
void MemoryStore::Rollback() noexcept {
  if (m_open) m_db = std::move(*m_open);
  m_open.reset();
  m_savepoints.clear();
}

// Restores and pops the newest savepoint; with none it does nothing.
void MemoryStore::RollbackToSavepoint() noexcept {
  if (m_savepoints.empty()) return;
  m_db = std::move(m_savepoints.back());
  m_savepoints.pop_back();
}

// Each kind reads its values by position and ignores the count. The change counter rises on every
// call, even one that matches no row or throws. New ids come from the one lastId shared by all
// tables.
int64_t MemoryStore::Apply(Kind kind, const Value* v, size_t) {
  auto text = [&](int i) { return std::string(v[i].bytes); };
  auto n = [&](int i) { return v[i].number; };
  MemoryDatabase& db = m_db;
  ++m_changes;
  switch (kind) {
    case Kind::kSeatTaken:
      db.seats[++db.lastId] = meterd::Seat{db.lastId, n(0), n(1), text(2), n(3), n(4)};
      return db.lastId;
    case Kind::kSeatFreed:
      // Unknown ids are ignored here and in every other erase or update by id, and the change
      // returns 0.
      db.seats.erase(n(0));
      return 0;
    case Kind::kUsageOpened:
      db.usage[++db.lastId] = MemoryDatabase::Usage{db.lastId, text(0), text(1), text(2), n(3), n(4), std::nullopt};
      return db.lastId;
    case Kind::kUsageClosed:
      // Value 1 names the usage row and value 0 is its end time; a row already ended is
      // overwritten.
      if (auto it = db.usage.find(n(1)); it != db.usage.end()) it->second.ended = n(0);
      return 0;
    case Kind::kRunEnded:
      // Ends only the first open "run" row for that registration and app, in ascending id order;
      // with none open nothing changes.
      for (auto& [id, u] : db.usage)
        if (u.registration == n(1) && u.app == text(2) && u.kind == "run" && !u.ended) {
          u.ended = n(0);
          break;
        }
      return 0;
    case Kind::kUsageOfRegistrationClosed:
      // Ends every open row of the registration; rows already ended keep their end time.
      for (auto& [id, u] : db.usage)
        if (u.registration == n(1) && !u.ended) u.ended = n(0);
      return 0;
    case Kind::kEventRecorded:
      db.events.push_back(MemoryDatabase::Event{++db.lastId, n(0), text(1), text(2), text(3), text(4)});
      return db.lastId;
    case Kind::kHoldAdded:
      // Holds may repeat; taking one removes every hold with that app and registration.
      db.holds.push_back(meterd::Hold{n(0), n(1), n(2)});
      return 0;
    case Kind::kHoldTaken:
      std::erase_if(db.holds, [&](const meterd::Hold& h) { return h.app == n(0) && h.registration == n(1); });
      return 0;
    case Kind::kHoldsOfAppDropped:
      std::erase_if(db.holds, [&](const meterd::Hold& h) { return h.app == n(0); });
      return 0;
    case Kind::kHoldsOfRegistrationDropped:
      std::erase_if(db.holds, [&](const meterd::Hold& h) { return h.registration == n(0); });
      return 0;
    case Kind::kHoldsLapsed:
      // A hold lapses when its time is at or before value 0: with value 0 at 100, a hold until 100
      // goes and one until 101 stays.
      std::erase_if(db.holds, [&](const meterd::Hold& h) { return h.until <= n(0); });
      return 0;
    case Kind::kWaiterAdded:
      // Enforces one waiter per app and registration, and throws before lastId moves, so a refused
      // add uses no id.
      for (auto& [id, w] : db.waiters)
        if (w.app == n(0) && w.registration == n(1)) throw std::runtime_error("UNIQUE constraint failed: waiters");
      db.waiters[++db.lastId] = meterd::Waiter{db.lastId, n(0), n(1), text(2), n(3)};
      return db.lastId;
    case Kind::kWaiterRemoved:
      db.waiters.erase(n(0));
      return 0;
    case Kind::kWaitersOfAppRemoved:
      std::erase_if(db.waiters, [&](const auto& w) { return w.second.app == n(0); });
      return 0;
    case Kind::kWaitersOfRegistrationRemoved:
      std::erase_if(db.waiters, [&](const auto& w) { return w.second.registration == n(0); });
      return 0;
    case Kind::kRegistrationMade: {
      meterd::Registration r{++db.lastId, static_cast<uint32_t>(n(0)), static_cast<uint16_t>(n(1)), text(2), text(3),
                             ToAddress(v[4].bytes), std::nullopt, n(5), n(6)};
      // The stored last-seen time starts from value 5, and it is what LastSeen reports.
      r.lastSeenStored = n(5);
      r.instance = text(7);
      db.registrations[r.id] = r;
      return r.id;
    }
    case Kind::kRegistrationMoved:
      // Value 5 names the registration; its number, agent, address, both last-seen times and
      // instance are all replaced.
      if (auto it = db.registrations.find(n(5)); it != db.registrations.end()) {
        auto& r = it->second;
        r.number = static_cast<uint32_t>(n(0)), r.agent = static_cast<uint16_t>(n(1)), r.rpc = ToAddress(v[2].bytes);
        r.lastSeen = r.lastSeenStored = n(3), r.instance = text(4);
      }
      return 0;
    case Kind::kRegistrationTouched:
      if (auto it = db.registrations.find(n(1)); it != db.registrations.end())
        it->second.lastSeen = it->second.lastSeenStored = n(0);
      return 0;
    case Kind::kNotifyAddressSet:
      if (auto it = db.registrations.find(n(2)); it != db.registrations.end()) {
        // Values 0 and 1 are both cut or zero-padded to an address by ToAddress.
        it->second.notify = ToAddress(v[0].bytes);
        it->second.local = ToAddress(v[1].bytes);
      }
      return 0;
    case Kind::kRegistrationDropped:
      // Only the registration row goes; its aliases, holds, waiters and outbox notices stay until
      // their own changes drop them.
      db.registrations.erase(n(0));
      return 0;
    case Kind::kAliasKept: {
      meterd::NumberPair pair{static_cast<uint32_t>(n(0)), static_cast<uint16_t>(n(1))};
      // Keeping a pair again moves it to the end: keeping A, B and then A leaves B, A.
      std::erase_if(db.aliases, [&](const meterd::Alias& a) { return a.pair == pair; });
      db.aliases.push_back(meterd::Alias{pair, n(2)});
      return 0;
    }
    case Kind::kAliasesDropped:
      std::erase_if(db.aliases, [&](const meterd::Alias& a) { return a.registration == n(0); });
      return 0;
    case Kind::kOutboxMoved:
      // Moves every notice of the registration to the instance in value 0.
      for (auto& [id, notice] : db.outbox)
        if (notice.entry.registration == n(1)) notice.instance = text(0);
      return 0;
    case Kind::kOutboxOfRegistrationDropped:
      std::erase_if(db.outbox, [&](const auto& o) { return o.second.entry.registration == n(0); });
      return 0;
    case Kind::kNoticeLeft:
      // Unlike the other inserts, a notice returns 0, not its id.
      ++db.lastId;
      db.outbox[db.lastId] = {text(0), meterd::OutboxEntry{db.lastId, n(1), text(2), static_cast<uint32_t>(n(3)), text(4),
                                                           static_cast<uint8_t>(n(5))}};
      return 0;
    case Kind::kOutboxDelivered:
      // Removes the instance's notices with ids up to value 1: delivered up to 7 removes 3 and 7
      // and keeps 9.
      std::erase_if(db.outbox, [&](const auto& o) { return o.second.instance == text(0) && o.first <= n(1); });
      return 0;
    case Kind::kAppAdded:
      // An app's id is value 0 as given, not taken from lastId; a second add with the same id
      // throws.
      if (db.apps.count(n(0))) throw std::runtime_error("UNIQUE constraint failed: apps.id");
      db.apps[n(0)] = meterd::App{n(0), text(1), static_cast<int>(n(2)), n(3) != 0};
      return 0;
    case Kind::kAppRemoved:
      db.apps.erase(n(0));
      return 0;
    case Kind::kAppSeatsSet:
      if (auto it = db.apps.find(n(1)); it != db.apps.end()) it->second.seats = static_cast<int>(n(0));
      return 0;
    case Kind::kAppReportOnlySet:
      if (auto it = db.apps.find(n(1)); it != db.apps.end()) it->second.reportOnly = n(0) != 0;
      return 0;
    case Kind::kRuleAdded:
      db.rules[++db.lastId] = meterd::Rule{db.lastId, text(0), text(1), n(2) != 0};
      return db.lastId;
    case Kind::kRuleRemoved:
      db.rules.erase(n(0));
      return 0;
    case Kind::kMetaSet:
      // Setting a key again overwrites it.
      db.meta[text(0)] = n(1);
      return 0;
    case Kind::kHeartbeat:
    case Kind::kChangeLogPruned:
      return 0;  // only a shared store has instances and a change log
    // kCount and any value outside the enumeration fall through to the throw.
    case Kind::kCount:
      break;
  }
  throw std::logic_error("no such change");
}

meterd::Store::Holdings MemoryStore::ReadHoldings() {
  Holdings h;
  // A missing "serial" or "next_registration" key leaves that field at the default Holdings gives
  // it.
  if (auto it = m_db.meta.find("serial"); it != m_db.meta.end()) h.serial = static_cast<uint32_t>(it->second);
  if (auto it = m_db.meta.find("next_registration"); it != m_db.meta.end())
    h.nextRegistration = static_cast<uint32_t>(it->second);
  h.apps = ReadApps();
  h.rules = ReadRules();
  // Seats and waiters come out in ascending id order; holds in the order they were added.
  for (auto& [id, seat] : m_db.seats) h.seats.push_back(seat);
  for (auto& [id, waiter] : m_db.waiters) h.waiters.push_back(waiter);
  h.holds = m_db.holds;
  return h;
}

std::vector<meterd::App> MemoryStore::ReadApps() {
  std::vector<meterd::App> apps;
  for (auto& [id, app] : m_db.apps) apps.push_back(meterd::App{app.id, app.name, app.seats, app.reportOnly});
  return apps;
}

std::vector<meterd::Rule> MemoryStore::ReadRules() {
  std::vector<meterd::Rule> rules;
  for (auto& [id, rule] : m_db.rules) rules.push_back(rule);
  return rules;
}

meterd::Store::People MemoryStore::ReadRegistrations() {
  People people;
  for (auto& [id, r] : m_db.registrations) people.registrations.push_back(r);
  people.aliases = m_db.aliases;
  return people;
}

std::optional<int64_t> MemoryStore::LastSeen(int64_t registration) {
  auto it = m_db.registrations.find(registration);
  if (it == m_db.registrations.end()) return std::nullopt;
  // Reports the stored last-seen time; nullopt when no such registration exists.
  return it->second.lastSeenStored;
}

std::vector<meterd::OutboxEntry> MemoryStore::ReadOutbox(const std::string& instance) {
  std::vector<meterd::OutboxEntry> entries;
  // Only the given instance's notices, in ascending id order.
  for (auto& [id, notice] : m_db.outbox)
    if (notice.instance == instance) entries.push_back(notice.entry);
  return entries;
}

int64_t MemoryStore::Meta(const std::string& key, int64_t otherwise) {
  auto it = m_db.meta.find(key);
  // Returns `otherwise` when the key was never set.
  return it == m_db.meta.end() ? otherwise : it->second;
}

}  // namespace testsupport
