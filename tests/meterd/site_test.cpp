// Two meterd processes on one PostgreSQL database, on two loopback addresses, driven by
// simulated agents through the agent's own stubs: a seat freed on one instance reaches a waiter
// served by the other; after SIGKILL of one instance its seats stay, its agent registers on the
// other and keeps its seat, and a waiter there is told when that seat frees; the killed instance
// comes back under its name and never grants a seat that is taken. An agent whose reply was
// lost repeats its call on the other instance and is answered as the first call was; a waiter
// whose offer was lost, or left with a dead instance, is told on the instance it moves to.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "protocol/status_codes.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/meterd/simulated_agent.h"
#include "tests/support/postgres_cluster.h"

namespace {

using testsupport::MeterdProcess;
using testsupport::SimulatedAgent;
using testsupport::Word;

constexpr const char* kXclock = "Z:\\USR\\BIN\\XCLOCK";

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rpc::ResetTransport();
    ASSERT_TRUE(cluster.Ok()) << cluster.Error();
    ASSERT_TRUE(cluster.CreateDatabase("site")) << cluster.Error();
    for (auto [host, name] : {std::pair{"127.0.0.2", "east"}, std::pair{"127.0.0.3", "west"}}) {
      instances.push_back(std::make_unique<MeterdProcess>(std::vector<std::string>{
          "--address", host, "--store", cluster.Uri("site"), "--instance", name, "--http", std::string(host) + ":0"}));
      ASSERT_TRUE(instances.back()->Start());
    }
  }
  void TearDown() override {
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
    instances.clear();
  }
  nlohmann::json Json(MeterdProcess& m, const std::string& args) {
    std::string out;
    EXPECT_EQ(0, m.Ctl("--json " + args, &out)) << out;
    return nlohmann::json::parse(out, nullptr, false);
  }
  // The next notification within a few seconds (another instance's comes through the database).
  static std::vector<uint8_t> Told(const SimulatedAgent& agent, std::vector<uint8_t>* sender) {
    for (int i = 0; i < 50; ++i)
      if (auto note = agent.Notification(sender); !note.empty()) return note;
    return {};
  }
  static bool From(const std::vector<uint8_t>& sender, const MeterdProcess& m) {
    return sender.size() >= 6 && std::memcmp(sender.data(), m.Datagram().data(), 6) == 0;
  }
  // Notifications arriving within a few seconds, as type and text, until `want` of them came.
  static std::multiset<std::pair<uint32_t, std::string>> Notes(const SimulatedAgent& agent, size_t want,
                                                                const MeterdProcess& from) {
    std::multiset<std::pair<uint32_t, std::string>> notes;
    for (int i = 0; i < 50 && notes.size() < want; ++i) {
      std::vector<uint8_t> sender;
      auto note = agent.Notification(&sender);
      if (note.size() < 77) continue;
      EXPECT_TRUE(From(sender, from));
      notes.emplace(Word(note, 0), std::string(reinterpret_cast<const char*>(&note[76])));
    }
    return notes;
  }
  // SQL on the site's database, as a client of the test's own.
  void Sql(const std::string& sql) {
    try {
      pqxx::connection db(cluster.Uri("site"));
      pqxx::nontransaction(db).exec(sql);
    } catch (const std::exception& e) {
      FAIL() << sql << ": " << e.what();
    }
  }
  // Bob takes xclock's one seat through `bobAt`; dave, refused through `daveAt`, joins its list.
  static void BobHoldsDaveWaits(SimulatedAgent& bob, const uint8_t* bobAt, SimulatedAgent& dave, const uint8_t* daveAt) {
    ASSERT_EQ(0, bob.Register(bobAt, "bob@Sales@Acme"));
    ASSERT_EQ(0, dave.Register(daveAt, "dave@Sales@Acme"));
    AppRecord b = bob.Record(kXclock), d = dave.Record(kXclock);
    ASSERT_EQ(0, rpcRequestApplication(bobAt, b));
    ASSERT_EQ(0, rpcRequestApplication(daveAt, d));
    ASSERT_EQ(11008, d.verdict);
    WaitRecord wait = dave.Wait(d.applicationNumber);
    ASSERT_EQ(0, rpcJoinWaitingList(daveAt, wait));
  }
  // The agent's recovery on another instance: register again from the same socket, announce.
  static void MoveTo(SimulatedAgent& agent, const uint8_t* service) {
    uint32_t before = agent.registration.registrationNumber;
    ASSERT_EQ(0, rpcRegisterAgent(service, agent.registration));
    ASSERT_NE(before, agent.registration.registrationNumber);
    ASSERT_EQ(0, rpcRegisterNotifyAddress(service, agent.registration.agentNumber, agent.channelAddress));
  }

  testsupport::PostgresCluster cluster;
  std::vector<std::unique_ptr<MeterdProcess>> instances;
};

