// What the meter service knows: metered applications and their seats, rules, registrations,
// held seats, waiting lists and usage history. Kept in memory and written through to the store
// inside the caller's transaction, so that a batch of calls commits once before any reply. On a
// store shared by several instances, memory catches up at the start of each transaction with
// what the others wrote, and each instance serves and notifies only its own agents.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meterd/ledger/records.h"
#include "meterd/store/store.h"
#include "protocol/program_name.h"
#include "protocol/status_codes.h"

namespace meterd {

struct Settings {
  uint16_t major = 1, minor = 10, revision = 0;
  uint16_t keepAliveInterval = 150;  // seconds, told to agents
  uint32_t holdSeconds = 120;        // how long a freed seat waits for the first waiter
  uint16_t agentNumbers = 65534;     // numbers 1..agentNumbers are handed out (tests use fewer)
  // How far the stored last-seen time may fall behind before a keep-alive writes it. Expiry
  // allows minutes of silence, so 15 s loses nothing at a restart; 0 writes every keep-alive.
  int64_t lastSeenLag = 15;
  std::string serviceName = "Meter Service@Servers@Acme";
  // This instance's name on a shared store, and the call address it is reached at.
  std::string instance;
  std::string instanceAddress;
};

// Answers to requests and our own refusals (the wire's codes).
using status::kOk;  // granted
using status::kAllCopiesInUse;
using status::kAlreadyWaiting;
using status::kDeniedByRule;
using status::kNoAgentNumberFree;
using status::kUnknownProgram;
using status::kWaitRefusedByRule;

struct Notification {
  Address to;
  std::vector<uint8_t> bytes;
  Address from{};  // the local address the agent knows the service by; zero: the datagram port's own
};

// Application numbers travel in 16 bits and 0xFFFF means "not metered".
constexpr int64_t kMaxPrograms = 65534;
// Agent numbers 1..65534: 0 is "none" to the agents and 0xFFFF is kept apart.
constexpr uint16_t kMaxAgentNumber = 65534;

// An agent whose reply is lost binds, registers again and repeats the call. So a call that
// follows a re-registration from the same socket, soon, with no other metering call between,
// and matches the registration's last metering call is that call again, not a new one.
constexpr int64_t kRepeatWindow = 5;  // seconds from the last call to its repeat

// The service's name of a program: upper case, and without a final ".EXE".
inline std::string NormalName(const std::string& name) { return protocol::NormalProgramName(name); }
// Name@Group@Org against a pattern whose parts may be "*"; without case.
bool UserMatches(const std::string& pattern, const std::string& user);

class Site;

// The service's policy on what it knows, in memory, written through to the store. Its work is
// split by concept: registrations and agent numbers (registrations.cpp), seats with holds,
// waits and repeats (seats.cpp), the program and rule catalogue (catalogue.cpp), expiry
// (expiry.cpp), what it tells agents (notices.cpp); what only a shared store needs is the
// Site's (meterd/site/).
class Ledger {
 public:
  Ledger(Store& store, Settings settings);
  ~Ledger();

  const Settings& settings() const { return m_settings; }
  Store& store() { return m_store; }
  // What only several instances need; its Tick runs before each expiry slice.
  Site& site() { return *m_site; }

  // Registrations. Null when every agent number is live (the caller answers kNoAgentNumberFree).
  Registration* Register(const std::string& identity, const std::string& user, const Address& rpc, int64_t now);
  Registration* Find(uint32_t number, uint16_t agent);
  Registration* FindByAgent(uint16_t agent);
  const Registration* FindByIdentity(const std::string& identity) const {
    auto it = m_byIdentity.find(identity);
    return it == m_byIdentity.end() ? nullptr : &m_registrations.at(it->second);
  }
  bool HasRegistrationAt(const Address& rpc) const { return m_rpcCount.count(rpc) != 0; }
  void Touch(Registration& r, int64_t now);
  void SetNotifyAddress(Registration& r, const Address& address, const Address& local = {});
  int64_t ExpiryLimit() const;
  // Silence counts only while the service could hear: after a start every registration has a
  // whole expiry period from `now`.
  void RestartClocks(int64_t now);
  size_t FreeAgentNumbers() const { return m_freeAgents.size(); }
  // Rows written only to keep the stored last-seen time fresh: losing them loses nothing.
  int64_t TouchWrites() const { return m_touchWrites; }

