// Two instances' ledgers on one PostgreSQL database: under concurrent load no program is ever
// granted more seats than it has and no seat is lost; a seat freed on one instance reaches a
// waiter served by the other; an agent that moves keeps its seats; a dead instance's agents
// expire on a live one; a restarted instance takes its own back.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <thread>

#include "meterd/ledger/ledger.h"
#include "meterd/site/site.h"
#include "tests/meterd/notification_fields.h"
#include "tests/support/postgres_cluster.h"

namespace {

using meterd::Address;
using meterd::Ledger;
using meterd::Notification;
using meterd::Registration;

Address Host(uint8_t last, uint16_t port) {
  return Address{127, 0, 0, last, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// Memory is read again whenever another instance wrote: registrations are looked up anew.
Registration& By(Ledger& l, int64_t id) { return const_cast<Registration&>(l.Registrations().at(id)); }

// An expiry slice as the call loop runs it: the site's upkeep first.
void Expire(Ledger& l, int64_t now, std::vector<Notification>& out) {
  l.site().Tick(now, out);
  l.Expire(now, out);
}

using testsupport::SerialOf;
using testsupport::TypeOf;

struct Instance {
  Instance(const std::string& uri, const std::string& name, meterd::Settings settings = {}) {
    settings.instance = name;
    settings.instanceAddress = name;
    store = meterd::OpenStore(uri, name);
    ledger = std::make_unique<Ledger>(*store, settings);
  }
  // One transaction, as the call loop runs it.
  template <typename F>
  void Transaction(F&& f) {
    store->Begin();
    f(*ledger);
    store->Commit();
  }
  int64_t Agent(const std::string& user, uint8_t host, int64_t now) {
    int64_t id = 0;
    Transaction([&](Ledger& l) {
      Registration* r = l.Register(user + "#identity", user, Host(host, 4000), now);
      l.SetNotifyAddress(*r, Host(host, 5000));
      id = r->id;
    });
    return id;
  }
  // Waits for another instance's wake-up, as the loop's poll does.
  bool WaitForWake() {
    for (int i = 0; i < 100; ++i) {
      if (store->Site()->TakeWakes()) return true;
      pollfd fd{store->Site()->WakeFd(), POLLIN, 0};
      ::poll(&fd, 1, 100);
    }
    return false;
  }
  std::unique_ptr<meterd::Store> store;
  std::unique_ptr<Ledger> ledger;
};

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.Ok()) << cluster.Error();
    ASSERT_TRUE(cluster.CreateDatabase("site")) << cluster.Error();
    uri = cluster.Uri("site");
    a = std::make_unique<Instance>(uri, "a");
    b = std::make_unique<Instance>(uri, "b");
  }
  int64_t Count(const char* sql) {
    auto look = meterd::OpenStore(uri, "observer", true);
    meterd::Statement s(*look, sql);
    return s.Step() ? s.Int(0) : -1;
  }

  testsupport::PostgresCluster cluster;
  std::string uri;
  std::unique_ptr<Instance> a, b;
  int64_t now = 1000;
  std::string error;
};

TEST_F(SharedStoreTest, ConcurrentGrantsAndReturnsNeverOverGrantAndLoseNoSeat) {
  constexpr int kSeats = 3, kAgents = 8, kRounds = 150;
  a->Transaction([&](Ledger& l) {
    std::vector<Notification> out;
    ASSERT_TRUE(l.AddApp("EDIT", kSeats, false, now, out, error)) << error;
  });
  std::atomic<bool> done{false};
  std::atomic<int64_t> worst{0};
  // Watches the database from outside while both instances work.
  std::thread observer([&] {
    auto look = meterd::OpenStore(uri, "observer", true);
    while (!done) {
      meterd::Statement s(*look, "SELECT COUNT(*) FROM seats");
      if (s.Step()) worst = std::max<int64_t>(worst, s.Int(0));
    }
  });
  std::atomic<int64_t> held{0};
  auto work = [&](Instance& self, uint8_t host, unsigned seed) {
    std::vector<int64_t> ids;
    for (int i = 0; i < kAgents; ++i)
      ids.push_back(self.Agent("u" + std::to_string(host) + "-" + std::to_string(i) + "@G@O", host, now));
    std::vector<bool> holding(kAgents, false);
    std::mt19937 random(seed);
    for (int round = 0; round < kRounds; ++round) {
      int i = static_cast<int>(random() % kAgents);
      self.Transaction([&](Ledger& l) {
        Registration& r = By(l, ids[i]);
        std::vector<Notification> out;
        if (holding[i]) {
          l.Return(r, "EDIT", now, out);
          holding[i] = false;
          --held;
        } else if (l.Request(r, "EDIT", now).verdict == meterd::kOk) {
          holding[i] = true;
          ++held;
        }
        int inUse = l.Apps().begin()->second.inUse;
        EXPECT_LE(inUse, kSeats);
      });
    }
  };
  std::thread one(work, std::ref(*a), 1, 1u), two(work, std::ref(*b), 2, 2u);
  one.join();
  two.join();
  done = true;
  observer.join();
  EXPECT_LE(worst.load(), kSeats);
  // Every grant still held is in the database, and both instances agree with it.
  EXPECT_EQ(held.load(), Count("SELECT COUNT(*) FROM seats"));
  for (Instance* i : {a.get(), b.get()})
    i->Transaction([&](Ledger& l) { EXPECT_EQ(held.load(), static_cast<int64_t>(l.Seats().size())); });
}

