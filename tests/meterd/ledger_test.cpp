// The meter service's ledger: seats, waiting lists and holds, expiry, supersession, rules,
// serials, the application list, repeats after a lost reply, and everything surviving a reload
// from the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "meterd/admin/reader.h"
#include "meterd/ledger/ledger.h"
#include "tests/meterd/notification_fields.h"
#include "tests/support/memory_store.h"
#include "tests/support/postgres_cluster.h"

namespace fs = std::filesystem;

namespace {

using meterd::Address;
using meterd::Ledger;
using meterd::Notification;
using meterd::Registration;

Address Host(uint8_t last, uint16_t port) { return Address{127, 0, 0, last, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}; }

using testsupport::SerialOf;
using testsupport::TypeOf;
std::string PayloadOf(const Notification& n) {
  size_t at = TypeOf(n) == 1 ? 72 : 76;
  return std::string(reinterpret_cast<const char*>(n.bytes.data() + at));
}

// Every case of storage runs on both stores: the embedded one, and PostgreSQL (one private
// cluster for the suite, a database of its own for each case). Cases of policy alone
// (LedgerPolicyTest) run on a store in memory.
class LedgerTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override {
    char pattern[] = "/tmp/ledgerXXXXXX";
    folder = ::mkdtemp(pattern);
    if (GetParam() == "postgresql") {
      if (!cluster) cluster = new testsupport::PostgresCluster();
      ASSERT_TRUE(cluster->Ok()) << cluster->Error();
      std::string name = "ledger" + std::to_string(++databases);
      ASSERT_TRUE(cluster->CreateDatabase(name)) << cluster->Error();
      spec = cluster->Uri(name);
    } else if (GetParam() == "memory") {
      spec = "memory";
      memory = testsupport::MemoryDatabase();  // a fresh database, as a new folder is
    } else {
      spec = "sqlite:" + folder + "/meterd.db";
    }
    Open();
  }
  void TearDown() override {
    ledger.reset();
    store.reset();
    fs::remove_all(folder);
  }
  void Open() {
    ledger.reset();
    store.reset();  // the file has one owner at a time
    if (spec == "memory")
      store = std::make_unique<testsupport::MemoryStore>(memory);
    else
      store = meterd::OpenStore(spec, "here");
    ledger = std::make_unique<Ledger>(*store, settings);
  }
  Registration& Agent(const std::string& user, uint8_t host = 1) {
    Registration& r = *ledger->Register(user + "#identity", user, Host(host, 4000), now);
    ledger->SetNotifyAddress(r, Host(host, 5000));
    return r;
  }
  uint16_t Request(Registration& r, const std::string& path) { return ledger->Request(r, path, now).verdict; }

  static inline testsupport::PostgresCluster* cluster = nullptr;
  static inline int databases = 0;
  std::string folder, spec;
  testsupport::MemoryDatabase memory;
  meterd::Settings settings = [] {
    meterd::Settings s;
    s.instance = "here";
    return s;
  }();
  std::unique_ptr<meterd::Store> store;
  std::unique_ptr<Ledger> ledger;
  std::vector<Notification> out;
  int64_t now = 1000;
  std::string error;
};

class LedgerPolicyTest : public LedgerTest {};