  // Applications.
  RequestResult Request(Registration& r, const std::string& path, int64_t now);
  void Return(Registration& r, const std::string& name, int64_t now, std::vector<Notification>& out);
  uint16_t Join(Registration& r, uint16_t appNumber, int64_t now, std::vector<Notification>& out);
  void RecordRun(Registration& r, uint32_t event, const std::string& path, int64_t now);
  // The registration announced where it hears notifications: every seat held for it is offered
  // again there (the first offer may have been lost, or sent where it no longer listens).
  void RemindHolds(const Registration& r, std::vector<Notification>& out);
  // Drops silent registrations, at most `slice` of them, and lapsed holds; freed seats go to the
  // next waiters. True when more silent registrations remain for another slice. The site's own
  // upkeep is Site::Tick.
  bool Expire(int64_t now, std::vector<Notification>& out, size_t slice = 250);

  // Reads the state again from the database (after a rolled-back transaction), keeping what
  // exists only in memory: when each agent was last heard, refused paths, local addresses.
  void Reload();
  // The same from a copy of an earlier ledger's registrations (the database was reopened).
  void KeepVolatile(const std::map<int64_t, Registration>& before, bool keepCalls = false);
  // True for a registration this instance serves.
  bool Mine(const Registration& r) const { return !m_shared || r.instance == m_settings.instance; }

  // The application list, a page at a time; cursor 0 starts, next 0 ends.
  std::vector<const App*> ListPage(uint32_t cursor, uint32_t& next) const;

  // Administration.
  bool AddApp(const std::string& name, int seats, bool reportOnly, int64_t now, std::vector<Notification>& out,
              std::string& error);
  bool RemoveApp(const std::string& name, int64_t now, std::vector<Notification>& out, std::string& error);
  bool SetSeats(const std::string& name, int seats, int64_t now, std::vector<Notification>& out, std::string& error);
  bool SetReportOnly(const std::string& name, bool reportOnly, std::vector<Notification>& out, std::string& error);
  int64_t AddRule(const std::string& app, const std::string& pattern, bool allow);
  bool RemoveRule(int64_t id);
  // Text notifications to a user's agents, or to every agent when user is empty.
  size_t SendText(const std::string& user, const std::string& text, std::vector<Notification>& out);

  const std::map<int64_t, App>& Apps() const { return m_apps; }
  const std::vector<Rule>& Rules() const { return m_rules; }
  const std::map<int64_t, Registration>& Registrations() const { return m_registrations; }
  const std::map<int64_t, Seat>& Seats() const { return m_seats; }
  const std::vector<Waiter>& Waiters() const { return m_waiters; }
  const std::vector<Hold>& Holds() const { return m_holds; }
  uint32_t LastSerial() const { return m_serial; }

  // A notification to one of this instance's registrations, with the next serial.
  Notification MakeNotification(uint32_t type, const Registration& to, const std::string& payload, uint8_t flags = 0);

  // What other instances changed, as the site's catch-up applies it (meterd/site/).
  // Reads what is held again; `fromLog` may apply the changes instead, and says whether it could.
  void ReloadHoldings(const std::function<bool()>& fromLog);
  // Reads everything again, keeping what memory alone knows (the last calls among it).
  void ReloadEverything();
  // Set when a read failed half-way: the next transaction reads everything again.
  bool NeedsReload() const { return m_needsReload; }
  void SetCounters(std::optional<uint32_t> serial, std::optional<uint32_t> nextRegistration);
  void SeatAdded(Seat seat);
  void ForgetSeat(int64_t seatId);  // from memory only
  void WaiterAdded(Waiter waiter);
  void WaiterRemoved(int64_t id);
  void HoldAdded(const Hold& hold);
  void HoldRemoved(const Hold& hold);
  void ReplaceApps(std::vector<App> apps);
  void ReplaceRules(std::vector<Rule> rules) { m_rules = std::move(rules); }
  // The newest seat and waiter memory holds (0: none).
  int64_t NewestSeat() const { return m_seats.empty() ? 0 : m_seats.rbegin()->first; }
  int64_t NewestWaiter() const { return m_waiters.empty() ? 0 : m_waiters.back().id; }