TEST_F(SharedStoreTest, ASeatFreedOnOneInstanceIsHandedToAWaiterOnTheOther) {
  std::vector<Notification> out;
  a->Transaction([&](Ledger& l) { ASSERT_TRUE(l.AddApp("EDIT", 1, false, now, out, error)) << error; });
  int64_t holder = a->Agent("holder@G@O", 1, now);
  int64_t waiterId = b->Agent("waiter@G@O", 2, now);
  a->Transaction([&](Ledger& l) { EXPECT_EQ(meterd::kOk, l.Request(By(l, holder), "EDIT", now).verdict); });
  b->Transaction([&](Ledger& l) {
    Registration& w = By(l, waiterId);
    EXPECT_EQ(meterd::kAllCopiesInUse, l.Request(w, "EDIT", now).verdict);
    EXPECT_EQ(0, l.Join(w, 1, now, out));
  });
  out.clear();
  a->Transaction([&](Ledger& l) {
    l.Return(By(l, holder), "EDIT", now, out);
    // Text to every agent: the other instance's go through it too.
    EXPECT_EQ(2u, l.SendText("", "hello", out));
  });
  // Instance a sends only to its own agents.
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(Host(1, 5000), out[0].to);
  uint32_t serial = SerialOf(out[0]);

  ASSERT_TRUE(b->WaitForWake());
  out.clear();
  b->Transaction([&](Ledger& l) { Expire(l, now, out); });
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(7u, TypeOf(out[0]));
  EXPECT_EQ(Host(2, 5000), out[0].to);
  EXPECT_EQ(4u, TypeOf(out[1]));
  // Serials rise across the site: an agent moving between instances never sees one twice.
  EXPECT_LT(serial, SerialOf(out[0]));
  EXPECT_LT(SerialOf(out[0]), SerialOf(out[1]));
  // Delivered once.
  out.clear();
  b->Transaction([&](Ledger& l) { Expire(l, now, out); });
  EXPECT_TRUE(out.empty());
  // The hold is the waiter's, on its own instance.
  b->Transaction([&](Ledger& l) {
    EXPECT_EQ(meterd::kOk, l.Request(By(l, waiterId), "EDIT", now).verdict);
  });
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM holds"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM seats"));
}

