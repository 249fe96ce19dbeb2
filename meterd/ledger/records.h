// What the ledger keeps, one record per thing: programs, rules, registrations and what they
// hold. The store's changes and reads carry them (meterd/store/changes.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace meterd {

using Address = std::array<uint8_t, 16>;

struct App {
  int64_t id;
  std::string name;  // upper-case, without ".EXE"; a bare name or a full path
  int seats;
  bool reportOnly;
  int inUse = 0;
  int holds = 0;
};

struct NumberPair {
  uint32_t number;
  uint16_t agent;
  bool operator==(const NumberPair&) const = default;
};

struct RequestResult {
  uint16_t verdict;
  uint16_t appNumber;
};

struct LastCall {
  enum class Kind { kRequest, kReturn, kJoin };
  Kind kind;
  std::string key;            // the path requested, the name returned, or the program joined
  RequestResult answer{};     // what a request was answered
  int64_t seat = 0;           // the seat the request took; 0: granted without one
  int64_t at = 0;
  bool reregistered = false;  // the agent registered again since
};

struct Registration {
  int64_t id;
  uint32_t number;
  uint16_t agent;
  std::string user;
  std::string identity;  // user name, nonce and station block as they came
  Address rpc;           // where its calls come from
  std::optional<Address> notify;
  int64_t lastSeen;
  int64_t registered;
  int64_t lastSeenStored = 0;  // what the database has; written again once it is lastSeenLag behind
  std::map<int64_t, std::string> refusedPaths;  // by application: the path of the last 11008
  // The numbers before the latest registration; they still count for calls from the same socket.
  std::optional<NumberPair> previous;
  Address local{};  // the service address its calls reach (notifications leave from it)
  // Lost with a restart or a rolled-back call; on a shared store also kept in the database,
  // where an instance it moves to reads it.
  std::optional<LastCall> lastCall;
  std::string instance;  // the instance that serves it (on a shared store)
};

struct Seat {
  int64_t id;
  int64_t app;
  int64_t registration;
  std::string path;
  int64_t since;
  int64_t usage;
};

struct Waiter {
  int64_t id;
  int64_t app;
  int64_t registration;
  std::string path;
  int64_t since;
};

struct Hold {
  int64_t app;
  int64_t registration;
  int64_t until;
};

struct Rule {
  int64_t id;
  std::string app;  // empty: every application
  std::string pattern;
  bool allow;
};

// Older numbers of a registration that still count for calls from its socket.
struct Alias {
  NumberPair pair;
  int64_t registration;
};

// A notification one instance left for another's agents: to one registration, or (registration
// 0) to every agent of `user`, or every agent when `user` is empty.
struct OutboxEntry {
  int64_t id;
  int64_t registration;
  std::string user;
  uint32_t type;
  std::string payload;
  uint8_t flags;
};

}  // namespace meterd
