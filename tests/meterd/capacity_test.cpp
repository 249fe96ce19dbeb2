// The capacity report against a hand count: one Monday of history written through the ledger,
// read back by the reader on both stores (and the web view's other listings with it), in a zone five hours behind UTC so that working
// hours are the service's local hours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "meterd/admin/capacity.h"
#include "meterd/admin/reader.h"
#include "meterd/ledger/ledger.h"
#include "meterd/store/store.h"
#include "tests/support/postgres_cluster.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Monday 2 March 2026, 06:00 in the zone below; the period runs to 20:00, so 10 of its 14 hours
// are working hours (08:00-18:00).
constexpr const char* kZone = "EST5";
constexpr int64_t kMonday0600 = 1772449200;
constexpr int64_t kFrom = kMonday0600, kTo = kMonday0600 + 14 * 3600, kNow = kTo + 3600;
constexpr int64_t At(int hour, int minute = 0) { return kMonday0600 + (hour - 6) * 3600 + minute * 60; }

class CapacityTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", kZone, 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override {
    char pattern[] = "/tmp/capacityXXXXXX";
    folder = ::mkdtemp(pattern);
    if (GetParam() == "postgresql") {
      if (!cluster) cluster = new testsupport::PostgresCluster();
      ASSERT_TRUE(cluster->Ok()) << cluster->Error();
      std::string name = "capacity" + std::to_string(++databases);
      ASSERT_TRUE(cluster->CreateDatabase(name)) << cluster->Error();
      spec = reading = cluster->Uri(name);
    } else {
      spec = "sqlite:" + folder + "/meterd.db";
      reading = folder + "/meterd.db";
    }
    WriteHistory();
    reader = std::make_unique<meterd::Reader>(reading);
  }
  void TearDown() override {
    reader.reset();
    fs::remove_all(folder);
  }

  // IDLE (5 licences) is used by one person for two hours. FULL (2) is full 09:00-12:00 and,
  // outside working hours, 06:00-07:00; carol is refused at 10:00 and never gets it, dave at
  // 11:55 and gets it at 12:01; erin is refused by a rule. WAITED (1) is held by alice
  // 08:00-13:00; bob is refused at 08:30, waits from 08:31 and gets it at 13:02 (4 h 31 min),
  // carol waits from 09:00 and gets it at 15:01 (6 h 01 min) and keeps it; erin waits from
  // 16:00 to the end. HELD (1) is alice's 09:00-11:30; bob is refused at 09:10 and waits, and
  // the seat held for him from 11:30 is never taken. GONE is alice's 09:00-10:00 and no longer
  // metered from 10:30. GREW has 1 licence, held by alice 09:00-10:00, and 3 from 10:30, two of
  // them held 11:00-12:00. CALC is only reported.
  void WriteHistory() {
    auto store = meterd::OpenStore(spec, "here");
    meterd::Settings settings;
    settings.instance = "here";
    meterd::Ledger ledger(*store, settings);
    std::vector<meterd::Notification> out;
    std::string error;
    store->Begin();
    for (auto [name, seats, reportOnly] : {std::tuple{"IDLE", 5, false}, {"FULL", 2, false}, {"WAITED", 1, false},
                                           {"HELD", 1, false}, {"GONE", 1, false},
                                           {"GREW", 1, false}, {"CALC", 1, true}})
      ASSERT_TRUE(ledger.AddApp(name, seats, reportOnly, kFrom - 86400, out, error)) << error;
    ledger.AddRule("FULL", "erin@*@*", false);
    auto agent = [&](const char* user, uint8_t host) -> meterd::Registration& {
      meterd::Address rpc{127, 0, 0, host, 0x30, 0x01}, notify{127, 0, 0, host, 0x30, 0x02};
      meterd::Registration& r = *ledger.Register(std::string(user) + "#id", user, rpc, kFrom - 3600);
      ledger.SetNotifyAddress(r, notify);
      return r;
    };
    meterd::Registration &alice = agent("alice@Sales@Acme", 1), &bob = agent("bob@Sales@Acme", 2),
                         &carol = agent("carol@Sales@Acme", 3), &dave = agent("dave@Sales@Acme", 4),
                         &erin = agent("erin@Sales@Acme", 5);
    auto request = [&](meterd::Registration& r, const char* app, int64_t t, uint16_t verdict) {
      meterd::RequestResult result = ledger.Request(r, app, t);
      EXPECT_EQ(verdict, result.verdict) << r.user << " " << app << " at " << t;
      return result.appNumber;
    };
    auto join = [&](meterd::Registration& r, uint16_t app, int64_t t) { EXPECT_EQ(0, ledger.Join(r, app, t, out)); };
    const uint16_t granted = meterd::kOk, full = meterd::kAllCopiesInUse;

    request(alice, "FULL", At(6), granted);
    request(bob, "FULL", At(6), granted);
    ledger.Return(alice, "FULL", At(7), out);
    ledger.Return(bob, "FULL", At(7), out);
    request(alice, "WAITED", At(8), granted);
    uint16_t waited = request(bob, "WAITED", At(8, 30), full);
    join(bob, waited, At(8, 31));
    request(alice, "FULL", At(9), granted);
    request(bob, "FULL", At(9), granted);
    request(alice, "IDLE", At(9), granted);
    request(alice, "HELD", At(9), granted);
    request(alice, "GONE", At(9), granted);
    request(alice, "GREW", At(9), granted);
    request(carol, "WAITED", At(9), full);
    join(carol, waited, At(9));
    uint16_t held = request(bob, "HELD", At(9, 10), full);
    join(bob, held, At(9, 10));
    request(carol, "FULL", At(10), full);
    ledger.Return(alice, "GONE", At(10), out);
    ledger.Return(alice, "GREW", At(10), out);
    request(erin, "FULL", At(10, 30), meterd::kDeniedByRule);
    ASSERT_TRUE(ledger.RemoveApp("GONE", At(10, 30), out, error)) << error;
    ASSERT_TRUE(ledger.SetSeats("GREW", 3, At(10, 30), out, error)) << error;
    request(alice, "GREW", At(11), granted);
    request(bob, "GREW", At(11), granted);
    ledger.Return(alice, "IDLE", At(11), out);
    ledger.Return(alice, "HELD", At(11, 30), out);
    request(dave, "FULL", At(11, 55), full);
    ledger.Return(alice, "FULL", At(12), out);
    ledger.Return(bob, "FULL", At(12), out);
    ledger.Return(alice, "GREW", At(12), out);
    ledger.Return(bob, "GREW", At(12), out);
    request(dave, "FULL", At(12, 1), granted);
    ledger.Return(dave, "FULL", At(12, 30), out);
    ledger.Return(alice, "WAITED", At(13), out);  // held for bob
    request(bob, "WAITED", At(13, 2), granted);
    ledger.Return(bob, "WAITED", At(15), out);  // held for carol
    request(carol, "WAITED", At(15, 1), granted);
    request(erin, "WAITED", At(16), full);
    join(erin, waited, At(16));
    ledger.RecordRun(alice, 1, "CALC", At(9));
    store->Commit();
  }

  json Report(meterd::CapacityOptions options) {
    options.from = kFrom;
    options.to = kTo;
    return meterd::Capacity(*reader, options, kNow);
  }
  static const json& Program(const json& report, const std::string& name) {
    for (auto& p : report["programs"])
      if (p["name"] == name) return p;
    static const json kNone;
    ADD_FAILURE() << "no row for " << name;
    return kNone;
  }

  static inline testsupport::PostgresCluster* cluster = nullptr;
  static inline int databases = 0;
  std::string folder, spec, reading;
  std::unique_ptr<meterd::Reader> reader;
};

