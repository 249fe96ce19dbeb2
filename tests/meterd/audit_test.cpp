// The audit log on both stores: each kind of admin change is recorded with who made it, what,
// and the state before and after, in the transaction that makes it; a change that fails or is
// rolled back, and a reload that changes nothing, leave no record; on a shared store every
// instance reads the others' records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "meterd/admin.h"
#include "meterd/admin/audit.h"
#include "meterd/admin/reader.h"
#include "meterd/ledger/ledger.h"
#include "meterd/rules_file.h"
#include "tests/support/postgres_cluster.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// The four text fields of an audit row that the cases compare; the defaulted == compares all four.
struct Recorded {
  std::string who, what, before, after;
  bool operator==(const Recorded&) const = default;
};

// Lets gtest print a Recorded in failure messages instead of raw bytes.
void PrintTo(const Recorded& r, std::ostream* os) {
  *os << "{" << r.who << " | " << r.what << " | " << r.before << " | " << r.after << "}";
}

// Runs once per store kind, "sqlite" and "postgresql"; one PostgreSQL cluster serves the whole
// suite, made on first use and deleted after the suite.
class AuditTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override {
    char pattern[] = "/tmp/auditXXXXXX";
    // Per-test folder for SQLite database files and written rules files.
    folder = ::mkdtemp(pattern);
    if (GetParam() == "postgresql") {
      if (!cluster) cluster = new testsupport::PostgresCluster();
      // A cluster that cannot run fails the PostgreSQL tests rather than skipping them.
      ASSERT_TRUE(cluster->Ok()) << cluster->Error();
    }
  }
  void TearDown() override {
    // The store and its users are closed before their folder is removed.
    Close();
    fs::remove_all(folder);
  }
  // A new empty database with a store, a ledger (instance "here") and a reader on it.
  void Fresh() {
    Close();
    if (GetParam() == "postgresql") {
      // The counter is static, so each Fresh in the process names a new database (audit1, audit2,
      // ...) and none is reused.
      std::string name = "audit" + std::to_string(++databases);
      ASSERT_TRUE(cluster->CreateDatabase(name)) << cluster->Error();
      spec = cluster->Uri(name);
    } else {
      spec = "sqlite:" + folder + "/meterd" + std::to_string(++databases) + ".db";
    }
    // Order matters: the ledger holds the store by reference and the reader uses the store's
    // reader spec; Close resets them in reverse order.
    store = meterd::OpenStore(spec, "here");
    ledger = std::make_unique<meterd::Ledger>(*store, Settings("here"));
    reader = std::make_unique<meterd::Reader>(store->ReaderSpec());
  }
  void Close() {
    reader.reset();
    ledger.reset();
    store.reset();
  }
  static meterd::Settings Settings(const std::string& instance) {
    meterd::Settings s;
    s.instance = instance;
    return s;
  }
  // One admin command in a transaction of its own, as the call loop runs it.
  json Run(const json& command, const meterd::Actor& who) {
    store->Begin();
    json reply = meterd::HandleAdmin(*ledger, command, who, now, out);
    store->Commit();
    return reply;
  }
  // All rows as AuditLog returns them, oldest first (the first record carries the earliest time at
  // 836).
  std::vector<Recorded> Records() {
    std::vector<Recorded> rows;
    for (auto& r : meterd::AuditLog(*reader, json{{"cmd", "audit"}}))
      rows.push_back({r["who"], r["what"], r["before"], r["after"]});
    return rows;
  }

  static inline testsupport::PostgresCluster* cluster = nullptr;
  static inline int databases = 0;
  std::string folder, spec;
  std::unique_ptr<meterd::Store> store;
  std::unique_ptr<meterd::Ledger> ledger;
  std::unique_ptr<meterd::Reader> reader;
  std::vector<meterd::Notification> out;
  // A fixed clock given to every command; the paging test advances it one second per command.
  int64_t now = 1'700'000'000;
};

const meterd::Actor kAlice{1000, "alice"};