TEST_F(SiteTest, SeatsWaitersAndAgentsSurviveTheLossOfAnInstance) {
  MeterdProcess& east = *instances[0];
  MeterdProcess& west = *instances[1];
  const uint8_t* e = east.Rpc().data();
  const uint8_t* w = west.Rpc().data();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 2"));

  SimulatedAgent alice, carol, dave, erin;
  ASSERT_EQ(0, alice.Register(e, "alice@Sales@Acme"));
  ASSERT_EQ(0, carol.Register(e, "carol@Sales@Acme"));
  ASSERT_EQ(0, dave.Register(w, "dave@Sales@Acme"));
  ASSERT_EQ(0, erin.Register(w, "erin@Sales@Acme"));
  AppRecord a = alice.Record(kXclock), c = carol.Record(kXclock), d = dave.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(e, a));
  ASSERT_EQ(0, rpcRequestApplication(e, c));
  EXPECT_EQ(0, a.verdict);
  EXPECT_EQ(0, c.verdict);
  // An instance serves only the numbers it gave.
  AppRecord astray = alice.Record(kXclock);
  EXPECT_EQ(151, rpcRequestApplication(w, astray));
  ASSERT_EQ(0, rpcRequestApplication(w, d));
  ASSERT_EQ(11008, d.verdict);
  WaitRecord dw = dave.Wait(d.applicationNumber);
  ASSERT_EQ(0, rpcJoinWaitingList(w, dw));

  // Carol's seat frees on east; west tells dave, from its own address.
  AppRecord back = carol.Record("XCLOCK");
  ASSERT_EQ(0, rpcReturnApplication(e, back));
  std::vector<uint8_t> sender;
  auto note = Told(dave, &sender);
  ASSERT_GE(note.size(), 77u);
  EXPECT_EQ(7u, Word(note, 0));
  EXPECT_EQ("XCLOCK", std::string(reinterpret_cast<const char*>(&note[76])));
  EXPECT_TRUE(From(sender, west));
  d = dave.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(w, d));
  EXPECT_EQ(0, d.verdict);
  AppRecord r = erin.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(w, r));
  ASSERT_EQ(11008, r.verdict);
  WaitRecord ew = erin.Wait(r.applicationNumber);
  ASSERT_EQ(0, rpcJoinWaitingList(w, ew));

  east.Stop(SIGKILL);
  auto status = Json(west, "status");
  EXPECT_EQ(2, status[0]["in_use"]);

  // Alice's call to the dead instance fails; she registers on west, as the agent's recovery
  // does, and her seat comes with her.
  AppRecord lost = alice.Record("XCLOCK");
  EXPECT_NE(0, rpcReturnApplication(e, lost));
  ASSERT_EQ(0, rpcRegisterAgent(w, alice.registration));
  ASSERT_EQ(0, rpcRegisterNotifyAddress(w, alice.registration.agentNumber, alice.channelAddress));
  status = Json(west, "status");
  EXPECT_EQ(2, status[0]["in_use"]);
  auto agents = Json(west, "agents");
  for (auto& agent : agents)
    if (agent["user"] == "alice@Sales@Acme") {
      EXPECT_EQ("west", agent["instance"]);
    }
  auto site = Json(west, "instances");
  ASSERT_EQ(2u, site.size());
  EXPECT_EQ("east", site[0]["name"]);
  EXPECT_EQ("west", site[1]["name"]);
  EXPECT_TRUE(site[1]["alive"].get<bool>());

  // Alice's seat frees on west: erin is told.
  back = alice.Record("XCLOCK");
  ASSERT_EQ(0, rpcReturnApplication(w, back));
  note = Told(erin, &sender);
  ASSERT_GE(note.size(), 77u);
  EXPECT_EQ(7u, Word(note, 0));
  EXPECT_TRUE(From(sender, west));

  // East comes back under its name, on the same address; the seat held for erin is not its to give.
  ASSERT_TRUE(east.Start());
  SimulatedAgent frank;
  ASSERT_EQ(0, frank.Register(e, "frank@Sales@Acme"));
  AppRecord f = frank.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(e, f));
  EXPECT_EQ(11008, f.verdict);
  r = erin.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(w, r));
  EXPECT_EQ(0, r.verdict);
}