TEST_P(CapacityTest, TheReportAgreesWithAHandCount) {
  json report = Report({});
  EXPECT_EQ(10, report["working_hours"]);
  EXPECT_EQ(json({1, 2, 3, 4, 5}), report["work_days"]);
  ASSERT_EQ(6u, report["programs"].size()) << "CALC is only reported: " << report.dump();
  struct Row {
    const char* name;
    json licences, recommended, peak, neverUsed, hoursAtLimit, refusals, trueRefusals, joined, served, medianWait,
        p90Wait;
  };
  for (const Row& c : {
           Row{"IDLE", 5, 1, 1, 4, 0, 0, 0, 0, 0, nullptr, nullptr},
           // Its two seats in use 06:00-07:00 are outside working hours; erin's refusal was a rule's.
           Row{"FULL", 2, 3, 2, 0, 3, 2, 1, 0, 0, nullptr, nullptr},
           Row{"WAITED", 1, 3, 1, 0, 10, 3, 3, 3, 2, 4 * 3600 + 31 * 60, 6 * 3600 + 60},
           Row{"HELD", 1, 2, 1, 0, 3, 1, 1, 1, 0, nullptr, nullptr},
           // Its history stays; it has no licences to be at or to leave unused.
           Row{"GONE", nullptr, 1, 1, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr},
           // At its limit while it had one licence; today's three are what is left unused.
           Row{"GREW", 3, 2, 2, 1, 1, 0, 0, 0, 0, nullptr, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    const json& p = Program(report, c.name);
    EXPECT_EQ(c.licences, p["licences"]);
    EXPECT_EQ(c.recommended, p["recommended"]);
    EXPECT_EQ(c.peak, p["peak"]);
    EXPECT_EQ(c.neverUsed, p["never_used"]);
    EXPECT_EQ(c.hoursAtLimit, p["hours_at_limit"]);
    EXPECT_DOUBLE_EQ(c.hoursAtLimit.get<double>() / 10, p["share_at_limit"].get<double>());
    EXPECT_EQ(c.refusals, p["refusals"]);
    EXPECT_EQ(c.trueRefusals, p["true_refusals"]);
    EXPECT_EQ(c.joined, p["joined"]);
    EXPECT_EQ(c.served, p["served"]);
    EXPECT_EQ(c.medianWait, p["median_wait"]);
    EXPECT_EQ(c.p90Wait, p["p90_wait"]);
  }
  // Hour by hour from 06:00 local, a seat returned on the hour not counted in the next.
  EXPECT_EQ(json({2, 0, 0, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0}), Program(report, "FULL")["hourly_peak"]);
  EXPECT_EQ(json::array({json{kFrom, 2}}), Program(report, "FULL")["licence_steps"]);
  EXPECT_EQ(json::array({json{kFrom, 1}, json{At(10, 30), 3}}), Program(report, "GREW")["licence_steps"]);
  EXPECT_EQ(kFrom, report["chart"]["start"]);
  EXPECT_EQ(3600, report["chart"]["step"]);
}

// Asked for, the demand hour by hour, from 06:00 local as the chart: what was in use, who was
// refused or waited at once, and the licences in force (the fewest within the hour).
TEST_P(CapacityTest, TheHourlyDemandIsGivenOnRequest) {
  EXPECT_FALSE(Program(Report({}), "FULL").contains("hourly")) << "only on request";
  meterd::CapacityOptions options;
  options.hourly = true;
  json report = Report(options);
  const json& full = Program(report, "FULL")["hourly"];
  EXPECT_EQ(Program(report, "FULL")["hourly_peak"], full["in_use"]);
  // Carol refused at 10:00, dave at 11:55 and served at 12:01; the two seats held on.
  EXPECT_EQ(json({2, 0, 0, 2, 3, 3, 1, 0, 0, 0, 0, 0, 0, 0}), full["demand"]);
  EXPECT_EQ(json({0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}), full["wanting"]);
  EXPECT_EQ(json(std::vector<int>(14, 2)), full["licences"]);
  // GREW had one licence until 10:30, three after.
  EXPECT_EQ(json({1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3}), Program(report, "GREW")["hourly"]["licences"]);
  EXPECT_EQ(json(std::vector<std::nullptr_t>(14, nullptr)), Program(report, "GONE")["hourly"]["licences"]);
}

// The web view's listings and tables read the same history alike on either store.
TEST_P(CapacityTest, TheWebViewsListingsReadAlikeOnEitherStore) {
  auto users = [](const json& rows, const char* key = "user") {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r[key].get<std::string>().substr(0, r[key].get<std::string>().find('@')));
    return out;
  };
  json agents = reader->AgentsPage(meterd::PageAsk{1, 2, "", "user", true});
  EXPECT_EQ(5, agents["total"]);
  EXPECT_EQ((std::vector<std::string>{"erin", "dave"}), users(agents["rows"]));
  json first = reader->AgentsAfter(0, 2);
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), users(first["rows"]));
  ASSERT_FALSE(first["next"].is_null());
  json rest = reader->AgentsAfter(first["next"].get<int64_t>(), 10);
  EXPECT_EQ((std::vector<std::string>{"carol", "dave", "erin"}), users(rest["rows"]));
  EXPECT_TRUE(rest["next"].is_null());
  EXPECT_EQ("127.0.0.3:12289", rest["rows"][0]["address"]);

  json waited = reader->Holders("WAITED", meterd::PageAsk{});
  EXPECT_EQ((std::vector<std::string>{"carol"}), users(waited["holders"]["rows"]));
  EXPECT_EQ((std::vector<std::string>{"erin"}), users(waited["waiters"]["rows"]));
  EXPECT_EQ(At(15, 1), waited["holders"]["rows"][0]["since"]);

  meterd::PageAsk byTime{1, 100, "", "time", false};
  json waits = reader->UsageTable("waits", kFrom, kTo, kNow, 0, "", "", &byTime);
  ASSERT_EQ(4, waits["total"]);
  EXPECT_EQ((std::vector<std::string>{"bob", "carol", "bob", "erin"}), users(waits["rows"]));
  EXPECT_EQ(4 * 3600 + 31 * 60, waits["rows"][0]["waited"]);
  EXPECT_EQ(6 * 3600 + 60, waits["rows"][1]["waited"]);
  EXPECT_TRUE(waits["rows"][2]["waited"].is_null()) << "the seat held for bob was never taken";
  EXPECT_EQ("HELD", waits["rows"][2]["program"]);

  meterd::PageAsk page;
  json full = reader->UsageTable("users", kFrom, kTo, kNow, 0, "FULL", "alice", &page);
  ASSERT_EQ(1, full["total"]);
  EXPECT_EQ(2, full["rows"][0]["grants"]);
  EXPECT_EQ(4 * 3600, full["rows"][0]["seconds"]);
  json days = reader->UsageTable("days", kFrom, kTo, kNow, -5 * 3600, "IDLE", "", &page);
  ASSERT_EQ(1, days["total"]) << "one local day";
  EXPECT_EQ("2026-03-02", days["rows"][0]["day"]);
  EXPECT_EQ(1, days["rows"][0]["peak"]);

  json whole = reader->Report(kFrom, kTo, kNow);
  meterd::PageAsk part{2, 3, "", "", false};
  json second = reader->Report(kFrom, kTo, kNow, &part);
  EXPECT_EQ(whole["rows"].size(), second["rows_total"].get<size_t>());
  ASSERT_EQ(3u, second["rows"].size());
  EXPECT_EQ(whole["rows"][3], second["rows"][0]);
  EXPECT_EQ(2, whole["peak"]["FULL"]);

  json usage = reader->Usage(kFrom, kTo, kNow, -5 * 3600, "FULL");
  ASSERT_EQ(1u, usage["programs"].size());
  EXPECT_EQ(2, usage["programs"][0]["seats"]);
  int64_t highest = 0;
  for (auto& point : usage["programs"][0]["series"]) highest = std::max(highest, point[1].get<int64_t>());
  EXPECT_EQ(2, highest);

  json now = reader->NowSummary("", kNow);
  ASSERT_FALSE(now["programs"].empty());
  EXPECT_EQ("WAITED", now["programs"][0]["name"]) << "its one seat taken and erin waiting: the most pressed";
  EXPECT_EQ(1, now["programs"][0]["waiting"]);
  EXPECT_EQ(5, now["metered"]) << "GONE is no longer metered";
}

