// The web view's JSON API, CSV and /metrics against a real meterd with ten days of history,
// its access rules, and the admin socket's reader: listings that never end meterd, a slow
// admin client that stalls nothing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "meterd/admin/paging.h"
#include "meterd/store/store.h"
#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "tests/meterd/dashboard_history.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/meterd/simulated_agent.h"

namespace {

using nlohmann::json;
using testsupport::MeterdProcess;
using testsupport::SimulatedAgent;
using Clock = std::chrono::steady_clock;

std::pair<std::string, int> HostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
}

std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    for (size_t k = 0; k < 4; ++k) out += i + k <= in.size() ? kDigits[(n >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

using testsupport::Eventually;

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rpc::ResetTransport();
    now = static_cast<int64_t>(std::time(nullptr));
    testsupport::WriteHistory(meterd.Folder() + "/data", now);
    ASSERT_TRUE(meterd.Start());
    ASSERT_FALSE(meterd.Http().empty());
    auto [host, port] = HostPort(meterd.Http());
    web = std::make_unique<httplib::Client>(host, port);
    web->set_read_timeout(30, 0);
  }
  void TearDown() override {
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
  }
  json Get(const std::string& path) {
    auto res = web->Get(path);
    if (!res || res->status != 200) {
      ADD_FAILURE() << path << ": " << (res ? res->status : -1);
      return json();
    }
    return json::parse(res->body, nullptr, false);
  }
  json Ctl(const std::string& args) {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl("--json " + args, &out)) << out;
    return json::parse(out, nullptr, false);
  }
  // A live agent of this test, named as a Windows workstation would send an odd name.
  RegistrationRecord Register(const char* user) {
    RegistrationRecord r{};
    std::strncpy(r.userName, user, 63);
    r.nonce.bytes[0] = 0x42;
    EXPECT_EQ(0, rpcRegisterAgent(meterd.Rpc().data(), r));
    return r;
  }
  uint16_t Request(const RegistrationRecord& r, const char* program) {
    AppRecord record{};
    std::strncpy(record.application, program, 259);
    std::memcpy(record.userName, r.userName, 64);
    record.applicationNumber = kAnyApplication;
    record.registrationNumber = r.registrationNumber;
    record.agentNumber = r.agentNumber;
    uint16_t status = rpcRequestApplication(meterd.Rpc().data(), record);
    return status ? status : record.verdict;
  }

  MeterdProcess meterd{{"--http", "127.0.0.1:0"}};
  int64_t now = 0;
  std::unique_ptr<httplib::Client> web;
};

TEST_F(DashboardTest, ApiAnswersWhatMeterctlPrints) {
  ASSERT_EQ(0, meterd.Ctl("rules deny '*@Guests@Acme' --app EDIT"));
  std::string from = std::to_string(now - 11 * 86400), to = std::to_string(now);
  struct Case {
    std::string path, args;
  } cases[] = {
      {"/api/apps", "apps"},
      {"/api/rules", "rules"},
      {"/api/status", "status"},
      {"/api/agents", "agents"},
      {"/api/report?from=" + from + "&to=" + to, "report --from " + from + " --to " + to},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // meterd may expire the history's registrations at any moment after its start: the two
    // must agree once nothing changes between them.
    json api, ctl;
    EXPECT_TRUE(Eventually([&] {
      api = Get(c.path);
      ctl = Ctl(c.args);
      return api == ctl && api == Get(c.path);
    })) << api.dump() << "\n" << ctl.dump();
  }
  json report = Get("/api/report?from=" + from + "&to=" + to);
  EXPECT_EQ(2, report["peak"]["XCLOCK"]);
  std::map<std::string, json> byUser;
  for (auto& r : report["rows"])
    if (r["app"] == "XCLOCK") byUser[r["user"]] = r;
  EXPECT_EQ(10, byUser[testsupport::kPlainUser]["grants"]);
  EXPECT_EQ(10, byUser[testsupport::kOddUserShown]["grants"]);
  EXPECT_EQ(10, byUser[testsupport::kFormulaUser]["denials"]);
  EXPECT_EQ(10 * 8 * 3600, byUser[testsupport::kPlainUser]["seconds"]);
}

