// What only several instances sharing one store need, apart from the ledger's policy: catching
// up at each transaction's start with what the others changed, notifications left for another
// instance's agents (the outbox) and delivered for ours, this instance's heartbeat, and pruning
// the change log every instance has read. The call loop runs Tick before each expiry slice.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "meterd/ledger/ledger.h"

namespace meterd {

class Site {
 public:
  explicit Site(Ledger& ledger);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // The heartbeat, notifications other instances left for this one's agents, and the change
  // log's pruning: each at most as often as it needs to run.
  void Tick(int64_t now, std::vector<Notification>& out);

  // At the start of a transaction: reads again what other instances changed (or, after a read
  // that failed half-way, everything).
  void CatchUp();
  // Leaves a notification for a registration another instance serves.
  void LeaveFor(const Registration& to, uint32_t type, const std::string& payload);
  // Leaves a notification for every agent (of `user`, when not empty) of the other instances;
  // how many agents that reaches.
  size_t TellOthers(uint32_t type, const std::string& user, const std::string& payload, uint8_t flags);

  // A registration moves here from the instance it names: notifications left there for it come
  // along, and so does a copy of each left there for every agent (of its user).
  void TakeOver(const Registration& r);
  // Drops the seat offers waiting in the outbox for a registration that was just offered its
  // held seats again.
  void DropOffers(const Registration& r);

  // Tells the site this instance is alive (at most every few seconds).
  void Heartbeat(int64_t now);
  // Notifications other instances left for this one's agents.
  void Deliver(std::vector<Notification>& out);
  // Drops change-log entries every instance has read (at most once a minute).
  void PruneChanges(int64_t now);

 private:
  bool ApplyChanges(int64_t seen);
  SiteStore::Newest Newest() const;

  Ledger& m_ledger;
  Store& m_store;
  SiteStore* m_siteStore;  // null on a store of one instance
  bool m_shared;
  int64_t m_lastHeartbeat = 0, m_started = 0;
  std::deque<std::pair<int64_t, int64_t>> m_logMarks;  // (time, where the change log stood), a minute apart
};

}  // namespace meterd
