// What the ledger and the site change in the store, in their own words. Each change is a record
// of values; each engine keeps its own statement for each kind (store.cpp for SQLite,
// store_postgres.cpp for PostgreSQL) and decides from the kind alone how to run it: at once, or
// waiting in a pipeline, merged with others of its kind, with an id handed out here.
//
// A new stored thing: a kind here, a record below (its values in the order both engines'
// statements take them), a statement in each engine's table, and, for a new table or column, a
// step at the end of meterd/store/schema.cpp's list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace meterd::change {

enum class Kind : uint8_t {
  kSeatTaken,             // -> the seat's id
  kSeatFreed,
  kUsageOpened,           // -> the usage row's id
  kUsageClosed,
  kRunEnded,              // the oldest open run of a program by a registration
  kUsageOfRegistrationClosed,
  kEventRecorded,
  kHoldAdded,
  kHoldTaken,             // the registration took the seat held for it
  kHoldsOfAppDropped,
  kHoldsOfRegistrationDropped,
  kHoldsLapsed,
  kWaiterAdded,           // -> the waiter's id
  kWaiterRemoved,
  kWaitersOfAppRemoved,
  kWaitersOfRegistrationRemoved,
  kRegistrationMade,      // -> the registration's id
  kRegistrationMoved,     // new numbers, socket, instance
  kRegistrationTouched,   // its last-seen time
  kNotifyAddressSet,
  kRegistrationDropped,
  kAliasKept,
  kAliasesDropped,
  kOutboxMoved,           // a registration's notifications follow it to another instance
  kOutboxOfRegistrationDropped,
  kNoticeLeft,
  kOutboxDelivered,
  kOffersDropped,         // a registration's notices of one type still waiting in the outbox
  kAppAdded,
  kAppRemoved,
  kAppSeatsSet,
  kAppReportOnlySet,
  kRuleAdded,             // -> the rule's id
  kRuleRemoved,
  kMetaSet,
  kHeartbeat,
  kChangeLogPruned,
  kLastCallMade,          // a registration's row for its last metering call (shared store only)
  kLastCallStored,
  kLastCallDropped,
  kCount
};

// One value of a change: a number, a text, bytes (stored as they are), or none.
struct Value {
  enum class Type : uint8_t { kInt, kText, kBytes };
  Type type;
  int64_t number = 0;
  std::string_view bytes;
};
constexpr Value Int(int64_t v) { return Value{Value::Type::kInt, v, {}}; }
constexpr Value Text(std::string_view v) { return Value{Value::Type::kText, 0, v}; }
inline Value Bytes(const void* data, size_t size) {
  return Value{Value::Type::kBytes, 0, std::string_view(static_cast<const char*>(data), size)};
}
template <size_t N>
Value Bytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.data(), a.size());
}

#define METERD_CHANGE(name) static constexpr Kind kKind = Kind::k##name

struct SeatTaken {
  METERD_CHANGE(SeatTaken);
  int64_t app, registration;
  std::string_view path;
  int64_t since, usage;
  auto Values() const { return std::array{Int(app), Int(registration), Text(path), Int(since), Int(usage)}; }
};
struct SeatFreed {
  METERD_CHANGE(SeatFreed);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};