TEST_F(DashboardTest, UsageShowsSeatsAgainstLicencesPerDayAndPerUser) {
  std::string period = "from=" + std::to_string(now - 11 * 86400) + "&to=" + std::to_string(now);
  json usage = Get("/api/usage?" + period);
  std::map<std::string, json> programs;
  for (auto& p : usage["programs"]) programs[p["name"]] = p;
  ASSERT_EQ(2u, programs.size()) << "CALC is only reported";
  EXPECT_EQ(2, programs["XCLOCK"]["seats"]);
  EXPECT_EQ(1, programs["EDIT"]["seats"]);
  int64_t highest = 0, points = 0;
  for (auto& point : programs["XCLOCK"]["series"]) highest = std::max<int64_t>(highest, point[1]), ++points;
  EXPECT_EQ(2, highest);
  EXPECT_LE(points, 400);
  int denialDays = 0, busyDays = 0;
  for (auto& d : usage["days"]) {
    if (d["program"] != "XCLOCK") continue;
    denialDays += d["denials"] == 1;
    busyDays += d["peak"] == 2;
  }
  EXPECT_EQ(10, denialDays);
  EXPECT_EQ(10, busyDays);
  bool reported = false;
  for (auto& r : usage["rows"])
    if (r["app"] == "C:\\TOOLS\\NOTEPAD.EXE") {
      reported = true;
      EXPECT_TRUE(r["report_only"].get<bool>());
      EXPECT_EQ(10, r["runs"]);
      EXPECT_EQ(36000, r["seconds"]);
    }
  EXPECT_TRUE(reported);

  auto csv = web->Get("/api/usage.csv?table=users&" + period);
  ASSERT_TRUE(csv);
  ASSERT_EQ(200, csv->status);
  EXPECT_EQ(0u, csv->body.find("program,user,grants,denials,runs,seconds\r\n"));
  EXPECT_NE(std::string::npos, csv->body.find(std::string("\"") + testsupport::kOddUserShown + "\",10,0,0,72000"));
  EXPECT_NE(std::string::npos, csv->body.find("\"'=SUM(A1)@Sales@Acme\",0,10,0,0")) << "a formula is never run";
  for (const char* table : {"reported", "days", "concurrent"}) {
    auto r = web->Get(std::string("/api/usage.csv?table=") + table + "&" + period);
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << table;
  }

  // Periods are checked before anything is computed from them, on every endpoint that takes one.
  const char* bad[] = {"from=abc",
                       "from=10&to=5",
                       "from=0&to=40000000",
                       "utc_offset=99999",
                       "from=-9223372036854775808&to=9223372036854775807",
                       "from=-9223372036854775808",
                       "to=-9223372036854775808",
                       "from=9223372036854775000&to=9223372036854775807",
                       "from=253402300000&to=253402300800",
                       "from=-86400&to=0"};
  for (const char* endpoint : {"/api/usage?", "/api/report?", "/api/usage.csv?table=days&"})
    for (const char* query : bad) {
      auto r = web->Get(std::string(endpoint) + query);
      ASSERT_TRUE(r) << endpoint << query;
      EXPECT_EQ(400, r->status) << endpoint << query << ": " << r->body;
    }
  auto latest = web->Get("/api/usage?from=253402214400&to=253402300799");
  ASSERT_TRUE(latest);
  ASSERT_EQ(200, latest->status);
  EXPECT_NE(std::string::npos, latest->body.find("\"9999-12-31\"")) << "the last day that can be named";
  auto r = web->Get("/api/usage.csv?table=nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(400, r->status);
  // Loopback without a token serves only loopback names (no DNS rebinding).
  for (auto [host, status] : {std::pair{"evil.example:80", 403}, {"localhost:1", 200}, {"127.0.0.9", 200}}) {
    auto h = web->Get("/api/apps", {{"Host", host}});
    ASSERT_TRUE(h) << host;
    EXPECT_EQ(status, h->status) << host;
  }
  EXPECT_TRUE(meterd.Running());
}

TEST_F(DashboardTest, LiveSeatsOddNamesAndMetrics) {
  RegistrationRecord odd = Register(testsupport::kOddUser);
  uint32_t channel = 0;
  uint8_t channelAddress[16] = {};
  ASSERT_EQ(0, VnsOpenSocket(&channel, 3, 1, -1, channelAddress, 0));
  ASSERT_EQ(0, rpcRegisterNotifyAddress(meterd.Rpc().data(), odd.agentNumber, channelAddress));
  ASSERT_EQ(0, Request(odd, "XCLOCK"));
  ASSERT_EQ(0, Request(odd, "C:\\X11\\XCLOCK.EXE"));
  ASSERT_EQ(11008, Request(odd, "xclock"));

  // Every listing shows the Windows-1252 name, as a table and as JSON, and meterd lives on.
  for (const char* args : {"agents", "status", "report", "--json agents", "--json status", "--json report"}) {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl(args, &out)) << args << ": " << out;
    EXPECT_NE(std::string::npos, out.find("J\u00fcrgen")) << args;
  }
  json status = Get("/api/status");
  ASSERT_TRUE(status.is_array());
  EXPECT_EQ(2, status[0]["in_use"]);
  EXPECT_EQ(testsupport::kOddUserShown, status[0]["holders"][0]["user"]);
  EXPECT_EQ("127.0.0.1", status[0]["holders"][0]["workstation"]);

  ASSERT_EQ(0, meterd.Ctl("send 'Backup at ten'"));
  std::string metrics;
  auto has = [&](const std::string& line) { return metrics.find(line) != std::string::npos; };
  EXPECT_TRUE(Eventually([&] {
    auto res = web->Get("/metrics");
    metrics = res ? res->body : "";
    return has("meterd_notifications_sent_total ") && !has("meterd_notifications_sent_total 0\n");
  })) << metrics;
  EXPECT_EQ(0u, metrics.find("# HELP"));
  for (const char* line : {
           "meterd_program_seats{program=\"XCLOCK\"} 2\n",
           "meterd_program_in_use{program=\"XCLOCK\"} 2\n",
           "meterd_program_held{program=\"XCLOCK\"} 0\n",
           "meterd_program_waiting{program=\"EDIT\"} 0\n",
           "meterd_calls_total{procedure=\"register_agent\",result=\"0\"} 1\n",
           "meterd_calls_total{procedure=\"request_application\",result=\"0\"} 2\n",
           "meterd_calls_total{procedure=\"request_application\",result=\"11008\"} 1\n",
           "meterd_denials_total{reason=\"all_copies_in_use\"} 1\n",
           "meterd_denials_total{reason=\"rule\"} 0\n",
           "meterd_calls_total{procedure=\"register_notify_address\",result=\"0\"} 1\n",
           "meterd_call_latency_seconds_count 5\n",
           "meterd_call_latency_seconds_bucket{le=\"+Inf\"} 5\n",
           "# TYPE meterd_store_commit_seconds histogram\n",
           "# TYPE meterd_registrations gauge\n",
       })
    EXPECT_TRUE(has(line)) << line << metrics;
  EXPECT_FALSE(has("program=\"CALC\"")) << "only metered programs have seats";
  VnsCloseSocket(channel);
}