// Batches begun on the guess that the other instance wrote nothing meanwhile, when it had: the
// replies count by what it did. A seat freed on west is granted on east at once, and a seat
// count lowered on west refuses on east, however soon after.
TEST_F(SiteTest, AGuessThatTheOtherInstanceWroteNothingNeverDecidesACall) {
  MeterdProcess& east = *instances[0];
  MeterdProcess& west = *instances[1];
  const uint8_t* e = east.Rpc().data();
  const uint8_t* w = west.Rpc().data();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 1"));
  SimulatedAgent alice, dave;
  ASSERT_EQ(0, alice.Register(e, "alice@Sales@Acme"));
  ASSERT_EQ(0, dave.Register(w, "dave@Sales@Acme"));
  auto redone = [&] {
    auto colon = east.Http().rfind(':');
    httplib::Client web(east.Http().substr(0, colon), std::stoi(east.Http().substr(colon + 1)));
    auto res = web.Get("/metrics");
    const std::string key = "\nmeterd_batches_redone_total ";
    size_t at = res ? res->body.find(key) : std::string::npos;
    return at == std::string::npos ? -1L : std::stol(res->body.substr(at + key.size()));
  };
  // East sees nothing of west's between its own calls, then one call right after west's.
  auto quiet = [&] {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, rpcKeepAlive(e, alice.registration.agentNumber));
  };
  for (int round = 0; round < 20 && redone() < 2; ++round) {
    AppRecord d = dave.Record(kXclock);
    ASSERT_EQ(0, rpcRequestApplication(w, d));
    ASSERT_EQ(0, d.verdict);
    quiet();
    AppRecord back = dave.Record("XCLOCK");
    ASSERT_EQ(0, rpcReturnApplication(w, back));
    AppRecord a = alice.Record(kXclock);
    ASSERT_EQ(0, rpcRequestApplication(e, a));
    EXPECT_EQ(0, a.verdict) << "round " << round;
    back = alice.Record("XCLOCK");
    ASSERT_EQ(0, rpcReturnApplication(e, back));
    quiet();
    ASSERT_EQ(0, west.Ctl("apps seats xclock 0"));
    a = alice.Record(kXclock);
    ASSERT_EQ(0, rpcRequestApplication(e, a));
    EXPECT_EQ(11008, a.verdict) << "round " << round;
    ASSERT_EQ(0, west.Ctl("apps seats xclock 1"));
  }
  EXPECT_GE(redone(), 2);
}