struct UsageOpened {
  METERD_CHANGE(UsageOpened);
  std::string_view kind, app, user;
  int64_t registration, started;
  auto Values() const { return std::array{Text(kind), Text(app), Text(user), Int(registration), Int(started)}; }
};
struct UsageClosed {
  METERD_CHANGE(UsageClosed);
  int64_t ended, id;
  auto Values() const { return std::array{Int(ended), Int(id)}; }
};
struct RunEnded {
  METERD_CHANGE(RunEnded);
  int64_t ended, registration;
  std::string_view app;
  auto Values() const { return std::array{Int(ended), Int(registration), Text(app)}; }
};
struct UsageOfRegistrationClosed {
  METERD_CHANGE(UsageOfRegistrationClosed);
  int64_t ended, registration;
  auto Values() const { return std::array{Int(ended), Int(registration)}; }
};
struct EventRecorded {
  METERD_CHANGE(EventRecorded);
  int64_t time;
  std::string_view kind, app, user, detail;
  auto Values() const { return std::array{Int(time), Text(kind), Text(app), Text(user), Text(detail)}; }
};
struct HoldAdded {
  METERD_CHANGE(HoldAdded);
  int64_t app, registration, until;
  auto Values() const { return std::array{Int(app), Int(registration), Int(until)}; }
};
struct HoldTaken {
  METERD_CHANGE(HoldTaken);
  int64_t app, registration;
  auto Values() const { return std::array{Int(app), Int(registration)}; }
};
struct HoldsOfAppDropped {
  METERD_CHANGE(HoldsOfAppDropped);
  int64_t app;
  auto Values() const { return std::array{Int(app)}; }
};
struct HoldsOfRegistrationDropped {
  METERD_CHANGE(HoldsOfRegistrationDropped);
  int64_t registration;
  auto Values() const { return std::array{Int(registration)}; }
};
struct HoldsLapsed {
  METERD_CHANGE(HoldsLapsed);
  int64_t now;  // holds until then or before
  auto Values() const { return std::array{Int(now)}; }
};
struct WaiterAdded {
  METERD_CHANGE(WaiterAdded);
  int64_t app, registration;
  std::string_view path;
  int64_t since;
  auto Values() const { return std::array{Int(app), Int(registration), Text(path), Int(since)}; }
};
struct WaiterRemoved {
  METERD_CHANGE(WaiterRemoved);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};
struct WaitersOfAppRemoved {
  METERD_CHANGE(WaitersOfAppRemoved);
  int64_t app;
  auto Values() const { return std::array{Int(app)}; }
};
struct WaitersOfRegistrationRemoved {
  METERD_CHANGE(WaitersOfRegistrationRemoved);
  int64_t registration;
  auto Values() const { return std::array{Int(registration)}; }
};
struct RegistrationMade {
  METERD_CHANGE(RegistrationMade);
  int64_t number, agent;
  std::string_view user, identity, rpc;
  int64_t lastSeen, registered;
  std::string_view instance;
  auto Values() const {
    return std::array{Int(number),      Int(agent),     Text(user),       Bytes(identity.data(), identity.size()),
                      Bytes(rpc.data(), rpc.size()), Int(lastSeen), Int(registered), Text(instance)};
  }
};
struct RegistrationMoved {
  METERD_CHANGE(RegistrationMoved);
  int64_t number, agent;
  std::string_view rpc;
  int64_t lastSeen;
  std::string_view instance;
  int64_t id;
  auto Values() const {
    return std::array{Int(number), Int(agent), Bytes(rpc.data(), rpc.size()), Int(lastSeen), Text(instance), Int(id)};
  }
};
struct RegistrationTouched {
  METERD_CHANGE(RegistrationTouched);
  int64_t lastSeen, id;
  auto Values() const { return std::array{Int(lastSeen), Int(id)}; }
};
struct NotifyAddressSet {
  METERD_CHANGE(NotifyAddressSet);
  std::string_view notify, local;
  int64_t id;
  auto Values() const {
    return std::array{Bytes(notify.data(), notify.size()), Bytes(local.data(), local.size()), Int(id)};
  }
};
struct RegistrationDropped {
  METERD_CHANGE(RegistrationDropped);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};
