// The audit log through a real meterd: meterctl's changes recorded as made by the admin the
// socket's peer credentials name, rules-file reloads on SIGHUP (a refused one records nothing),
// `meterctl audit` as a table and as JSON, and /api/audit a page at a time.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"

namespace {

using nlohmann::json;

using testsupport::Words;

std::string LineWith(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) return line;
  return std::string(20, ' ');
}

class AuditCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rules = meterd.Folder() + "/rules";
    Write("deny *@Guests@Acme\n");
    meterd.LogToFile();
    ASSERT_TRUE(meterd.Start({"--rules", rules})) << meterd.Log();
    size_t colon = meterd.Http().rfind(':');
    web = std::make_unique<httplib::Client>(meterd.Http().substr(0, colon), std::stoi(meterd.Http().substr(colon + 1)));
    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(nullptr, me);
    admin = me->pw_name;
  }
  void Write(const std::string& text) { std::ofstream(rules) << text; }
  std::string Ctl(const std::string& args) {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl(args, &out)) << args << ": " << out;
    return out;
  }
  json Audit(const std::string& more = "") { return json::parse(Ctl("--json audit" + more), nullptr, false); }
  json Api(const std::string& query, int status = 200) {
    auto res = web->Get("/api/audit" + query);
    if (!res) return json();
    EXPECT_EQ(status, res->status) << query << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  testsupport::MeterdProcess meterd{{"--http", "127.0.0.1:0"}};
  std::unique_ptr<httplib::Client> web;
  std::string rules, admin;
};

TEST_F(AuditCtlTest, MeterctlChangesAndReloadsAreRecordedAndListed) {
  // The start put the file's rules in place of none: a change, by the rules file.
  json start = Audit();
  ASSERT_EQ(1u, start.size()) << start;
  EXPECT_EQ("rules file", start[0]["who"]);
  EXPECT_EQ("rules file " + rules, start[0]["what"]);
  EXPECT_EQ("deny *@Guests@Acme", start[0]["after"]);

  Ctl("apps add xclock --seats 2");
  Ctl("apps seats xclock 3");
  std::string out;
  EXPECT_EQ(1, meterd.Ctl("apps seats nothing 3", &out)) << out;
  json changes = Audit();
  ASSERT_EQ(3u, changes.size()) << changes;
  EXPECT_EQ(admin, changes[2]["who"]);
  EXPECT_EQ(static_cast<int64_t>(::getuid()), changes[2]["uid"]);
  EXPECT_EQ("apps seats XCLOCK", changes[2]["what"]);
  EXPECT_EQ("seats=2", changes[2]["before"]);
  EXPECT_EQ("seats=3", changes[2]["after"]);
  // Records from a time on: those of that second and later.
  int64_t since = changes[1]["time"];
  auto from = [&](const json& all) {
    return std::count_if(all.begin(), all.end(), [&](const json& r) { return r["time"].get<int64_t>() >= since; });
  };
  EXPECT_EQ(from(changes), static_cast<ptrdiff_t>(Audit(" --since " + std::to_string(since)).size()));

  Write("deny *@Guests@Acme\nallow alice@Sales@Acme program=xclock\n");
  meterd.Signal(SIGHUP);
  ASSERT_TRUE(testsupport::Eventually([&] { return Audit().size() == 4; })) << Audit();
  EXPECT_EQ("deny *@Guests@Acme\nallow alice@Sales@Acme program=XCLOCK", Audit()[3]["after"]);

  // A refused file changes nothing, so nothing is recorded.
  Write("perhaps *@Staff@Acme\n");
  meterd.Signal(SIGHUP);
  ASSERT_TRUE(testsupport::Eventually([&] { return meterd.Log().find(rules + ":1:") != std::string::npos; }))
      << meterd.Log();
  EXPECT_EQ(4u, Audit().size());

  // The table: one row per change, a reload's rules one a line below it.
  std::string table = Ctl("audit");
  EXPECT_TRUE(table.starts_with("WHEN")) << table;
  EXPECT_EQ(Words(admin + " (uid " + std::to_string(::getuid()) + ") apps seats XCLOCK seats=2 seats=3"),
            Words(LineWith(table, "apps seats XCLOCK").substr(20)))
      << table;
  EXPECT_NE(std::string::npos, table.find("rules file " + rules)) << table;
  size_t reload = table.rfind("rules file");
  EXPECT_NE(std::string::npos, table.find("allow alice@Sales@Acme program=XCLOCK", reload)) << table;

  // The same records from the web view, newest first.
  json page = Api("?size=2");
  EXPECT_EQ(4, page["total"]);
  ASSERT_EQ(2u, page["rows"].size());
  EXPECT_EQ(Audit()[3], page["rows"][0]);
  EXPECT_EQ(Audit()[2], page["rows"][1]);
  json second = Api("?size=2&page=2");
  EXPECT_EQ(Audit()[0], second["rows"][1]);
  EXPECT_EQ(0u, Api("?size=2&page=3")["rows"].size());
  EXPECT_EQ(1, Api("?search=xclock&sort=who&order=desc&size=1")["size"]);
  EXPECT_EQ(from(Audit()), Api("?since=" + std::to_string(since) + "&sort=what")["total"].get<ptrdiff_t>());
  for (const char* bad : {"?page=0", "?size=501", "?sort=before", "?since=yesterday"}) Api(bad, 400);
}

}  // namespace