TEST_F(SharedStoreTest, AnAgentMovesWithItsSeatsAndADeadInstancesAgentsExpireElsewhere) {
  std::vector<Notification> out;
  a->Transaction([&](Ledger& l) { ASSERT_TRUE(l.AddApp("EDIT", 2, false, now, out, error)) << error; });
  int64_t moverId = a->Agent("mover@G@O", 1, now), staysId = a->Agent("stays@G@O", 3, now);
  meterd::NumberPair old{}, stays{};
  a->Transaction([&](Ledger& l) {
    old = {By(l, moverId).number, By(l, moverId).agent};
    stays = {By(l, staysId).number, By(l, staysId).agent};
    EXPECT_EQ(meterd::kOk, l.Request(By(l, moverId), "EDIT", now).verdict);
    EXPECT_EQ(meterd::kOk, l.Request(By(l, staysId), "EDIT", now).verdict);
  });

  // Its instance went silent: the agent registers on the other one and keeps its seat.
  meterd::NumberPair moved{};
  b->Transaction([&](Ledger& l) {
    Registration* r = l.Register("mover@G@O#identity", "mover@G@O", Host(1, 4000), now);
    ASSERT_TRUE(r);
    EXPECT_EQ(moverId, r->id);
    EXPECT_EQ("b", r->instance);
    moved = {r->number, r->agent};
  });
  EXPECT_NE(old.number, moved.number);  // registration numbers are the site's
  b->Transaction([&](Ledger& l) {
    EXPECT_NE(nullptr, l.Find(moved.number, moved.agent));
    EXPECT_EQ(nullptr, l.Find(stays.number, stays.agent));  // a's agent: not served here
  });
  // The first instance no longer answers for the numbers it gave.
  a->Transaction([&](Ledger& l) {
    EXPECT_EQ(nullptr, l.Find(old.number, old.agent));
    EXPECT_NE(nullptr, l.Find(stays.number, stays.agent));
  });
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM seats"));

  // Instance a dies; b expires its silent agent and frees the seat, while the one that moved
  // keeps its own.
  a.reset();
  int64_t later = now + 1000;
  b->Transaction([&](Ledger& l) {
    By(l, moverId).lastSeen = later;
    Expire(l, later, out);
    EXPECT_EQ(0u, l.Registrations().count(staysId));
    EXPECT_EQ(1u, l.Seats().size());
  });
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM seats"));
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM registrations"));

  // A restarted instance takes back what is still its own.
  b = std::make_unique<Instance>(uri, "b");
  b->Transaction([&](Ledger& l) {
    EXPECT_NE(nullptr, l.Find(moved.number, moved.agent));
    EXPECT_EQ(1u, l.Seats().size());
  });
}

// An instance that saw nothing of the other's in its last transaction starts the next without
// asking the database. When the other wrote meanwhile, that transaction fails, and done again
// from the start it counts by what the other changed.
TEST_F(SharedStoreTest, AWrongGuessFailsAndTheWorkDoneAgainCountsByTheOtherInstance) {
  std::vector<Notification> out;
  a->Transaction([&](Ledger& l) { ASSERT_TRUE(l.AddApp("EDIT", 2, false, now, out, error)) << error; });
  int64_t x = a->Agent("x@G@O", 1, now);
  int64_t y = b->Agent("y@G@O", 2, now);
  b->Transaction([&](Ledger& l) { EXPECT_EQ(meterd::kOk, l.Request(By(l, y), "EDIT", now).verdict); });
  a->Transaction([](Ledger&) {});  // catches up
  a->Transaction([](Ledger&) {});  // nothing written elsewhere since: a may guess next time
  b->Transaction([&](Ledger& l) { ASSERT_TRUE(l.SetSeats("EDIT", 1, now, out, error)) << error; });

  a->store->Site()->BeginOnGuess();
  EXPECT_EQ(meterd::kOk, a->ledger->Request(By(*a->ledger, x), "EDIT", now).verdict);  // on 2 seats
  EXPECT_THROW(a->store->Commit(), std::exception);
  EXPECT_TRUE(a->store->Site()->GuessFailed());
  a->store->Rollback();
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM seats"));

  a->Transaction([&](Ledger& l) {
    EXPECT_EQ(meterd::kAllCopiesInUse, l.Request(By(l, x), "EDIT", now).verdict);
    EXPECT_EQ(1, l.Apps().begin()->second.seats);
  });
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM seats"));
  // A guess that holds commits, and one that neither reads nor writes never reaches the database.
  for (int i = 0; i < 2; ++i) {
    a->store->Site()->BeginOnGuess();
    a->store->Commit();
    EXPECT_FALSE(a->store->Site()->GuessFailed());
  }
}

