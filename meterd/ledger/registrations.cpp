// Registrations and agent numbers.
#include "meterd/ledger/ledger.h"

#include <algorithm>

#include "meterd/log.h"
#include "meterd/site/site.h"

namespace meterd {

namespace {

std::string_view AsBytes(const Address& a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }

}  // namespace

void Ledger::RestartClocks(int64_t now) {
  for (auto& [id, r] : m_registrations) r.lastSeen = std::max(r.lastSeen, now);
}

void Ledger::ClaimNumbers(const NumberPair& pair, int64_t registration) {
  m_byNumbers[{pair.number, pair.agent}] = registration;
  m_byAgent[pair.agent] = registration;
}

void Ledger::ReleaseNumbers(const NumberPair& pair) {
  m_byNumbers.erase({pair.number, pair.agent});
  if (m_byAgent[pair.agent] == 0) return;
  m_byAgent[pair.agent] = 0;
  m_freeAgents.push_back(pair.agent);
}

void Ledger::CountRpc(const Address& rpc, int delta) {
  if ((m_rpcCount[rpc] += delta) <= 0) m_rpcCount.erase(rpc);
}

uint16_t Ledger::NextAgentNumber() {
  if (m_freeAgents.empty()) return 0;
  uint16_t agent = m_freeAgents.front();
  m_freeAgents.pop_front();
  m_store.SetMeta(Key("next_agent"), agent >= m_settings.agentNumbers ? 1 : agent + 1);
  return agent;
}

void Ledger::LogRefusal(int64_t now) {
  // Refusals come in storms (every agent retries); one line a minute says enough.
  ++m_refusalsUnlogged;
  if (m_lastRefusalLog != 0 && now - m_lastRefusalLog < 60) return;
  spdlog::warn("all {} agent numbers are in use; refused {} registration(s)",
               std::clamp<int>(m_settings.agentNumbers, 1, kMaxAgentNumber), m_refusalsUnlogged);
  m_lastRefusalLog = now;
  m_refusalsUnlogged = 0;
}

Registration* Ledger::Register(const std::string& identity, const std::string& user, const Address& rpc, int64_t now) {
  if (SiteStore* site = m_store.Site()) site->RegistrationsChanged();
  auto existing = m_byIdentity.find(identity);
  // The same agent again: the numbers before the current ones are done with.
  if (existing != m_byIdentity.end()) {
    Registration& r = m_registrations[existing->second];
    if (r.previous) {
      ReleaseNumbers(*r.previous);
      r.previous.reset();
      m_store.Write(change::AliasesDropped{r.id});
    }
  }
  uint16_t agent = NextAgentNumber();
  if (agent == 0) {
    LogRefusal(now);
    return nullptr;
  }
  uint32_t number = m_nextRegistration++;
  if (m_nextRegistration == 0) m_nextRegistration = 1;
  m_store.SetMeta("next_registration", m_nextRegistration);

  if (existing != m_byIdentity.end()) {
    // The new numbers take over its seats and waits. Calls from the same socket that still carry
    // the numbers just replaced keep counting for it; from another socket they never could.
    Registration& r = m_registrations[existing->second];
    NumberPair current{r.number, r.agent};
    bool wasMine = Mine(r);
    if (wasMine && r.rpc == rpc) {
      // Memory lost it (a restart): what the shared store kept counts the same.
      if (!r.lastCall) r.lastCall = StoredLastCall(r.id);
      if (r.lastCall) r.lastCall->reregistered = true;
      r.previous = current;
      m_store.Write(change::AliasKept{current.number, current.agent, r.id});
    } else {
      if (wasMine) ReleaseNumbers(current);
      r.lastCall.reset();
      // From the socket it called the other instance from: the repeat of its last call there
      // may follow.
      if (!wasMine && r.rpc == rpc) r.lastCall = StoredLastCall(r.id);
    }
    if (wasMine) CountRpc(r.rpc, -1);
    CountRpc(rpc, +1);
    if (!wasMine) {
      // It comes from another instance (dead, most likely): its seats and waits come with it, and
      // so do notifications left there for it.
      m_site->TakeOver(r);
      r.instance = m_settings.instance;
      r.local = Address{};
      r.previous.reset();
      m_store.Write(change::AliasesDropped{r.id});
    }
    r.number = number;
    r.agent = agent;
    r.rpc = rpc;
    r.lastSeen = r.lastSeenStored = now;
    ClaimNumbers({number, agent}, r.id);
    m_store.Write(change::RegistrationMoved{number, agent, AsBytes(rpc), now, m_settings.instance, r.id});
    Event(now, "reregister", "", r.user, std::to_string(number) + "/" + std::to_string(agent));
    return &r;
  }

  int64_t id = m_store.Write(
      change::RegistrationMade{number, agent, user, identity, AsBytes(rpc), now, now, m_settings.instance});
  MakeLastCallRow(id);
  Registration r{id, number, agent, user, identity, rpc, std::nullopt, now, now, now, {}, std::nullopt, {}, std::nullopt, {}};
  r.instance = m_settings.instance;
  m_byIdentity[identity] = id;
  ClaimNumbers({number, agent}, id);
  CountRpc(rpc, +1);
  Event(now, "register", "", user, std::to_string(number) + "/" + std::to_string(agent));
  return &(m_registrations[id] = std::move(r));
}

Registration* Ledger::Find(uint32_t number, uint16_t agent) {
  auto it = m_byNumbers.find({number, agent});
  if (it == m_byNumbers.end()) return nullptr;
  auto r = m_registrations.find(it->second);
  return r == m_registrations.end() ? nullptr : &r->second;
}

Registration* Ledger::FindByAgent(uint16_t agent) {
  if (m_byAgent[agent] == 0) return nullptr;
  auto r = m_registrations.find(m_byAgent[agent]);
  return r == m_registrations.end() ? nullptr : &r->second;
}

void Ledger::Touch(Registration& r, int64_t now) {
  r.lastSeen = now;
  if (now - r.lastSeenStored < m_settings.lastSeenLag) return;
  r.lastSeenStored = now;
  m_store.Write(change::RegistrationTouched{now, r.id});
  ++m_touchWrites;
  m_store.QuietWrites(1);
}

void Ledger::SetNotifyAddress(Registration& r, const Address& address, const Address& local) {
  if (SiteStore* site = m_store.Site()) site->RegistrationsChanged();
  r.notify = address;
  r.local = local;
  m_store.Write(change::NotifyAddressSet{AsBytes(address), AsBytes(local), r.id});
}

}  // namespace meterd