TEST_P(LedgerPolicyTest, SeatsAreCountedAndAFreedSeatGoesToTheFirstWaiter) {
  ASSERT_TRUE(ledger->AddApp("xclock.exe", 2, false, now, out, error));
  Registration& a = Agent("a@G@O", 1);
  Registration& b = Agent("b@G@O", 2);
  Registration& c = Agent("c@G@O", 3);
  out.clear();
  EXPECT_EQ(0, Request(a, "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_EQ(0, Request(b, "Z:\\USR\\BIN\\XCLOCK"));
  auto refused = ledger->Request(c, "Z:\\USR\\BIN\\XCLOCK", now);
  EXPECT_EQ(meterd::kAllCopiesInUse, refused.verdict);
  EXPECT_EQ(0, ledger->Join(c, refused.appNumber, now, out));
  EXPECT_EQ(meterd::kAlreadyWaiting, ledger->Join(c, refused.appNumber, now, out));

  ledger->Return(a, "XCLOCK", ++now, out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(7u, TypeOf(out[0]));
  EXPECT_EQ("XCLOCK", PayloadOf(out[0]));
  EXPECT_EQ(Host(3, 5000), out[0].to);
  uint32_t hold = 0;  // the offer says how long the seat waits, so the agent can take it back
  std::memcpy(&hold, out[0].bytes.data() + 72, 4);
  EXPECT_EQ(settings.holdSeconds, hold);
  // The seat is held for the waiter: somebody else is refused, the waiter is granted.
  EXPECT_EQ(meterd::kAllCopiesInUse, Request(a, "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_EQ(0, Request(c, "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_TRUE(ledger->Holds().empty());
}

TEST_P(LedgerPolicyTest, AnUnclaimedHoldPassesToTheNextWaiter) {
  settings.holdSeconds = 60;
  Open();
  ledger->AddApp("EDIT", 1, false, now, out, error);
  Registration& a = Agent("a@G@O", 1);
  Registration& b = Agent("b@G@O", 2);
  Registration& c = Agent("c@G@O", 3);
  EXPECT_EQ(0, Request(a, "C:\\APPS\\EDIT.EXE"));
  auto number = ledger->Request(b, "C:\\APPS\\EDIT.EXE", now).appNumber;
  ledger->Request(c, "C:\\APPS\\EDIT.EXE", now);
  ledger->Join(b, number, now, out);
  ledger->Join(c, number, now + 1, out);
  out.clear();
  ledger->Return(a, "EDIT", now, out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(Host(2, 5000), out[0].to);
  out.clear();
  ledger->Expire(now + 59, out);
  EXPECT_TRUE(out.empty());
  ledger->Expire(now + 60, out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(Host(3, 5000), out[0].to);
}

TEST_P(LedgerPolicyTest, SilentRegistrationsExpireAndTheirSeatsAreFreed) {
  ledger->AddApp("EDIT", 1, false, now, out, error);
  Registration& a = Agent("a@G@O", 1);
  Registration& b = Agent("b@G@O", 2);
  EXPECT_EQ(0, Request(a, "EDIT"));
  auto number = ledger->Request(b, "EDIT", now).appNumber;
  ledger->Join(b, number, now, out);
  EXPECT_EQ(465, ledger->ExpiryLimit());  // 3 x 150 + 15
  ledger->Touch(b, now + 400);
  out.clear();
  ledger->Expire(now + 465, out);
  EXPECT_EQ(2u, ledger->Registrations().size());
  ledger->Expire(now + 466, out);
  EXPECT_EQ(1u, ledger->Registrations().size());
  ASSERT_EQ(1u, out.size());  // the waiter is told at once
  EXPECT_EQ(Host(2, 5000), out[0].to);
  EXPECT_EQ(nullptr, ledger->FindByAgent(1));

  settings.keepAliveInterval = 1;  // agents still only keep alive every 15 s
  Open();
  EXPECT_EQ(60, ledger->ExpiryLimit());
}

// What survives a restart is the stored last-seen time: the lag decides how stale it may be.
TEST_P(LedgerTest, KeepAlivesWriteTheLastSeenTimeOnceItLagsEnough) {
  struct Case {
    int64_t lag;
    int64_t touchedAfter;
    int64_t stored;  // last_seen in the database afterwards, relative to now
  };
  for (Case c : {Case{15, 14, 0}, Case{15, 15, 15}, Case{0, 1, 1}, Case{0, 0, 0}}) {
    settings.lastSeenLag = c.lag;
    Open();
    Registration& r = Agent("lag" + std::to_string(c.lag) + "-" + std::to_string(c.touchedAfter) + "@G@O");
    ledger->Touch(r, now + c.touchedAfter);
    meterd::Statement s(*store, "SELECT last_seen FROM registrations WHERE id = ?");
    s.Bind(1, r.id);
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(now + c.stored, s.Int(0)) << "lag " << c.lag << ", touched after " << c.touchedAfter;
  }
}

TEST_P(LedgerTest, TheSameAgentRegisteringAgainKeepsItsSeatsAndOnlyItsLatestOldNumbers) {
  ledger->AddApp("EDIT", 1, false, now, out, error);
  Registration& first = Agent("a@G@O");
  meterd::NumberPair one{first.number, first.agent};
  EXPECT_EQ(0, Request(first, "EDIT"));
  Registration& again = *ledger->Register("a@G@O#identity", "a@G@O", Host(1, 4000), now);
  meterd::NumberPair two{again.number, again.agent};
  EXPECT_NE(one.number, two.number);
  EXPECT_NE(one.agent, two.agent);
  EXPECT_EQ(&again, ledger->Find(one.number, one.agent));
  EXPECT_EQ(&again, ledger->FindByAgent(one.agent));
  EXPECT_EQ(1u, ledger->Registrations().size());
  EXPECT_EQ(1u, ledger->Seats().size());

  // A third registration: the first pair is released, the second still counts.
  Registration& third = *ledger->Register("a@G@O#identity", "a@G@O", Host(1, 4000), now);
  EXPECT_EQ(nullptr, ledger->Find(one.number, one.agent));
  EXPECT_EQ(nullptr, ledger->FindByAgent(one.agent));
  EXPECT_EQ(&third, ledger->Find(two.number, two.agent));
  Open();  // and so after a restart
  EXPECT_EQ(nullptr, ledger->FindByAgent(one.agent));
  ASSERT_NE(nullptr, ledger->Find(two.number, two.agent));

  // From another socket the replaced numbers are released at once.
  Registration* moved = ledger->Register("a@G@O#identity", "a@G@O", Host(1, 4001), now);
  ASSERT_NE(nullptr, moved);
  EXPECT_EQ(nullptr, ledger->Find(two.number, two.agent));
  EXPECT_EQ(Host(1, 4001), moved->rpc);
  ledger->Return(*moved, "EDIT", now, out);
  EXPECT_TRUE(ledger->Seats().empty());
}

TEST_P(LedgerPolicyTest, AgentNumbersAreNeverZeroOrTwiceLiveAndRunOutWithARefusal) {
  settings.agentNumbers = 300;  // the whole 16-bit range is walked by bench_meterd_scale
  Open();
  store->Begin();
  // One identity again and again from one socket holds at most two numbers.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(nullptr, ledger->Register("same#id", "same@G@O", Host(9, 1), now));
  std::set<uint16_t> live;
  for (int i = 1; i < settings.agentNumbers; ++i) {
    std::string user = "u" + std::to_string(i) + "@G@O";
    Registration* r = ledger->Register(user + "#id", user, Host(1, static_cast<uint16_t>(i)), now);
    if (!r) {
      EXPECT_EQ(settings.agentNumbers - 1, i);  // the repeated identity holds two numbers
      break;
    }
    EXPECT_NE(0, r->agent);
    EXPECT_NE(0xFFFF, r->agent);
    EXPECT_TRUE(live.insert(r->agent).second) << r->agent;
  }
  EXPECT_EQ(0u, ledger->FreeAgentNumbers());
  EXPECT_EQ(nullptr, ledger->Register("late#id", "late@G@O", Host(2, 1), now));
  store->Commit();

  // Expiry gives the numbers back.
  store->Begin();
  ledger->Touch(*ledger->Register("same#id", "same@G@O", Host(9, 1), now + 1000), now + 1000);
  ASSERT_EQ(nullptr, ledger->Register("late#id", "late@G@O", Host(2, 1), now + 1000));
  while (ledger->Expire(now + 1000, out)) {
  }
  EXPECT_EQ(1u, ledger->Registrations().size());
  Registration* late = ledger->Register("late#id", "late@G@O", Host(2, 1), now + 1000);
  ASSERT_NE(nullptr, late);
  EXPECT_NE(0, late->agent);
  store->Commit();
}

TEST_P(LedgerTest, ARestartGivesEveryRegistrationAWholeExpiryPeriod) {
  ledger->AddApp("EDIT", 1, false, now, out, error);
  Registration& a = Agent("a@G@O");
  EXPECT_EQ(0, Request(a, "EDIT"));
  int64_t restart = now + 10 * ledger->ExpiryLimit();  // down for much longer than the limit
  Open();
  ledger->RestartClocks(restart);
  ledger->Expire(restart + ledger->ExpiryLimit(), out);
  EXPECT_EQ(1u, ledger->Registrations().size());
  EXPECT_EQ(1u, ledger->Seats().size());
  ledger->Expire(restart + ledger->ExpiryLimit() + 1, out);
  EXPECT_TRUE(ledger->Registrations().empty());
}

TEST_P(LedgerTest, ALargeExpiryGoesInSlicesAndFreesOnlyTheSilentOnesEntries) {
  ledger->AddApp("EDIT", 2000, false, now, out, error);
  ledger->AddApp("XTERM", 1, false, now, out, error);
  store->Begin();
  for (int i = 0; i < 1200; ++i) EXPECT_EQ(0, Request(Agent("u" + std::to_string(i) + "@G@O"), "EDIT"));
  store->Commit();
  Registration& holder = Agent("holder@G@O", 2);
  Registration& waiter = Agent("waiter@G@O", 3);
  ASSERT_EQ(0, Request(holder, "XTERM"));
  auto refused = ledger->Request(waiter, "XTERM", now);
  ASSERT_EQ(0, ledger->Join(waiter, refused.appNumber, now, out));
  int64_t later = now + ledger->ExpiryLimit() + 1;
  ledger->Touch(waiter, later);
  out.clear();
  std::vector<size_t> left;
  for (bool more = true; more;) {
    more = ledger->Expire(later, out, 500);
    left.push_back(ledger->Registrations().size());
  }
  EXPECT_EQ((std::vector<size_t>{1202 - 500, 1202 - 1000, 1}), left);
  EXPECT_TRUE(ledger->Seats().empty());
  ASSERT_EQ(1u, out.size());  // the waiter hears of the seat its holder's expiry freed
  EXPECT_EQ(Host(3, 5000), out[0].to);
  EXPECT_EQ(1u, ledger->Holds().size());
  Open();
  EXPECT_EQ(1u, ledger->Registrations().size());
  EXPECT_TRUE(ledger->Seats().empty());
  EXPECT_EQ(1u, ledger->Holds().size());
}

TEST_P(LedgerPolicyTest, JoiningWhenASeatIsFreeHandsItOverAtOnce) {
  ledger->AddApp("EDIT", 1, false, now, out, error);
  Registration& a = Agent("a@G@O", 1);
  Registration& b = Agent("b@G@O", 2);
  EXPECT_EQ(0, Request(a, "C:\\APPS\\EDIT.EXE"));
  auto refused = ledger->Request(b, "C:\\APPS\\EDIT.EXE", now);
  ASSERT_EQ(meterd::kAllCopiesInUse, refused.verdict);
  ledger->Return(a, "EDIT", now, out);  // while b's user reads the question
  out.clear();
  EXPECT_EQ(0, ledger->Join(b, refused.appNumber, now, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(7u, TypeOf(out[0]));
  EXPECT_EQ(Host(2, 5000), out[0].to);
  EXPECT_EQ(meterd::kAllCopiesInUse, Request(a, "EDIT"));  // held for b
  EXPECT_EQ(0, Request(b, "EDIT"));

  // Nothing to wait for: a number that is no program, or one not metered.
  ledger->AddApp("XTERM", 1, true, now, out, error);
  uint16_t xterm = static_cast<uint16_t>(ledger->Apps().rbegin()->first);
  for (uint16_t number : {uint16_t{999}, uint16_t{0xFFFF}, xterm})
    EXPECT_EQ(meterd::kUnknownProgram, ledger->Join(b, number, now, out)) << number;
}

// A user the rules refuse would never take a seat held for them: no list for them, and a seat
// freed later goes to nobody but those allowed.
TEST_P(LedgerPolicyTest, AUserTheRulesRefuseCannotWait) {
  ledger->AddApp("EDIT", 1, false, now, out, error);
  ledger->AddRule("EDIT", "guest@*@*", false);
  Registration& a = Agent("a@G@O", 1);
  Registration& guest = Agent("guest@G@O", 2);
  EXPECT_EQ(0, Request(a, "C:\\APPS\\EDIT.EXE"));
  auto refused = ledger->Request(guest, "C:\\APPS\\EDIT.EXE", now);
  ASSERT_EQ(meterd::kDeniedByRule, refused.verdict);
  EXPECT_EQ(meterd::kWaitRefusedByRule, ledger->Join(guest, refused.appNumber, now, out));
  EXPECT_TRUE(ledger->Waiters().empty());
  out.clear();
  ledger->Return(a, "EDIT", now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ledger->Holds().empty());

  // A rule made after a user joined: the freed seat passes them by for the next who may take it.
  Registration& b = Agent("b@G@O", 3);
  Registration& c = Agent("c@G@O", 4);
  EXPECT_EQ(0, Request(a, "EDIT"));
  for (Registration* waiter : {&b, &c}) {
    auto full = ledger->Request(*waiter, "EDIT", now);
    ASSERT_EQ(meterd::kAllCopiesInUse, full.verdict);
    ASSERT_EQ(0, ledger->Join(*waiter, full.appNumber, now, out));
  }
  ledger->AddRule("EDIT", "b@G@O", false);
  out.clear();
  ledger->Return(a, "EDIT", now, out);
  ASSERT_EQ(1u, ledger->Holds().size());
  EXPECT_EQ(c.id, ledger->Holds()[0].registration);
  EXPECT_TRUE(ledger->Waiters().empty());
}

// An agent that misses a reply registers again and repeats the call. Only that signature (the
// same socket, nothing metered between, soon after) makes a call the repeat of the last one.
TEST_P(LedgerPolicyTest, ARepeatAfterARegistrationIsTheSameRequestAndAnythingElseIsANewOne) {
  enum class Between { kNothing, kRegistration, kRegistrationFromAnotherSocket, kOtherCallThenRegistration };
  struct Case {
    const char* what;
    int seats;
    Between between;
    int64_t later;
    const char* repeatPath;
    uint16_t verdict;
    size_t seatsInUse;
  };
  const std::string path = "C:\\APPS\\EDIT.EXE";
  const Case cases[] = {
      {"repeat after a registration", 1, Between::kRegistration, 1, "C:\\APPS\\EDIT.EXE", 0, 1},
      {"repeat at the window's end", 2, Between::kRegistration, meterd::kRepeatWindow, "C:\\APPS\\EDIT.EXE", 0, 1},
      {"second window, last seat taken", 1, Between::kNothing, 0, "C:\\APPS\\EDIT.EXE", meterd::kAllCopiesInUse, 1},
      {"second window, a seat free", 2, Between::kNothing, 0, "C:\\APPS\\EDIT.EXE", 0, 2},
      {"registration from another socket", 2, Between::kRegistrationFromAnotherSocket, 0, "C:\\APPS\\EDIT.EXE", 0, 2},
      {"another metering call between", 2, Between::kOtherCallThenRegistration, 0, "C:\\APPS\\EDIT.EXE", 0, 2},
      {"too late", 2, Between::kRegistration, meterd::kRepeatWindow + 1, "C:\\APPS\\EDIT.EXE", 0, 2},
      {"another path to the program", 2, Between::kRegistration, 0, "EDIT", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ledger->AddApp("EDIT", c.seats, false, now, out, error);
    Registration& a = Agent("a@G@O");
    auto first = ledger->Request(a, path, now);
    ASSERT_EQ(0, first.verdict);
    if (c.between == Between::kOtherCallThenRegistration) ledger->Return(a, "XTERM", now, out);
    if (c.between != Between::kNothing) {
      uint16_t port = c.between == Between::kRegistrationFromAnotherSocket ? 4001 : 4000;
      ASSERT_EQ(&a, ledger->Register("a@G@O#identity", "a@G@O", Host(1, port), now));
    }
    now += c.later;
    auto repeat = ledger->Request(a, c.repeatPath, now);
    EXPECT_EQ(c.verdict, repeat.verdict);
    EXPECT_EQ(first.appNumber, repeat.appNumber);
    EXPECT_EQ(c.seatsInUse, ledger->Seats().size());
    EXPECT_EQ(static_cast<int>(c.seatsInUse), ledger->Apps().begin()->second.inUse);
    for (auto& [id, seat] : ledger->Seats()) EXPECT_EQ(a.id, seat.registration);
  }
}

TEST_P(LedgerPolicyTest, ARepeatedReturnFreesNothingTwiceAndARepeatedJoinIsAnsweredAsTheFirst) {
  ledger->AddApp("EDIT", 2, false, now, out, error);
  Registration& a = Agent("a@G@O", 1);
  EXPECT_EQ(0, Request(a, "EDIT"));
  EXPECT_EQ(0, Request(a, "EDIT"));  // two windows
  ledger->Return(a, "EDIT", now, out);
  ledger->Register("a@G@O#identity", "a@G@O", Host(1, 4000), now);
  ledger->Return(a, "EDIT", now, out);
  EXPECT_EQ(1u, ledger->Seats().size());  // the other window keeps its seat
  ledger->Return(a, "EDIT", now, out);     // no registration between: a window of its own
  EXPECT_TRUE(ledger->Seats().empty());

  // A seat freed between the join and its repeat is already held for the joiner: the repeat
  // puts it on the list no second time.
  ledger->SetSeats("EDIT", 1, now, out, error);
  Registration& b = Agent("b@G@O", 2);
  EXPECT_EQ(0, Request(b, "EDIT"));
  auto refused = ledger->Request(a, "EDIT", now);
  ASSERT_EQ(meterd::kAllCopiesInUse, refused.verdict);
  EXPECT_EQ(0, ledger->Join(a, refused.appNumber, now, out));
  ledger->Return(b, "EDIT", now, out);
  ASSERT_EQ(1u, ledger->Holds().size());
  ledger->Register("a@G@O#identity", "a@G@O", Host(1, 4000), now);
  EXPECT_EQ(0, ledger->Join(a, refused.appNumber, now, out));
  EXPECT_TRUE(ledger->Waiters().empty());
  // Without a registration between, the list answers as it stands.
  EXPECT_EQ(0, ledger->Join(b, refused.appNumber, now, out));
  EXPECT_EQ(meterd::kAlreadyWaiting, ledger->Join(b, refused.appNumber, now, out));
}

TEST_P(LedgerPolicyTest, ProgramNumbersFitSixteenBitsAndAreReused) {
  store->Begin();
  for (int i = 1; i <= meterd::kMaxPrograms; ++i) ASSERT_TRUE(ledger->AddApp("P" + std::to_string(i), 1, false, now, out, error)) << error;
  EXPECT_FALSE(ledger->AddApp("ONEMORE", 1, false, now, out, error));
  EXPECT_NE(std::string::npos, error.find("too many programs"));
  ASSERT_TRUE(ledger->RemoveApp("P7", now, out, error));
  ASSERT_TRUE(ledger->AddApp("ONEMORE", 1, false, now, out, error));
  store->Commit();
  Registration& a = Agent("a@G@O");
  EXPECT_EQ(7, ledger->Request(a, "ONEMORE", now).appNumber);
  EXPECT_EQ(meterd::kMaxPrograms, ledger->Request(a, "P65534", now).appNumber);
}

TEST_P(LedgerPolicyTest, RulesAllowOrDenyByUserPattern) {
  ledger->AddApp("EDIT", 5, false, now, out, error);
  ledger->AddRule("edit.exe", "boss@Sales@Acme", true);
  ledger->AddRule("EDIT", "*@Sales@Acme", false);
  ledger->AddRule("", "guest@*@*", false);
  struct Case {
    const char* user;
    uint16_t verdict;
  };
  for (Case c : {Case{"boss@Sales@Acme", 0}, Case{"ann@sales@ACME", meterd::kDeniedByRule},
                 Case{"guest@Ops@Acme", meterd::kDeniedByRule}, Case{"ann@Ops@Acme", 0}}) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(c.verdict, Request(Agent(c.user), "EDIT"));
  }
}

TEST_P(LedgerPolicyTest, ProgramsNotMeteredAreLetThrough) {
  ledger->AddApp("XTERM", 0, true, now, out, error);
  Registration& a = Agent("a@G@O");
  EXPECT_EQ(0, Request(a, "Z:\\USR\\BIN\\XTERM"));
  EXPECT_EQ(0, Request(a, "Z:\\USR\\BIN\\UNKNOWN"));
  EXPECT_TRUE(ledger->Seats().empty());
}

TEST_P(LedgerTest, MeteredNameChangesAreAnnouncedWithRisingSerials) {
  Agent("a@G@O", 1);
  Agent("b@G@O", 2);
  out.clear();
  ASSERT_TRUE(ledger->AddApp("c:\\apps\\edit.exe", 1, false, now, out, error));
  ASSERT_TRUE(ledger->AddApp("XTERM", 1, true, now, out, error));  // report-only: not announced
  ASSERT_TRUE(ledger->RemoveApp("C:\\APPS\\EDIT", now, out, error));
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ("C:\\APPS\\EDIT", PayloadOf(out[0]));
  EXPECT_EQ(0x80, out[0].bytes[336]);
  EXPECT_EQ(0x00, out[3].bytes[336]);
  EXPECT_EQ("Meter Service@Servers@Acme", std::string(reinterpret_cast<const char*>(&out[0].bytes[4])));
  for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(SerialOf(out[i]), SerialOf(out[i - 1]));
  uint32_t last = SerialOf(out.back());
  EXPECT_NE(0u, SerialOf(out[0]));

  Open();  // a restart continues the serials
  out.clear();
  EXPECT_EQ(1u, ledger->SendText("A@g@o", "hello", out));
  EXPECT_EQ(last + 1, SerialOf(out[0]));
  EXPECT_FALSE(ledger->AddApp("", 1, false, now, out, error));
  EXPECT_FALSE(ledger->RemoveApp("NOPE", now, out, error));
}

TEST_P(LedgerPolicyTest, TheListComesInPagesOfTen) {
  for (int i = 0; i < 25; ++i) ledger->AddApp("APP" + std::to_string(100 + i), 1, i == 3, now, out, error);
  uint32_t next = 0;
  std::vector<size_t> sizes;
  uint32_t cursor = 0;
  do {
    sizes.push_back(ledger->ListPage(cursor, next).size());
    cursor = next;
  } while (cursor != 0);
  EXPECT_EQ((std::vector<size_t>{10, 10, 5}), sizes);
  EXPECT_TRUE(ledger->ListPage(3, next)[0]->reportOnly);
}

TEST_P(LedgerTest, EverythingSurvivesAReload) {
  ledger->AddApp("EDIT", 1, false, now, out, error);
  ledger->AddRule("", "guest@*@*", false);
  Registration& a = Agent("a@G@O", 1);
  Registration& b = Agent("b@G@O", 2);
  Request(a, "C:\\EDIT.EXE");
  auto number = ledger->Request(b, "C:\\EDIT.EXE", now).appNumber;
  ledger->Join(b, number, now, out);
  uint32_t aNumber = a.number;
  uint16_t aAgent = a.agent;

  Open();
  EXPECT_EQ(2u, ledger->Registrations().size());
  EXPECT_EQ(1u, ledger->Seats().size());
  EXPECT_EQ(1u, ledger->Waiters().size());
  EXPECT_EQ("C:\\EDIT.EXE", ledger->Waiters()[0].path);
  EXPECT_EQ(1u, ledger->Rules().size());
  EXPECT_EQ(1, ledger->Apps().begin()->second.inUse);
  Registration* reloaded = ledger->Find(aNumber, aAgent);
  ASSERT_NE(nullptr, reloaded);
  EXPECT_EQ(Host(1, 5000), *reloaded->notify);
  out.clear();
  ledger->Return(*reloaded, "EDIT", now, out);
  EXPECT_EQ(1u, out.size());
  // New numbers never repeat old ones after a restart.
  Registration& c = Agent("c@G@O", 3);
  EXPECT_GT(c.number, aNumber);
}

// A batch of calls commits once; a call that fails is undone alone, and its neighbours stand.
TEST_P(LedgerTest, OneCallOfABatchIsUndoneAloneAndTheOthersStand) {
  store->Begin();
  for (const char* name : {"KEPT", "UNDONE", "", "ALSO"}) {
    store->Savepoint();
    if (*name) {  // "": a call that wrote nothing
      ASSERT_TRUE(ledger->AddApp(name, 1, false, now, out, error)) << error;
    }
    if (std::string(name) == "UNDONE") {
      store->RollbackToSavepoint();
      ledger->Reload();
    } else {
      store->ReleaseSavepoint();
    }
  }
  store->Commit();
  Open();
  std::set<std::string> names;
  for (auto& [id, app] : ledger->Apps()) names.insert(app.name);
  EXPECT_EQ((std::set<std::string>{"ALSO", "KEPT"}), names);
}

// On the shared store a call's writes wait to go with the batch's commit: one that fails there
// takes the whole batch down, and nothing of it stays.
TEST_P(LedgerTest, AWriteThatFailsAtTheCommitUndoesTheWholeBatch) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "the embedded store fails such a write at once";
  ASSERT_TRUE(ledger->AddApp("EARLIER", 1, false, now, out, error)) << error;
  store->Begin();
  store->Savepoint();
  ASSERT_TRUE(ledger->AddApp("LOST", 1, false, now, out, error)) << error;
  store->ReleaseSavepoint();
  store->Savepoint();
  // The same program number twice: refused by the database, not before.
  int64_t taken = ledger->Apps().begin()->first;
  store->Write(meterd::change::AppAdded{taken, "CLASH", 1, 0});
  store->ReleaseSavepoint();
  EXPECT_THROW(store->Commit(), std::exception);
  EXPECT_FALSE(store->InTransaction());
  Open();
  std::set<std::string> names;
  for (auto& [id, app] : ledger->Apps()) names.insert(app.name);
  EXPECT_EQ((std::set<std::string>{"EARLIER"}), names);
  // The connection serves the next batch.
  store->Begin();
  ASSERT_TRUE(ledger->AddApp("NEXT", 1, false, now, out, error)) << error;
  store->Commit();
  EXPECT_EQ(2u, ledger->Apps().size());
}

// Two instances on one database take turns granting seats: every seat and usage row gets an id
// of its own, rising in the order the batches committed, and an insert that leaves the id to
// the database later still finds a free one.
TEST_P(LedgerTest, IdsStayUniqueAndInCommitOrderAcrossInstances) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "one instance only on the embedded store";
  ASSERT_TRUE(ledger->AddApp("EDIT", 100, false, now, out, error)) << error;
  auto otherStore = meterd::OpenStore(spec, "there");
  meterd::Settings otherSettings = settings;
  otherSettings.instance = "there";
  Ledger other(*otherStore, otherSettings);
  std::vector<int64_t> granted;
  for (int round = 0; round < 3; ++round)
    for (int side = 0; side < 2; ++side) {
      meterd::Store& s = side == 0 ? *store : *otherStore;
      Ledger& l = side == 0 ? *ledger : other;
      s.Begin();
      for (int i = 0; i < 2; ++i) {
        Registration& r = *l.Register("u" + std::to_string(round * 10 + side * 2 + i) + "#id", "u", Host(1, 4000), now);
        ASSERT_EQ(meterd::kOk, l.Request(r, "EDIT", now).verdict);
        granted.push_back(r.lastCall->seat);
      }
      s.Commit();
    }
  EXPECT_TRUE(std::is_sorted(granted.begin(), granted.end()));
  EXPECT_EQ(granted.size(), std::set<int64_t>(granted.begin(), granted.end()).size());
  std::vector<int64_t> stored;
  for (meterd::Statement s(*store, "SELECT id FROM seats ORDER BY id"); s.Step();) stored.push_back(s.Int(0));
  EXPECT_EQ(granted, stored);
  for (const char* table : {"seats", "usage", "events"}) {
    std::string sql = std::string("SELECT (nextval('") + table + "_id_seq') > (SELECT max(id) FROM " + table + "))::int";
    meterd::Statement s(*store, sql.c_str());
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(1, s.Int(0)) << table;
  }
}

// What a batch leaves in the database is what its calls leave one transaction each, whatever
// the store does to send a batch's rows together: the same seat granted, returned and granted
// again, the same agent's last-seen time written twice, holds and waiters taken and given.
TEST_P(LedgerTest, ABatchLeavesWhatItsCallsLeaveOneByOne) {
  settings.lastSeenLag = 0;  // every call writes its agent's last-seen time
  Open();
  std::string otherSpec = spec + "-batch";
  if (GetParam() == "postgresql") {
    ASSERT_TRUE(cluster->CreateDatabase("batch" + std::to_string(databases))) << cluster->Error();
    otherSpec = cluster->Uri("batch" + std::to_string(databases));
  } else {
    otherSpec = "sqlite:" + folder + "/batch.db";
  }
  auto batchStore = meterd::OpenStore(otherSpec, "here");
  Ledger batch(*batchStore, settings);
  // Each step runs on both ledgers: on ours in a transaction of its own, on the other inside one.
  auto both = [&](auto&& step) {
    store->Begin();
    step(*ledger);
    store->Commit();
    step(batch);
  };
  auto agent = [&](Ledger& l, const char* user) -> Registration& {
    return const_cast<Registration&>(*l.FindByIdentity(std::string(user) + "#identity"));
  };
  int64_t t = now;
  both([&](Ledger& l) { l.AddApp("EDIT", 2, false, t, out, error), l.AddApp("XCLOCK", 1, false, t, out, error); });
  batchStore->Begin();
  for (const char* user : {"a@G@O", "b@G@O", "c@G@O", "d@G@O"})
    both([&](Ledger& l) {
      Registration& r = *l.Register(std::string(user) + "#identity", user, Host(user[0] - 'a' + 1, 4000), t);
      l.SetNotifyAddress(r, Host(user[0] - 'a' + 1, 5000));
    });
  auto request = [&](const char* user, const char* path) {
    ++t;
    both([&](Ledger& l) { l.Request(agent(l, user), path, t); });
  };
  auto give = [&](const char* user, const char* name) {
    ++t;
    both([&](Ledger& l) { l.Return(agent(l, user), name, t, out); });
  };
  request("a@G@O", "C:\\EDIT.EXE");
  request("b@G@O", "C:\\EDIT.EXE");
  request("c@G@O", "C:\\EDIT.EXE");  // refused
  both([&](Ledger& l) { l.Join(agent(l, "c@G@O"), 1, t, out); });
  give("a@G@O", "EDIT");  // held for c
  request("d@G@O", "Z:\\XCLOCK");
  give("d@G@O", "XCLOCK");
  request("d@G@O", "Z:\\XCLOCK");
  request("c@G@O", "C:\\EDIT.EXE");  // takes the hold
  both([&](Ledger& l) { l.RecordRun(agent(l, "a@G@O"), 1, "Z:\\BIN\\XTERM", t); });
  both([&](Ledger& l) { l.RecordRun(agent(l, "a@G@O"), 1, "Z:\\BIN\\XTERM", t); });
  both([&](Ledger& l) { l.RecordRun(agent(l, "a@G@O"), 2, "Z:\\BIN\\XTERM", t + 1); });
  give("b@G@O", "EDIT");
  give("d@G@O", "XCLOCK");
  // Left standing: a seat, a hold and a waiter.
  request("a@G@O", "C:\\EDIT.EXE");
  request("b@G@O", "C:\\EDIT.EXE");  // refused
  both([&](Ledger& l) { l.Join(agent(l, "b@G@O"), 1, t, out); });
  give("c@G@O", "EDIT");  // held for b
  request("d@G@O", "C:\\EDIT.EXE");  // refused
  both([&](Ledger& l) { l.Join(agent(l, "d@G@O"), 1, t, out); });
  batchStore->Commit();

  struct Table {
    const char* sql;
    int columns;
  };
  for (Table table : {Table{"SELECT id, app, registration, path, since, usage FROM seats ORDER BY id", 6},
                      Table{"SELECT id, kind, app, registration, started, ended FROM usage ORDER BY id", 6},
                      Table{"SELECT id, app, registration, path FROM waiters ORDER BY id", 4},
                      Table{"SELECT app, registration, until FROM holds ORDER BY app, registration", 3},
                      Table{"SELECT id, time, kind, app, \"user\", detail FROM events ORDER BY id", 6},
                      Table{"SELECT id, last_seen FROM registrations ORDER BY id", 2}}) {
    auto rows = [&](meterd::Store& db) {
      std::vector<std::string> all;
      for (meterd::Statement q(db, table.sql); q.Step();) {
        std::string row;
        for (int c = 0; c < table.columns; ++c) row += (q.IsNull(c) ? std::string("null") : q.Text(c)) + "|";
        all.push_back(row);
      }
      return all;
    };
    auto one = rows(*store), batched = rows(*batchStore);
    EXPECT_FALSE(one.empty()) << table.sql;
    EXPECT_EQ(one, batched) << table.sql;
  }
}

// Writes inside a transaction take effect in the order they were made, however the store
// sends them: rows of one table replaced, and the same row updated twice.
TEST_P(LedgerTest, WritesTakeEffectInTheirOrder) {
  meterd::Statement(*store, "INSERT INTO apps(id, name, seats) VALUES(?, ?, ?)").Bind(1, 5).Bind(2, std::string("OLD")).Bind(3, 1).Run();
  store->Begin();
  meterd::Statement insert(*store, "INSERT INTO apps(id, name, seats) VALUES(?, ?, ?)");
  meterd::Statement remove(*store, "DELETE FROM apps WHERE id = ?");
  meterd::Statement seats(*store, "UPDATE apps SET seats = ? WHERE id = ?");
  insert.Bind(1, 4).Bind(2, std::string("FOUR")).Bind(3, 1).Run();
  remove.Bind(1, 5).Run();
  insert.Bind(1, 5).Bind(2, std::string("NEW")).Bind(3, 2).Run();
  seats.Bind(1, 7).Bind(2, 5).Run();
  seats.Bind(1, 9).Bind(2, 5).Run();
  seats.Bind(1, 3).Bind(2, 4).Run();
  store->Commit();
  std::vector<std::string> rows;
  for (meterd::Statement q(*store, "SELECT id, name, seats FROM apps ORDER BY id"); q.Step();)
    rows.push_back(q.Text(0) + " " + q.Text(1) + " " + q.Text(2));
  EXPECT_EQ((std::vector<std::string>{"4 FOUR 3", "5 NEW 9"}), rows);
}

// The suite's server does not wait for the disk at commits; the store's connection does all the
// same, so no grant is answered before it is durable.
TEST_P(LedgerTest, CommitsWaitForTheDiskWhateverTheServersDefault) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "a server setting";
  meterd::Statement setting(*store, "SELECT current_setting('synchronous_commit')");
  ASSERT_TRUE(setting.Step());
  EXPECT_EQ("on", setting.Text(0));
}

TEST_P(LedgerTest, ABackupIsACopyOnSqliteAndAPointerToPgDumpOnPostgresql) {
  ASSERT_TRUE(ledger->AddApp("xclock", 2, false, now, out, error)) << error;
  meterd::Reader reader(GetParam() == "sqlite" ? folder + "/meterd.db" : spec);
  if (GetParam() == "postgresql") {
    try {
      reader.Backup();
      FAIL() << "no copy can be made of a database server";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("pg_dump")) << e.what();
    }
    return;
  }
  std::string copy = reader.Backup();
  EXPECT_EQ(folder, fs::path(copy).parent_path());
  auto copied = meterd::OpenStore("sqlite:" + copy, "copy");
  meterd::Statement seats(*copied, "SELECT seats FROM apps");
  ASSERT_TRUE(seats.Step());
  EXPECT_EQ(2, seats.Int(0));
}

TEST_P(LedgerTest, ADatabaseOfANewerSchemaIsRefusedNamingBothVersions) {
  int64_t ours = 0;
  {
    meterd::Statement version(*store, GetParam() == "sqlite" ? "PRAGMA user_version" : "SELECT version FROM meterd_schema");
    ASSERT_TRUE(version.Step());
    ours = version.Int(0);
  }
  store->Exec(GetParam() == "sqlite" ? "PRAGMA user_version = 99" : "UPDATE meterd_schema SET version = 99");
  ledger.reset();
  store.reset();
  try {
    meterd::OpenStore(spec, "here");
    FAIL() << "a newer schema was accepted";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_NE(std::string::npos, what.find("schema version 99, newer than this meterd's " + std::to_string(ours))) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LedgerTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Memory, LedgerPolicyTest, ::testing::Values("memory"),
                         [](const auto& info) { return info.param; });


}  // namespace