// One byte and then silence: the call loop and other admin clients go on, and the silent
// client is dropped at its deadline. Requests that fail are answered as errors.
TEST_F(DashboardTest, AdminClientsNeitherStallNorEndMeterd) {
  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, meterd.Socket().c_str());
  ASSERT_EQ(0, ::connect(slow, reinterpret_cast<sockaddr*>(&un), sizeof un));
  ASSERT_EQ(1, ::send(slow, "{", 1, MSG_NOSIGNAL));

  RegistrationRecord plain = Register(testsupport::kPlainUser);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, rpcKeepAlive(meterd.Rpc().data(), plain.agentNumber)) << i;
  std::string out;
  EXPECT_EQ(0, meterd.Ctl("apps", &out)) << out;
  EXPECT_EQ(0, meterd.Ctl("apps seats EDIT 3", &out)) << out;
  EXPECT_EQ(3, Get("/api/apps")[1]["seats"]);

  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 20000)) << "the silent client was never dropped";
  char byte;
  EXPECT_EQ(0, ::recv(slow, &byte, 1, 0));
  ::close(slow);

  auto ask = [&](const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un));
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[512];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return json::parse(answer, nullptr, false);
  };
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {"not json\n", "not JSON"},
      {"[1,2]\n", "no command"},
      {"{\"cmd\":\"nothing\"}\n", "unknown command: nothing"},
      {"{\"cmd\":\"report\",\"from\":\"x\"}\n", nullptr},
      {"{\"cmd\":\"apps.add\",\"name\":\"X\",\"seats\":\"two\"}\n", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request);
    json reply = ask(c.request);
    ASSERT_TRUE(reply.is_object());
    EXPECT_FALSE(reply["ok"].get<bool>());
    if (c.error) {
      EXPECT_EQ(std::string(c.error), reply.value("error", std::string()));
    }
  }
  EXPECT_EQ(0, rpcKeepAlive(meterd.Rpc().data(), plain.agentNumber));
  EXPECT_TRUE(meterd.Running());
}