// PostgreSQL restarted under a running instance: calls that need it go unanswered (the agent
// takes the instance for lost and registers with another), the version is still answered, the
// instance neither ends nor stalls, and it serves again once the database is back.
TEST_F(SiteTest, AnInstanceOutlivesTheDatabaseGoingAway) {
  MeterdProcess& east = *instances[0];
  const uint8_t* e = east.Rpc().data();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 1"));
  SimulatedAgent alice, bob;
  ASSERT_EQ(0, alice.Register(e, "alice@Sales@Acme"));
  AppRecord a = alice.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(e, a));
  ASSERT_EQ(0, a.verdict);

  cluster.Stop();
  AppRecord b = alice.Record(kXclock);
  uint16_t status = rpcRequestApplication(e, b);
  EXPECT_EQ(151, status);  // silent: a refusal would be shown to the user, a lost binding moves the agent
  EXPECT_NE(0, bob.Register(e, "bob@Sales@Acme"));
  VersionRecord version{};
  EXPECT_EQ(0, rpcGetVersion(e, version));
  EXPECT_EQ(1, version.major);
  // Listings tell what is wrong instead of hanging.
  std::string out;
  EXPECT_NE(0, east.Ctl("status", &out));
  EXPECT_TRUE(east.Running());
  EXPECT_EQ(0, ::kill(east.Pid(), 0));

  ASSERT_TRUE(cluster.Restart()) << cluster.Error();
  // The instance connects again on its own (it tries every few seconds).
  uint16_t registered = 1;
  testsupport::Eventually([&] { return (registered = bob.Register(e, "bob@Sales@Acme")) == 0; },
                          std::chrono::seconds(10), std::chrono::milliseconds(100));
  ASSERT_EQ(0, registered);
  // Alice's seat is still hers: bob is refused.
  AppRecord r = bob.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(e, r));
  EXPECT_EQ(11008, r.verdict);
  EXPECT_EQ(0, east.Ctl("status", &out)) << out;
}

// East's commit stalls past the agent's allowance (a slow disk; here a trigger of the test's own
// that sleeps): the call is done and the late reply withheld. The agent registers on west from the same socket and repeats the call with the
// numbers east gave: west answers it as east did, and nothing is done twice.
TEST_F(SiteTest, ACallRepeatedOnTheOtherInstanceIsAnsweredAsTheFirstWas) {
  MeterdProcess& east = *instances[0];
  MeterdProcess& west = *instances[1];
  const uint8_t* e = east.Rpc().data();
  const uint8_t* w = west.Rpc().data();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 3"));
  ASSERT_NO_FATAL_FAILURE(Sql("CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS "
                              "$$ BEGIN PERFORM pg_sleep(0.7); RETURN NULL; END $$"));
  auto inUse = [&] { return Json(west, "status")[0]["in_use"].get<int>(); };
  SimulatedAgent alice;
  ASSERT_EQ(0, alice.Register(e, "alice@Sales@Acme"));
  // Another window already holds a seat: a return repeated must not free it too.
  AppRecord held = alice.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(e, held));
  ASSERT_EQ(0, held.verdict);

  struct Case {
    const char* name;
    bool request;
    int inUseAfter;
  };
  for (const Case& c : {Case{"a grant", true, 2}, Case{"a return", false, 1}}) {
    SCOPED_TRACE(c.name);
    MeterdProcess& first = c.request ? east : west;
    const uint8_t* there = first.Rpc().data();
    const uint8_t* other = c.request ? w : e;
    AppRecord call = c.request ? alice.Record(kXclock) : alice.Record("XCLOCK");
    auto send = [&](const uint8_t* to) {
      return c.request ? rpcRequestApplication(to, call) : rpcReturnApplication(to, call);
    };
    ASSERT_NO_FATAL_FAILURE(Sql("CREATE TRIGGER stall AFTER INSERT OR DELETE ON seats FOR EACH ROW EXECUTE FUNCTION stall()"));
    uint16_t status = send(there);
    ASSERT_TRUE(status::IsBindingLost(status)) << status;
    // The first instance did the call: the site shows it.
    ASSERT_TRUE(testsupport::Eventually([&] { return inUse() == c.inUseAfter; })) << inUse();
    ASSERT_NO_FATAL_FAILURE(Sql("DROP TRIGGER stall ON seats"));
    ASSERT_NO_FATAL_FAILURE(MoveTo(alice, other));
    call.verdict = 0xFFFF;
    ASSERT_EQ(0, send(other));
    EXPECT_EQ(0, call.verdict);
    if (c.request) {
      EXPECT_EQ(1, call.applicationNumber);
    }
    auto site = Json(west, "status")[0];
    EXPECT_EQ(c.inUseAfter, site["in_use"]);
    for (auto& holder : site["holders"]) EXPECT_EQ(alice.registration.registrationNumber, holder["registration"]);
  }
}