 private:
  void Load();
  void LoadHoldings();
  void Clear();
  App* FindApp(const std::string& name);
  App* MatchApp(const std::string& path);
  bool Allowed(const std::string& app, const std::string& user) const;
  void FreeSeat(int64_t seatId, int64_t now);
  void HandOver(App& app, int64_t now, std::vector<Notification>& out);
  void DropRegistrations(const std::vector<int64_t>& ids, int64_t now, std::vector<Notification>& out);
  void ClaimNumbers(const NumberPair& pair, int64_t registration);
  void ReleaseNumbers(const NumberPair& pair);
  void CountRpc(const Address& rpc, int delta);
  void Event(int64_t now, const char* kind, const std::string& app, const std::string& user,
             const std::string& detail = "");
  // A notification to one registration: sent by this instance, or left for the one serving it.
  void Tell(uint32_t type, const Registration& to, const std::string& payload, std::vector<Notification>& out);
  std::string Key(const char* name) const { return m_shared ? std::string(name) + ":" + m_settings.instance : name; }
  void NotifyAll(uint32_t type, const std::string& name, uint8_t flags, std::vector<Notification>& out);
  uint16_t NextAgentNumber();
  void LogRefusal(int64_t now);
  // Takes r's last metering call (every metering call ends its window); returns it when this
  // call repeats it.
  std::optional<LastCall> TakeRepeat(Registration& r, LastCall::Kind kind, const std::string& key, int64_t now);
  void Remember(Registration& r, LastCall call);
  // The metering calls themselves; their public faces keep the last call in a shared store.
  RequestResult RequestSeat(Registration& r, const std::string& path, int64_t now);
  void ReturnSeat(Registration& r, const std::string& name, int64_t now, std::vector<Notification>& out);
  uint16_t JoinList(Registration& r, uint16_t appNumber, int64_t now, std::vector<Notification>& out);
  // Writes r's last call (or its absence, when it `had` one) to a shared store, in the row
  // made with the registration.
  void StoreLastCall(const Registration& r, bool had);
  void MakeLastCallRow(int64_t registration);
  // The last call another instance stored for a registration that moved here from the socket it
  // came from there: its repeat may follow.
  std::optional<LastCall> StoredLastCall(int64_t registration);

  Store& m_store;
  Settings m_settings;
  bool m_shared;
  bool m_needsReload = false;
  std::map<int64_t, App> m_apps;
  std::map<std::string, int64_t> m_appByName;
  std::vector<Rule> m_rules;
  std::map<int64_t, Registration> m_registrations;
  std::map<std::string, int64_t> m_byIdentity;
  std::map<std::pair<uint32_t, uint16_t>, int64_t> m_byNumbers;  // current and previous numbers
  std::vector<int64_t> m_byAgent;      // by agent number: its registration, 0 when free
  std::deque<uint16_t> m_freeAgents;   // oldest released first, so a number rests before reuse
  std::map<Address, int> m_rpcCount;   // sockets with a live registration
  int64_t m_lastRefusalLog = 0;
  int64_t m_touchWrites = 0;
  size_t m_refusalsUnlogged = 0;
  std::map<int64_t, Seat> m_seats;
  std::multimap<std::pair<int64_t, int64_t>, int64_t> m_seatsOf;  // (registration, app) -> seat
  std::vector<Waiter> m_waiters;  // oldest first
  std::vector<Hold> m_holds;
  uint32_t m_serial = 0;
  uint32_t m_nextRegistration = 1;

  std::unique_ptr<Site> m_site;  // last: it unhooks itself from the store first
};

}  // namespace meterd