// The long tables come a page at a time, searched and sorted by meterd; a page is bounded
// whatever is asked, and a request without paging keeps the old whole answer.
TEST_F(DashboardTest, LongTablesArePagedSearchedSortedAndBounded) {
  std::vector<SimulatedAgent> agents(12);
  for (size_t i = 0; i < agents.size(); ++i)
    ASSERT_EQ(0, agents[i].Register(meterd.Rpc().data(), "pager-" + std::to_string(i) + "@Sales@Acme"));
  EXPECT_TRUE(Get("/api/agents").is_array()) << "no paging asked: the whole list, as meterctl prints it";
  struct Case {
    std::string query;
    int64_t total;
    std::vector<std::string> users;  // the page's users, in order
  } cases[] = {
      // Whole names compared: "pager-10@..." comes before "pager-1@...".
      {"search=pager-&size=5&sort=user", 12, {"pager-0", "pager-10", "pager-11", "pager-1", "pager-2"}},
      {"search=pager-&size=5&page=3&sort=user", 12, {"pager-8", "pager-9"}},
      {"search=pager-&size=5&page=4&sort=user", 12, {}},
      {"search=PAGER-1&sort=user&order=desc", 3, {"pager-1", "pager-11", "pager-10"}},
      {"search=nobody-at-all", 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    json page = Get("/api/agents?" + c.query);
    EXPECT_EQ(c.total, page["total"]);
    EXPECT_GE(page["agents"].get<int64_t>(), 12);
    std::vector<std::string> users;
    for (auto& a : page["rows"]) {
      users.push_back(a["user"].get<std::string>().substr(0, a["user"].get<std::string>().find('@')));
      EXPECT_FALSE(a["instance"].get<std::string>().empty()) << "the instance is named";
    }
    EXPECT_EQ(c.users, users);
  }
  // Without a sort, the table's own order (registration), and pages neither repeat nor skip.
  std::vector<json> all;
  for (int page = 1; page <= 3; ++page) {
    json answer = Get("/api/agents?search=pager-&size=5&page=" + std::to_string(page));
    for (auto& a : answer["rows"]) all.push_back(a);
  }
  ASSERT_EQ(12u, all.size());
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ("pager-" + std::to_string(i) + "@Sales@Acme", all[i]["user"]) << i;

  std::string period = "from=" + std::to_string(now - 11 * 86400) + "&to=" + std::to_string(now);
  json usage = Get("/api/usage?" + period + "&size=2");
  EXPECT_EQ(2u, usage["rows"].size());
  EXPECT_EQ(4, usage["rows_total"]) << "XCLOCK of three users, NOTEPAD of one";
  json charts = Get("/api/usage?" + period + "&rows=0");
  EXPECT_TRUE(charts["rows"].empty());
  EXPECT_FALSE(charts.contains("rows_total"));
  EXPECT_EQ(usage["programs"], charts["programs"]) << "the charts' series, as with rows";
  EXPECT_EQ(usage["days"], charts["days"]);
  json odd = Get("/api/usage/table?table=users&user=j%C3%BCrgen&" + period);
  ASSERT_EQ(1, odd["total"]);
  EXPECT_EQ(testsupport::kOddUserShown, odd["rows"][0]["user"]);
  json edit = Get("/api/usage/table?table=days&program=edit&sort=day&order=desc&" + period);
  ASSERT_GE(edit["total"].get<int64_t>(), 11);
  EXPECT_EQ("EDIT", edit["rows"][0]["program"]);
  EXPECT_GT(edit["rows"][0]["day"], edit["rows"][1]["day"]);
  auto csv = web->Get("/api/usage.csv?table=users&user=alice&" + period);
  ASSERT_TRUE(csv);
  EXPECT_EQ(std::string::npos, csv->body.find("SUM(A1)")) << "the CSV is filtered as the page is";
  EXPECT_NE(std::string::npos, csv->body.find("alice@Sales@Acme"));

  // Whatever is asked, a page is bounded; what a table cannot do is refused before any work.
  const char* bad[] = {"/api/agents?size=0", "/api/agents?size=501", "/api/agents?page=0", "/api/agents?page=x",
                       "/api/agents?sort=password", "/api/agents?sort=user&order=up",
                       "/api/usage/table?table=secrets", "/api/usage/table?table=users&sort=time",
                       "/api/usage?size=100000", "/api/usage?rows=5", "/api/holders?program=NOPE", "/api/holders?program=CALC",
                       "/api/usage.csv?table=secrets"};
  for (const char* path : bad) {
    auto r = web->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(400, r->status) << path << ": " << r->body;
  }
  auto search = web->Get("/api/agents?search=" + std::string(201, 'x'));
  ASSERT_TRUE(search);
  EXPECT_EQ(400, search->status);
  EXPECT_TRUE(meterd.Running());
}

// The Now page's summary: metered programs only, the most pressed first, searched by name;
// holders, seats held and waiters of one program on demand.
// A large site's whole listings come in parts: the web view's each naming the next in a Link
// header, meterctl's put together into what it printed when they came whole.
TEST_F(DashboardTest, WholeListingsComeInPartsThatMeterctlPutsTogether) {
  constexpr int64_t kMany = meterd::kMostRowsAWholePart + 500;  // two parts of each
  {
    meterd::SqliteStore store(meterd.Folder() + "/data/meterd.db");
    store.Begin();
    meterd::Statement reg(store,
                          "INSERT INTO registrations(number, agent, \"user\", identity, rpc_address, last_seen, registered, "
                          "instance) VALUES(?,?,?,?,?,?,?,'elsewhere:3939')");
    meterd::Statement use(store, "INSERT INTO usage(kind, app, \"user\", registration, started, ended) "
                                 "VALUES('seat', 'XCLOCK', ?, 1, ?, ?)");
    for (int64_t i = 0; i < kMany; ++i) {
      std::string user = "many-" + std::to_string(i) + "@Sales@Acme", identity = "many-" + std::to_string(i);
      uint8_t address[6] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x30, 0x39};
      reg.Bind(1, 900000 + i).Bind(2, 60000 + i).Bind(3, user).BindBlob(4, identity.data(), identity.size())
          .BindBlob(5, address, sizeof address).Bind(6, now).Bind(7, now).Run();
      use.Bind(1, user).Bind(2, now - 7200).Bind(3, now - 3600).Run();
    }
    store.Commit();
  }
  auto next = [](const httplib::Result& r) {
    std::string link = r->get_header_value("Link");
    size_t open = link.find('<'), close = link.find('>');
    if (link.empty()) return std::string();
    EXPECT_NE(std::string::npos, link.find("rel=\"next\"")) << link;
    return link.substr(open + 1, close - open - 1);
  };
  json agents = json::array();
  int parts = 0;
  for (std::string path = "/api/agents"; !path.empty(); ++parts) {
    SCOPED_TRACE(path);
    auto r = web->Get(path);
    ASSERT_TRUE(r && r->status == 200);
    json part = json::parse(r->body);
    ASSERT_TRUE(part.is_array());
    EXPECT_LE(part.size(), static_cast<size_t>(meterd::kMostRowsAWholePart));
    for (auto& a : part) agents.push_back(a);
    path = next(r);
  }
  EXPECT_EQ(2, parts);
  EXPECT_EQ(kMany + 3, static_cast<int64_t>(agents.size())) << "the history's three agents and the many";
  EXPECT_EQ(agents, Ctl("agents")) << "meterctl prints the parts as one list, in registration order";
  std::string text;
  ASSERT_EQ(0, meterd.Ctl("agents", &text));
  EXPECT_EQ(kMany + 4, std::count(text.begin(), text.end(), '\n')) << "a heading and a line per agent";

  std::string period = "--from " + std::to_string(now - 11 * 86400) + " --to " + std::to_string(now);
  json report = Ctl("report " + period);
  EXPECT_EQ(kMany + 4, static_cast<int64_t>(report["rows"].size()));
  EXPECT_FALSE(report.contains("rows_total")) << "printed as it was when it came whole";
  json rows = json::array();
  parts = 0;
  for (std::string path = "/api/report?from=" + std::to_string(now - 11 * 86400) + "&to=" + std::to_string(now);
       !path.empty(); ++parts) {
    SCOPED_TRACE(path);
    auto r = web->Get(path);
    ASSERT_TRUE(r && r->status == 200);
    json part = json::parse(r->body);
    EXPECT_EQ(kMany + 4, part["rows_total"]);
    EXPECT_EQ(report["peak"], part["peak"]);
    for (auto& row : part["rows"]) rows.push_back(row);
    path = next(r);
  }
  EXPECT_EQ(2, parts);
  EXPECT_EQ(report["rows"], rows);
  EXPECT_TRUE(meterd.Running());
}