// Bob's seat frees on east and the offer to dave is lost on the way. Dave moves to west (his
// binding lost for another reason) and announces himself there: west offers him the seat held
// for him, which he then takes there.
TEST_F(SiteTest, AWaiterWhoseOfferWasLostIsOfferedAgainWhereHeMoves) {
  MeterdProcess& east = *instances[0];
  MeterdProcess& west = *instances[1];
  const uint8_t* e = east.Rpc().data();
  const uint8_t* w = west.Rpc().data();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 1"));
  SimulatedAgent bob, dave;
  ASSERT_NO_FATAL_FAILURE(BobHoldsDaveWaits(bob, e, dave, e));
  AppRecord back = bob.Record("XCLOCK");
  ASSERT_EQ(0, rpcReturnApplication(e, back));
  // The network drops it.
  std::vector<uint8_t> sender;
  auto lost = Told(dave, &sender);
  ASSERT_GE(lost.size(), 77u);
  ASSERT_EQ(7u, Word(lost, 0));

  ASSERT_NO_FATAL_FAILURE(MoveTo(dave, w));
  using Note = std::pair<uint32_t, std::string>;
  EXPECT_EQ((std::multiset<Note>{{7u, "XCLOCK"}}), Notes(dave, 1, west));
  AppRecord d = dave.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(w, d));
  EXPECT_EQ(0, d.verdict);
  auto status = Json(west, "status")[0];
  EXPECT_EQ(1, status["in_use"]);
  EXPECT_EQ(0u, status["held_for"].size());
}

// East is killed while dave, its agent, waits. Bob's seat frees on west, and a text is sent to
// dave: both are left for east, which never sends them. When dave moves to west, west does.
TEST_F(SiteTest, WhatADeadInstanceLeftUnsentReachesItsAgentOnTheOther) {
  MeterdProcess& east = *instances[0];
  MeterdProcess& west = *instances[1];
  const uint8_t* e = east.Rpc().data();
  const uint8_t* w = west.Rpc().data();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 1"));
  SimulatedAgent bob, dave;
  ASSERT_NO_FATAL_FAILURE(BobHoldsDaveWaits(bob, w, dave, e));

  east.Stop(SIGKILL);
  AppRecord back = bob.Record("XCLOCK");
  ASSERT_EQ(0, rpcReturnApplication(w, back));
  ASSERT_EQ(0, west.Ctl("send hello --user dave@Sales@Acme"));

  ASSERT_NO_FATAL_FAILURE(MoveTo(dave, w));
  using Note = std::pair<uint32_t, std::string>;
  auto notes = Notes(dave, 2, west);
  EXPECT_EQ(1u, notes.count(Note{7u, "XCLOCK"}));
  EXPECT_EQ(1u, notes.count(Note{4u, "hello"}));
  AppRecord d = dave.Record(kXclock);
  ASSERT_EQ(0, rpcRequestApplication(w, d));
  EXPECT_EQ(0, d.verdict);
}

}  // namespace