// Demand per working hour, 08:00 to 17:00: IDLE 0 1 1 0 0 0 0 0 0 0, FULL 0 2 3 3 1 0 0 0 0 0,
// WAITED 2 3 3 3 3 2 2 1 2 2, HELD 0 2 2 2 0 0 0 0 0 0 (bob wanted it until his turn came).
TEST_P(CapacityTest, TheRecommendedCountCoversTheGivenShareOfWorkingHours) {
  struct Case {
    const char* share;
    json idle, full, waited, held;
  };
  for (const Case& c : {Case{"95", 1, 3, 3, 2}, Case{"80", 0, 2, 3, 2}, Case{"50", 0, 0, 2, 0}, Case{"100", 1, 3, 3, 2}}) {
    SCOPED_TRACE(c.share);
    json report = Report(meterd::ReadCapacityOptions(
        [&](const char* name) { return std::string(name) == "share" ? std::optional<std::string>(c.share) : std::nullopt; },
        kNow));
    EXPECT_EQ(c.idle, Program(report, "IDLE")["recommended"]);
    EXPECT_EQ(c.full, Program(report, "FULL")["recommended"]);
    EXPECT_EQ(c.waited, Program(report, "WAITED")["recommended"]);
    EXPECT_EQ(c.held, Program(report, "HELD")["recommended"]);
  }
}