struct AliasKept {
  METERD_CHANGE(AliasKept);
  int64_t number, agent, registration;
  auto Values() const { return std::array{Int(number), Int(agent), Int(registration)}; }
};
struct AliasesDropped {
  METERD_CHANGE(AliasesDropped);
  int64_t registration;
  auto Values() const { return std::array{Int(registration)}; }
};
struct OutboxMoved {
  METERD_CHANGE(OutboxMoved);
  std::string_view instance;
  int64_t registration;
  auto Values() const { return std::array{Text(instance), Int(registration)}; }
};
struct OutboxOfRegistrationDropped {
  METERD_CHANGE(OutboxOfRegistrationDropped);
  int64_t registration;
  auto Values() const { return std::array{Int(registration)}; }
};
struct NoticeLeft {
  METERD_CHANGE(NoticeLeft);
  std::string_view instance;
  int64_t registration;  // 0: every agent of `user` (every agent when empty) the instance serves
  std::string_view user;
  int64_t type;
  std::string_view payload;
  int64_t flags;
  auto Values() const {
    return std::array{Text(instance), Int(registration), Bytes(user.data(), user.size()), Int(type),
                      Bytes(payload.data(), payload.size()), Int(flags)};
  }
};
struct OutboxDelivered {
  METERD_CHANGE(OutboxDelivered);
  std::string_view instance;
  int64_t upTo;
  auto Values() const { return std::array{Text(instance), Int(upTo)}; }
};
struct OffersDropped {
  METERD_CHANGE(OffersDropped);
  int64_t registration, type;
  auto Values() const { return std::array{Int(registration), Int(type)}; }
};
struct AppAdded {
  METERD_CHANGE(AppAdded);
  int64_t id;
  std::string_view name;
  int64_t seats, reportOnly;
  auto Values() const { return std::array{Int(id), Text(name), Int(seats), Int(reportOnly)}; }
};
struct AppRemoved {
  METERD_CHANGE(AppRemoved);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};
struct AppSeatsSet {
  METERD_CHANGE(AppSeatsSet);
  int64_t seats, id;
  auto Values() const { return std::array{Int(seats), Int(id)}; }
};
struct AppReportOnlySet {
  METERD_CHANGE(AppReportOnlySet);
  int64_t reportOnly, id;
  auto Values() const { return std::array{Int(reportOnly), Int(id)}; }
};
struct RuleAdded {
  METERD_CHANGE(RuleAdded);
  std::string_view app, pattern;
  int64_t allow;
  auto Values() const { return std::array{Text(app), Text(pattern), Int(allow)}; }
};
struct RuleRemoved {
  METERD_CHANGE(RuleRemoved);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};
struct MetaSet {
  METERD_CHANGE(MetaSet);
  std::string_view key;
  int64_t value;
  auto Values() const { return std::array{Text(key), Int(value)}; }
};
struct Heartbeat {
  METERD_CHANGE(Heartbeat);
  std::string_view instance, address;
  int64_t started, now;
  auto Values() const { return std::array{Text(instance), Text(address), Int(started), Int(now)}; }
};
struct ChangeLogPruned {
  METERD_CHANGE(ChangeLogPruned);
  int64_t upTo;
  auto Values() const { return std::array{Int(upTo)}; }
};

// A registration's last metering call (kind -1: none), where an instance it moves to reads it.
struct LastCallMade {
  METERD_CHANGE(LastCallMade);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};
struct LastCallStored {
  METERD_CHANGE(LastCallStored);
  int64_t kind;
  std::string_view key;
  int64_t verdict, appNumber, seat, at, id;
  auto Values() const {
    return std::array{Int(kind), Bytes(key.data(), key.size()), Int(verdict), Int(appNumber), Int(seat), Int(at), Int(id)};
  }
};
struct LastCallDropped {
  METERD_CHANGE(LastCallDropped);
  int64_t id;
  auto Values() const { return std::array{Int(id)}; }
};

#undef METERD_CHANGE

// Each engine's table of statements, one per kind in the kinds' order: true when `table` names
// every kind at its place (checked at compile time).
template <typename Entry, size_t N>
constexpr bool InKindOrder(const Entry (&table)[N]) {
  if (N != static_cast<size_t>(Kind::kCount)) return false;
  for (size_t i = 0; i < N; ++i)
    if (table[i].kind != static_cast<Kind>(i)) return false;
  return true;
}

}  // namespace meterd::change