TEST_F(DashboardTest, NowSummaryPutsThePressedFirstAndHoldersComeOnDemand) {
  const uint8_t* service = meterd.Rpc().data();
  SimulatedAgent holder, waiter;
  ASSERT_EQ(0, holder.Register(service, "holder@Sales@Acme"));
  ASSERT_EQ(0, waiter.Register(service, "waiter@Sales@Acme"));
  AppRecord held = holder.Record("C:\\APPS\\EDIT.EXE"), refused = waiter.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, held));
  ASSERT_EQ(0, rpcRequestApplication(service, refused));
  ASSERT_EQ(11008, refused.verdict);
  WaitRecord wait = waiter.Wait(refused.applicationNumber);
  ASSERT_EQ(0, rpcJoinWaitingList(service, wait));

  json summary = Get("/api/now");
  ASSERT_EQ(2u, summary["programs"].size()) << "CALC is only reported";
  EXPECT_EQ(2, summary["metered"]);
  json edit = summary["programs"][0];
  EXPECT_EQ("EDIT", edit["name"]) << "one seat in use and one waiting: the most pressed";
  EXPECT_EQ(1, edit["seats"]);
  EXPECT_EQ(1, edit["in_use"]);
  EXPECT_EQ(1, edit["waiting"]);
  EXPECT_EQ(0, edit["held"]);
  EXPECT_GE(edit["at_limit"].get<double>(), 0.0);
  EXPECT_LE(edit["at_limit"].get<double>(), 1.0);
  json searched = Get("/api/now?search=xcl");
  ASSERT_EQ(1u, searched["programs"].size());
  EXPECT_EQ("XCLOCK", searched["programs"][0]["name"]);

  json who = Get("/api/holders?program=EDIT");
  ASSERT_EQ(1, who["holders"]["total"]);
  EXPECT_EQ("holder@Sales@Acme", who["holders"]["rows"][0]["user"]);
  EXPECT_EQ("127.0.0.1", who["holders"]["rows"][0]["workstation"]);
  EXPECT_EQ("C:\\APPS\\EDIT.EXE", who["holders"]["rows"][0]["path"]);
  ASSERT_EQ(1, who["waiters"]["total"]);
  EXPECT_EQ("waiter@Sales@Acme", who["waiters"]["rows"][0]["user"]);
  EXPECT_EQ(0, Get("/api/holders?program=EDIT&search=nobody")["holders"]["total"]);

  // The seat goes to the waiter: held for it, then taken; the wait is on the Usage page.
  ASSERT_EQ(0, rpcReturnApplication(service, held));
  EXPECT_TRUE(Eventually([&] { return Get("/api/holders?program=EDIT")["held_for"]["total"] == 1; }));
  ASSERT_EQ(0, rpcRequestApplication(service, refused));
  ASSERT_EQ(0, refused.verdict);
  std::string period = "from=" + std::to_string(now - 3600) + "&to=" + std::to_string(now + 3600);
  json waits = Get("/api/usage/table?table=waits&" + period);
  ASSERT_EQ(1, waits["total"]) << waits.dump();
  json w = waits["rows"][0];
  EXPECT_EQ("EDIT", w["program"]);
  EXPECT_EQ("waiter@Sales@Acme", w["user"]);
  ASSERT_FALSE(w["granted"].is_null());
  EXPECT_EQ(w["granted"].get<int64_t>() - w["time"].get<int64_t>(), w["waited"]);
  EXPECT_GE(w["waited"].get<int64_t>(), 0);
  EXPECT_EQ(0, Get("/api/usage/table?table=waits&user=holder&" + period)["total"]);
  auto csv = web->Get("/api/usage.csv?table=waits&" + period);
  ASSERT_TRUE(csv);
  EXPECT_EQ(0u, csv->body.find("time,program,user,granted,waited\r\n"));
  EXPECT_NE(std::string::npos, csv->body.find("\"EDIT\",\"waiter@Sales@Acme\","));
}