TEST_P(CapacityTest, WorkingHoursAreTheServicesLocalHoursOnTheGivenDays) {
  meterd::CapacityOptions afternoon;
  afternoon.startHour = 10;
  afternoon.endHour = 20;
  json report = Report(afternoon);
  EXPECT_EQ(10, report["working_hours"]);
  EXPECT_EQ(2, Program(report, "FULL")["hours_at_limit"]);  // 10:00 and 11:00; 09:00 is before work

  meterd::CapacityOptions weekend;
  weekend.workDays = 1u << 0 | 1u << 6;
  report = Report(weekend);
  EXPECT_EQ(0, report["working_hours"]);
  EXPECT_EQ(nullptr, Program(report, "FULL")["recommended"]) << "no working hour to cover";
  EXPECT_EQ(2, Program(report, "FULL")["peak"]) << "the peak is over the whole period";
}

INSTANTIATE_TEST_SUITE_P(Stores, CapacityTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(CapacityOptionsTest, ReadsThePeriodAndWorkingHoursAndRefusesNonsense) {
  constexpr int64_t kNowHere = 1800000000;
  using Params = std::map<std::string, std::string>;
  auto read = [](const Params& params) {
    return meterd::ReadCapacityOptions(
        [&](const char* name) {
          auto it = params.find(name);
          return it == params.end() ? std::nullopt : std::optional(it->second);
        },
        kNowHere);
  };
  meterd::CapacityOptions o = read({});
  EXPECT_EQ(kNowHere - 30 * 86400, o.from);
  EXPECT_EQ(kNowHere, o.to);
  EXPECT_EQ(0b0111110u, o.workDays);
  EXPECT_EQ(8, o.startHour);
  EXPECT_EQ(18, o.endHour);
  EXPECT_DOUBLE_EQ(0.95, o.share);
  o = read({{"days", "7"}, {"to", "1700000000"}, {"work_days", "1,3,6-7"}, {"work_hours", "0-24"}, {"share", "87.5"}});
  EXPECT_EQ(1700000000 - 7 * 86400, o.from);
  EXPECT_EQ(0b1001011u, o.workDays);
  EXPECT_EQ(0, o.startHour);
  EXPECT_EQ(24, o.endHour);
  EXPECT_DOUBLE_EQ(0.875, o.share);
  EXPECT_FALSE(o.hourly);
  EXPECT_TRUE(read({{"hourly", "1"}}).hourly);

  for (const Params& bad : {Params{{"days", "0"}}, Params{{"days", "401"}}, Params{{"days", "7"}, {"from", "1"}},
                            Params{{"from", "1800000001"}}, Params{{"to", "x"}}, Params{{"work_days", "0-5"}},
                            Params{{"work_days", "5-1"}}, Params{{"work_days", "1,,2"}}, Params{{"work_days", "mon"}},
                            Params{{"work_hours", "18-8"}}, Params{{"work_hours", "8-8"}}, Params{{"work_hours", "8-25"}},
                            Params{{"share", "0"}}, Params{{"share", "101"}}, Params{{"share", "nan"}},
                            Params{{"share", ""}}, Params{{"hourly", "yes"}}}) {
    SCOPED_TRACE(bad.begin()->first + "=" + bad.begin()->second);
    EXPECT_THROW(read(bad), std::invalid_argument);
  }
}

}  // namespace