// Memory held as the database has it: what each instance holds after catching up from the
// change log equals a fresh read of the database, through grants, returns, waits, hand-overs
// across instances, lapsed holds, seat counts changed and agents expiring.
TEST_F(SharedStoreTest, CatchingUpFromTheLogLeavesMemoryAsTheDatabaseHasIt) {
  meterd::Settings settings;
  settings.holdSeconds = 3;
  a = std::make_unique<Instance>(uri, "a", settings);
  b = std::make_unique<Instance>(uri, "b", settings);
  auto observer = std::make_unique<Instance>(uri, "observer", settings);
  std::vector<Notification> out;
  a->Transaction([&](Ledger& l) {
    ASSERT_TRUE(l.AddApp("EDIT", 3, false, now, out, error)) << error;
    ASSERT_TRUE(l.AddApp("XCLOCK", 1, false, now, out, error)) << error;
  });
  std::vector<std::pair<Instance*, int64_t>> agents;
  for (int i = 0; i < 8; ++i) {
    Instance* side = i % 2 ? b.get() : a.get();
    agents.emplace_back(side, side->Agent("u" + std::to_string(i) + "@G@O", static_cast<uint8_t>(i + 1), now));
  }
  struct Held {
    std::set<std::tuple<int64_t, int64_t, int64_t, std::string>> seats;
    std::vector<int64_t> waiters;
    std::multiset<std::tuple<int64_t, int64_t, int64_t>> holds;
    std::map<int64_t, std::tuple<int, int, int>> apps;  // seats, in use, holds
    bool operator==(const Held&) const = default;
  };
  auto held = [](const Ledger& l) {
    Held h;
    for (auto& [id, s] : l.Seats()) h.seats.emplace(id, s.app, s.registration, s.path);
    for (auto& w : l.Waiters()) h.waiters.push_back(w.id);
    for (auto& x : l.Holds()) h.holds.emplace(x.app, x.registration, x.until);
    for (auto& [id, app] : l.Apps()) h.apps[id] = {app.seats, app.inUse, app.holds};
    return h;
  };
  std::mt19937 random(7);
  const char* paths[] = {"C:\\EDIT.EXE", "Z:\\XCLOCK"};
  const char* names[] = {"EDIT", "XCLOCK"};
  for (int step = 0; step < 300; ++step) {
    auto [self, id] = agents[random() % agents.size()];
    int app = static_cast<int>(random() % 2);
    int what = static_cast<int>(random() % 10);
    if (what == 9) ++now;  // holds lapse after a few of these
    self->Transaction([&](Ledger& l) {
      Registration& r = By(l, id);
      out.clear();
      if (what < 4) {
        auto answer = l.Request(r, paths[app], now);
        if (answer.verdict == meterd::kAllCopiesInUse && what < 2) l.Join(r, answer.appNumber, now, out);
      } else if (what < 7) {
        l.Return(r, names[app], now, out);
      } else if (what == 7) {
        l.SetSeats(names[app], 1 + static_cast<int>(random() % 3), now, out, error);
      } else {
        Expire(l, now, out);
      }
    });
    for (Instance* other : {a.get(), b.get()}) {
      other->Transaction([&](Ledger& l) {
        observer->ledger->Reload();
        ASSERT_TRUE(held(l) == held(*observer->ledger)) << "instance " << (other == a.get() ? "a" : "b") << ", step " << step;
      });
      if (HasFatalFailure()) return;
    }
  }
}

// The log keeps ten minutes. An instance that last caught up before entries it needs were
// dropped reads everything again rather than miss what they said.
TEST_F(SharedStoreTest, AnInstanceBehindWhatTheLogStillKeepsReadsEverything) {
  meterd::Settings settings;
  settings.keepAliveInterval = 3000;  // nobody expires over the minutes this test skips
  a = std::make_unique<Instance>(uri, "a", settings);
  b = std::make_unique<Instance>(uri, "b", settings);
  std::vector<Notification> out;
  a->Transaction([&](Ledger& l) { ASSERT_TRUE(l.AddApp("EDIT", 2, false, now, out, error)) << error; });
  int64_t x = a->Agent("x@G@O", 1, now);
  a->Transaction([&](Ledger& l) { EXPECT_EQ(meterd::kOk, l.Request(By(l, x), "EDIT", now).verdict); });
  b->Transaction([&](Ledger& l) { EXPECT_EQ(1u, l.Seats().size()); });
  a->Transaction([&](Ledger& l) { l.Return(By(l, x), "EDIT", now, out); });
  a->Transaction([&](Ledger& l) { Expire(l, now, out); });
  a->Transaction([&](Ledger& l) { Expire(l, now + 600, out); });
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM changes"));
  b->Transaction([&](Ledger& l) {
    EXPECT_TRUE(l.Seats().empty());
    EXPECT_EQ(0, l.Apps().begin()->second.inUse);
  });
}

}  // namespace