TEST(DashboardAccessTest, AnyAddressButLoopbackNeedsThePrivateToken) {
  const std::string token = "correct-horse-battery-staple-42";
  {
    MeterdProcess open({"--http", "0.0.0.0:0"});
    EXPECT_FALSE(open.Start()) << "no token on a non-loopback address";
  }
  {
    MeterdProcess missing({"--http", "127.0.0.1:0", "--http-token-file", "/nonexistent/token"});
    EXPECT_FALSE(missing.Start());
  }
  MeterdProcess meterd;
  std::string file = meterd.Folder() + "/token";
  std::ofstream(file) << token << "\n";
  ::chmod(file.c_str(), 0644);
  {
    MeterdProcess shared({"--http", "0.0.0.0:0", "--http-token-file", file});
    EXPECT_FALSE(shared.Start()) << "a token file others can read";
  }
  ::chmod(file.c_str(), 0600);
  MeterdProcess guarded({"--http", "0.0.0.0:0", "--http-token-file", file});
  ASSERT_TRUE(guarded.Start());
  ASSERT_EQ(0u, guarded.Http().find("0.0.0.0:"));
  // 0.0.0.0 is every address, loopback among them: the test's traffic stays on 127.0.0.1.
  httplib::Client web("127.0.0.1", HostPort(guarded.Http()).second);
  const char* urls[] = {"/", "/now", "/usage", "/agents", "/static/dashboard.js", "/static/chart.min.js",
                        "/api/apps", "/api/rules", "/api/status", "/api/agents", "/api/report", "/api/usage",
                        "/api/usage.csv?table=users", "/metrics", "/no/such/page"};
  struct Credentials {
    const char* name;
    httplib::Headers headers;
    bool admitted;
  } credentials[] = {
      {"none", {}, false},
      {"wrong bearer", {{"Authorization", "Bearer correct-horse-battery-staple-43"}}, false},
      {"a prefix", {{"Authorization", "Bearer correct-horse"}}, false},
      {"the token and more", {{"Authorization", "Bearer " + token + "x"}}, false},
      {"basic, wrong", {{"Authorization", "Basic " + Base64("admin:nope")}}, false},
      {"bearer", {{"Authorization", "Bearer " + token}}, true},
      {"basic", {{"Authorization", "Basic " + Base64("admin:" + token)}}, true},
      {"bearer, the scheme in any case", {{"Authorization", "bEARER " + token}}, true},
      {"basic, the scheme in any case", {{"Authorization", "BASIC " + Base64("admin:" + token)}}, true},
  };
  for (auto& c : credentials)
    for (const char* url : urls) {
      SCOPED_TRACE(std::string(c.name) + " " + url);
      auto res = web.Get(url, c.headers);
      ASSERT_TRUE(res);
      if (c.admitted) EXPECT_NE(401, res->status);
      else EXPECT_EQ(401, res->status);
    }
  auto post = web.Post("/api/status", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(405, post->status) << "read-only";
  EXPECT_TRUE(guarded.Running());
}

}  // namespace