TEST_P(AuditTest, EachKindOfChangeIsRecordedWithWhoWhatBeforeAndAfter) {
  // `rules` is a rules file put in force instead of a command; {file} stands for its path.
  struct Case {
    // Each case has either a command, run as alice, or a rules text loaded from a file in its
    // place.
    const char* name;
    std::vector<json> setup;
    std::optional<json> command;
    std::optional<std::string> rules;
    std::vector<Recorded> recorded;
  } cases[] = {
      {"add a program", {}, json{{"cmd", "apps.add"}, {"name", "edit.exe"}, {"seats", 3}}, {},
       {{"alice", "apps add EDIT", "", "seats=3"}}},
      {"add a program only reported", {}, json{{"cmd", "apps.add"}, {"name", "CALC"}, {"report_only", true}}, {},
       {{"alice", "apps add CALC", "", "seats=1 report-only"}}},
      {"remove a program", {{{"cmd", "apps.add"}, {"name", "EDIT"}, {"seats", 2}}},
       json{{"cmd", "apps.remove"}, {"name", "edit"}}, {}, {{"alice", "apps remove EDIT", "seats=2", ""}}},
      {"set its seats", {{{"cmd", "apps.add"}, {"name", "EDIT"}, {"seats", 2}}},
       json{{"cmd", "apps.seats"}, {"name", "EDIT"}, {"seats", 5}}, {}, {{"alice", "apps seats EDIT", "seats=2", "seats=5"}}},
      {"set the seats it has", {{{"cmd", "apps.add"}, {"name", "EDIT"}, {"seats", 2}}},
       json{{"cmd", "apps.seats"}, {"name", "EDIT"}, {"seats", 2}}, {}, {}},
      {"only report it", {{{"cmd", "apps.add"}, {"name", "EDIT"}, {"seats", 2}}},
       json{{"cmd", "apps.report_only"}, {"name", "EDIT"}, {"value", true}}, {},
       {{"alice", "apps report-only EDIT", "seats=2", "seats=2 report-only"}}},
      {"seats of a program not metered", {}, json{{"cmd", "apps.seats"}, {"name", "NOPE"}, {"seats", 2}}, {}, {}},
      {"add a rule", {}, json{{"cmd", "rules.add"}, {"pattern", "*@Guests@Acme"}, {"app", "edit"}, {"allow", false}}, {},
       {{"alice", "rules add 1", "", "deny *@Guests@Acme program=EDIT"}}},
      {"remove a rule", {{{"cmd", "rules.add"}, {"pattern", "bob@Sales@Acme"}, {"allow", true}}},
       json{{"cmd", "rules.remove"}, {"id", 1}}, {}, {{"alice", "rules remove 1", "allow bob@Sales@Acme", ""}}},
      {"remove a rule that is not there", {}, json{{"cmd", "rules.remove"}, {"id", 7}}, {}, {}},
      // Texts are data: quotes and SQL stay as typed.
      {"a name that looks like SQL", {}, json{{"cmd", "apps.add"}, {"name", "x'); DELETE FROM audit;--"}}, {},
       {{"alice", "apps add X'); DELETE FROM AUDIT;--", "", "seats=1"}}},
      {"reload a rules file that changes the rules", {{{"cmd", "rules.add"}, {"pattern", "*@Guests@Acme"}}}, {},
       "allow alice@Sales@Acme  program=c:\\apps\\edit\n# comment\ndeny *@*@*\n",
       {{"rules file", "rules file {file}", "deny *@Guests@Acme", "allow alice@Sales@Acme program=C:\\APPS\\EDIT\ndeny *@*@*"}}},
      {"reload a rules file that keeps the rules", {{{"cmd", "rules.add"}, {"pattern", "*@Guests@Acme"}}}, {},
       "deny *@Guests@Acme\n", {}},
      {"a refused reload", {{{"cmd", "rules.add"}, {"pattern", "*@Guests@Acme"}}}, {}, "deny *@Guests@Acme\nperhaps x@y@z\n",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case; setup commands run as root, and the count taken next lets only
    // the case's own records be compared.
    Fresh();
    for (auto& s : c.setup) ASSERT_TRUE(Run(s, meterd::Actor{0, "root"})["ok"]) << s;
    size_t before = Records().size();
    std::string rulesBefore = meterd::RulesText(ledger->Rules());
    std::string file = folder + "/rules";
    if (c.command) {
      Run(*c.command, kAlice);
    } else {
      std::ofstream(file) << *c.rules;
      std::string error;
      bool loaded = meterd::LoadRulesFile(*ledger, file, now, error);
      // Only the case named "a refused reload" is expected to fail to load.
      EXPECT_EQ(c.name != std::string("a refused reload"), loaded) << error;
      if (!loaded) {
        EXPECT_EQ(rulesBefore, meterd::RulesText(ledger->Rules())) << "the rules in force stay";
      }
    }
    std::vector<Recorded> got = Records();
    // Drops the records left by the setup commands.
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<Recorded> expected = c.recorded;
    for (auto& r : expected)
      if (auto at = r.what.find("{file}"); at != std::string::npos) r.what.replace(at, 6, file);
    EXPECT_EQ(expected, got);
  }
}

TEST_P(AuditTest, RecordsKeepTimeUidAndInstanceAndComeBackAPageAtATime) {
  Fresh();
  // Five commands one second apart: the add at 1'700'000'000, then seats 2 to 5; the third
  // (seats=3) runs as the rules-file actor, stored with a null uid.
  for (int seats = 1; seats <= 5; ++seats, ++now)
    Run(seats == 1 ? json{{"cmd", "apps.add"}, {"name", "EDIT"}} : json{{"cmd", "apps.seats"}, {"name", "EDIT"}, {"seats", seats}},
        seats == 3 ? meterd::RulesFileActor() : kAlice);
  json all = meterd::AuditLog(*reader, json{{"cmd", "audit"}});
  ASSERT_EQ(5u, all.size());
  EXPECT_EQ(1'700'000'000, all[0]["time"]);
  EXPECT_EQ(1000, all[0]["uid"]);
  EXPECT_TRUE(all[2]["uid"].is_null()) << all[2];
  EXPECT_EQ("here", all[0]["instance"]);
  // Since 1'700'000'002 keeps the records at ...002, ...003 and ...004: three.
  EXPECT_EQ(3u, meterd::AuditLog(*reader, json{{"cmd", "audit"}, {"since", 1'700'000'002}}).size());

  meterd::PageAsk ask;
  ask.size = 2;
  // INT64_MIN as the lower time bound keeps every record; pages of two over five rows, newest
  // first, leave the oldest, the add, alone on page 3.
  json first = meterd::AuditPage(*reader, INT64_MIN, ask);
  EXPECT_EQ(5, first["total"]);
  ASSERT_EQ(2u, first["rows"].size());
  EXPECT_EQ("seats=5", first["rows"][0]["after"]) << "newest first";
  ask.page = 3;
  json last = meterd::AuditPage(*reader, INT64_MIN, ask);
  ASSERT_EQ(1u, last["rows"].size());
  EXPECT_EQ("apps add EDIT", last["rows"][0]["what"]);
  // A page far past the end yields no rows.
  ask.page = INT64_MAX;
  EXPECT_TRUE(meterd::AuditPage(*reader, INT64_MIN, ask)["rows"].empty());
  ask = meterd::PageAsk{};
  ask.search = "RULES FILE";
  // Upper-case "RULES FILE" still finds the one record whose who is "rules file", so the search
  // ignores case.
  EXPECT_EQ(1, meterd::AuditPage(*reader, INT64_MIN, ask)["total"]);
  ask = meterd::PageAsk{};
  ask.sort = "time";
  // Sorted by time from the first record's second on, the add comes first.
  EXPECT_EQ("apps add EDIT", meterd::AuditPage(*reader, 1'700'000'000, ask)["rows"][0]["what"]);
}

TEST_P(AuditTest, AChangeRolledBackLeavesNoRecordAndNoChange) {
  Fresh();
  store->Begin();
  // The handler succeeds inside the transaction; the rollback undoes both the change and its
  // record, and Reload brings the ledger back to the store's state.
  ASSERT_TRUE(meterd::HandleAdmin(*ledger, json{{"cmd", "apps.add"}, {"name", "EDIT"}}, kAlice, now, out)["ok"]);
  store->Rollback();
  ledger->Reload();
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(reader->Apps().empty());
}

TEST_P(AuditTest, EveryInstanceOfASharedStoreReadsTheOthersRecords) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "one instance per SQLite file";
  Fresh();
  // A second store on the same database as instance "there", with its own ledger.
  auto otherStore = meterd::OpenStore(spec, "there");
  meterd::Ledger other(*otherStore, Settings("there"));
  Run(json{{"cmd", "apps.add"}, {"name", "EDIT"}}, kAlice);
  otherStore->Begin();
  meterd::HandleAdmin(other, json{{"cmd", "apps.seats"}, {"name", "EDIT"}, {"seats", 4}}, meterd::Actor{0, "root"}, now, out);
  otherStore->Commit();
  meterd::Reader otherReader(otherStore->ReaderSpec());
  json seen = meterd::AuditLog(otherReader, json{{"cmd", "audit"}});
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("here", seen[0]["instance"]);
  EXPECT_EQ("there", seen[1]["instance"]);
  // The record's before is seats=1, so the other instance read EDIT as "here" added it before
  // changing its seats.
  EXPECT_EQ("seats=1", seen[1]["before"]) << "the other instance caught up before it changed the program";
  // Both instances' readers return the same log.
  EXPECT_EQ(meterd::AuditLog(*reader, json{{"cmd", "audit"}}), seen);
}

TEST(AuditActor, AnAdminIsNamedFromTheUserDatabaseOrByUid) {
  // Named from the user database (root for uid 0); the check at 894 makes sure a known uid is not
  // given the fallback name.
  meterd::Actor me = meterd::AdminActor(::getuid());
  EXPECT_EQ(static_cast<int64_t>(::getuid()), me.uid);
  EXPECT_EQ(::getuid() == 0 ? "root" : me.name, me.name);
  EXPECT_FALSE(me.name.starts_with("uid ")) << me.name;
  // A uid with no user is named "uid " followed by the number.
  meterd::Actor nobody = meterd::AdminActor(3'999'999'999u);
  EXPECT_EQ("uid 3999999999", nobody.name);
}

// The parameter text itself ends each test name.
INSTANTIATE_TEST_SUITE_P(Stores, AuditTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
