// A stale database is never served from. Two meterd share a primary with a streaming standby
// through a libpq host list (read-write sessions only); the primary dies, the standby is
// promoted, and the old primary is started again as a writable server. A meterd restarted with
// the old primary first in its list refuses it, loudly, and serves from the promoted standby:
// no seat is granted past the count, nothing reaches the old primary, and its listings read the
// promoted standby too. The comparison of two
// identities is checked apart, as a table.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "meterd/store/postgres_fence.h"
#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "tests/meterd/simulated_agent.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/support/postgres_cluster.h"

namespace {

using meterd::DatabaseIdentity;
using testsupport::MeterdProcess;
using testsupport::PostgresCluster;
using testsupport::SimulatedAgent;

constexpr const char* kXclock = "Z:\\USR\\BIN\\XCLOCK";

TEST(DatabaseIdentityTest, AnOlderDatabaseIsRefused) {
  struct Case {
    const char* name;
    DatabaseIdentity seen, now;
    bool refused;
    bool warned;
  };
  const DatabaseIdentity newest{"71", 2, 40, "site"};
  const Case cases[] = {
      {"the same database", newest, newest, false, false},
      {"the same, written since", newest, {"71", 2, 45, "site"}, false, false},
      {"an old primary started again", newest, {"71", 1, 45, "site"}, true, false},
      {"the same timeline, behind", newest, {"71", 2, 39, "site"}, true, false},
      {"a promoted standby", newest, {"71", 3, 40, "site"}, false, false},
      {"a promoted standby that lost commits", newest, {"71", 3, 38, "site"}, false, true},
      {"another cluster, as far on", newest, {"99", 1, 40, "site"}, false, true},
      {"another cluster, behind", newest, {"99", 5, 12, "site"}, true, false},
      {"an empty database", newest, {"99", 1, -1, "site"}, true, false},
      {"identity unreadable, behind", {"", 0, 40, "site"}, {"", 0, 39, "site"}, true, false},
      {"identity unreadable, as far on", {"", 0, 40, "site"}, {"", 0, 40, "site"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string warning;
    EXPECT_EQ(c.refused, !meterd::Staleness(c.seen, c.now, &warning).empty());
    EXPECT_EQ(c.warned, !warning.empty()) << warning;
  }
}

// postgresql://USER:PASSWORD@127.0.0.1:A,127.0.0.1:B/site?target_session_attrs=read-write
std::string HostList(const PostgresCluster& first, const PostgresCluster& second) {
  std::string uri = first.Uri("site");
  std::string port = ":" + std::to_string(first.Port()) + "/";
  uri.replace(uri.find(port), port.size(), port.substr(0, port.size() - 1) + ",127.0.0.1:" +
                                               std::to_string(second.Port()) + "/");
  return uri + "?target_session_attrs=read-write";
}

int64_t Seats(const PostgresCluster& cluster) {
  pqxx::connection c(cluster.SocketConnection("site"));
  pqxx::work w(c);
  return w.exec1("SELECT count(*) FROM seats")[0].as<int64_t>();
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rpc::ResetTransport();
  }
  void TearDown() override {
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
  }
  // A call that may meet an instance still finding its database again.
  static uint16_t Granted(const MeterdProcess& m, SimulatedAgent& agent, const std::string& user) {
    uint16_t verdict = 0xFFFF;
    testsupport::Eventually(
        [&] {
          if (agent.registration.registrationNumber == 0 && agent.Register(m.Rpc().data(), user) != 0) return false;
          AppRecord r = agent.Record(kXclock);
          if (rpcRequestApplication(m.Rpc().data(), r) != 0) return false;
          verdict = r.verdict;
          return true;
        },
        std::chrono::seconds(30));
    return verdict;
  }
};

TEST_F(FenceTest, AnOldPrimaryStartedAgainIsRefusedAndNoSeatIsGrantedTwice) {
  PostgresCluster primary;
  ASSERT_TRUE(primary.Ok()) << primary.Error();
  ASSERT_TRUE(primary.CreateDatabase("site")) << primary.Error();
  auto standby = PostgresCluster::StandbyOf(primary);
  ASSERT_TRUE(standby->Ok()) << standby->Error();

  // West lists the standby first: read-write sessions pass over it to the primary.
  MeterdProcess east({"--address", "127.0.0.2", "--store", HostList(primary, *standby), "--instance", "east"});
  MeterdProcess west({"--address", "127.0.0.3", "--store", HostList(*standby, primary), "--instance", "west"});
  east.LogToFile();
  west.LogToFile();
  ASSERT_TRUE(east.Start()) << east.Log();
  ASSERT_TRUE(west.Start()) << west.Log();
  ASSERT_EQ(0, east.Ctl("apps add xclock --seats 3"));
  SimulatedAgent alice, bob, carol, dave, erin;
  EXPECT_EQ(0, Granted(east, alice, "alice@Sales@Acme"));
  EXPECT_EQ(0, Granted(west, bob, "bob@Sales@Acme"));
  EXPECT_EQ(2, Seats(primary));

  // The primary dies with everything on the standby, which is promoted.
  ASSERT_TRUE(standby->CaughtUpWith(primary)) << standby->Error();
  primary.Stop();
  ASSERT_TRUE(standby->Promote()) << standby->Error();
  // Both instances find the new primary through their lists.
  EXPECT_EQ(0, Granted(west, carol, "carol@Sales@Acme"));
  EXPECT_EQ(11008, Granted(east, dave, "dave@Sales@Acme"));
  EXPECT_EQ(3, Seats(*standby));
  std::string record = east.Folder() + "/data/store-identity";
  EXPECT_NE(std::string::npos, Read(record).find("timeline=2")) << Read(record);

  // The fault: the old primary comes back writable, on its old timeline, holding two seats.
  ASSERT_TRUE(primary.Restart()) << primary.Error();
  EXPECT_EQ(2, Seats(primary));
  ASSERT_EQ(0, east.Stop(SIGTERM));
  ASSERT_TRUE(east.Start()) << east.Log();
  std::string where = "127.0.0.1:" + std::to_string(primary.Port());
  EXPECT_NE(std::string::npos, east.Log().find("REFUSED the database at " + where)) << east.Log();
  EXPECT_NE(std::string::npos, east.Log().find("timeline 1 is older than timeline 2")) << east.Log();
  // Served from the promoted standby: the three seats are taken there.
  EXPECT_EQ(11008, Granted(east, erin, "erin@Sales@Acme"));
  EXPECT_EQ(3, Seats(*standby));
  EXPECT_EQ(2, Seats(primary));
  // Listings read there too, not from the old primary.
  std::string out;
  ASSERT_EQ(0, east.Ctl("--json status", &out)) << out;
  EXPECT_EQ(3, nlohmann::json::parse(out, nullptr, false)[0]["in_use"]) << out;

  // With only the old primary to go to, meterd does not start, and says why.
  MeterdProcess north({"--address", "127.0.0.4", "--store", primary.Uri("site") + "?target_session_attrs=read-write",
                       "--instance", "north"});
  std::filesystem::copy_file(record, north.Folder() + "/data/store-identity");
  north.LogToFile();
  EXPECT_FALSE(north.Start());
  EXPECT_NE(std::string::npos, north.Log().find("REFUSED the database at " + where)) << north.Log();
  EXPECT_EQ(2, Seats(primary));
}

}  // namespace
