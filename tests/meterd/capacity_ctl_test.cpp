// meterctl capacity and /api/capacity through a real meterd, on the web view's ten days of
// history: XCLOCK's two seats are both in use 10:00-12:00 each day, and the user refused at
// 11:00 never gets it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/meterd/dashboard_history.h"
#include "tests/support/meterd_process.h"

namespace {

using nlohmann::json;

using testsupport::Words;

// Returns the first line of `text` that begins with `start`, or an empty string when no line does;
// the CALC check relies on that empty result to show the program has no row.
std::string LineOf(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(start)) return line;
  return std::string();
}

class CapacityCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The history's days are UTC days; the service reads working hours in its own zone.
    ::setenv("TZ", "UTC0", 1);
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    testsupport::WriteHistory(meterd.Folder() + "/data", now);
    // The period is rounded to whole UTC days and ends at today's midnight. For example, with now
    // = 20000*86400 + 500 and ten history days, from = 19990*86400 and to = 20000*86400.
    from = (now / 86400 - testsupport::kHistoryDays) * 86400;
    to = from + testsupport::kHistoryDays * 86400;
    ASSERT_TRUE(meterd.Start());
    size_t colon = meterd.Http().rfind(':');
    web = std::make_unique<httplib::Client>(meterd.Http().substr(0, colon), std::stoi(meterd.Http().substr(colon + 1)));
    web->set_read_timeout(30, 0);
  }
  // The command-line flags and the query below must describe the same period, since the test
  // requires meterctl and the web view to give identical answers.
  std::string Period() const { return "--from " + std::to_string(from) + " --to " + std::to_string(to) + " --work-days 1-7"; }
  std::string Query() const { return "from=" + std::to_string(from) + "&to=" + std::to_string(to) + "&work_days=1-7"; }
  // A nonzero exit fails the test with the arguments and output, but the output is still returned.
  std::string Ctl(const std::string& args) {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl(args, &out)) << args << ": " << out;
    return out;
  }

  testsupport::MeterdProcess meterd{{"--http", "127.0.0.1:0"}};
  std::unique_ptr<httplib::Client> web;
  int64_t from = 0, to = 0;
};

// Per day, 08:00-18:00: XCLOCK in use 0 1 2 2 1 1 1 1 1 0, wanted 0 1 2 3 1 1 1 1 1 0. Over
// ten days 100 working hours, 20 at the limit, and 3 seats cover 95 of them.
TEST_F(CapacityCtlTest, MeterctlPrintsTheReportAsTextJsonAndCsvAsTheWebViewAnswersIt) {
  // Parsing without exceptions turns bad output into a discarded value, so a mismatch fails the
  // comparison below instead of throwing.
  json ctl = json::parse(Ctl("--json capacity " + Period()), nullptr, false);
  auto api = web->Get("/api/capacity?" + Query());
  ASSERT_TRUE(api);
  ASSERT_EQ(200, api->status) << api->body;
  EXPECT_EQ(json::parse(api->body, nullptr, false), ctl);
  EXPECT_EQ(100, ctl["working_hours"]);
  EXPECT_EQ("UTC", ctl["time_zone"]);

  std::string text = Ctl("capacity " + Period());
  EXPECT_NE(std::string::npos, text.find("100 hours")) << text;
  EXPECT_EQ((std::vector<std::string>{"XCLOCK", "2", "3", "2", "0", "20", "(20%)", "10", "10", "0", "0", "-", "-"}),
            Words(LineOf(text, "XCLOCK")))
      << text;
  EXPECT_EQ((std::vector<std::string>{"EDIT", "1", "0", "0", "1", "0", "(0%)", "0", "0", "0", "0", "-", "-"}),
            Words(LineOf(text, "EDIT")))
      << text;
  EXPECT_EQ("", LineOf(text, "CALC")) << "a program only reported has no seats to plan";

  // At share 80, one seat covers the hours wanting at most one (8 of every 10), so the
  // recommendation drops from 3 at the default share to 1.
  std::string csv = Ctl("capacity --csv --share 80 " + Period());
  EXPECT_TRUE(csv.starts_with("program,licences,recommended,peak,never_used,hours_at_limit,share_at_limit,")) << csv;
  EXPECT_NE(std::string::npos, csv.find("\r\n\"XCLOCK\",2,1,2,0,20,0.2,3,10,10,0,0,,\r\n")) << csv;
  auto download = web->Get("/api/capacity.csv?" + Query() + "&share=80");
  ASSERT_TRUE(download);
  // The download must match meterctl's CSV byte for byte, CRLF line ends included.
  EXPECT_EQ(csv, download->body);
  EXPECT_EQ("text/csv; charset=utf-8", download->get_header_value("Content-Type"));
}

TEST_F(CapacityCtlTest, AWrongOptionIsRefusedAndMeterdServesOn) {
  std::string out;
  EXPECT_EQ(1, meterd.Ctl("capacity --work-hours 18-8", &out));
  EXPECT_NE(std::string::npos, out.find("work_hours")) << out;
  // A --days count together with an explicit --from is a conflict.
  EXPECT_NE(0, meterd.Ctl("capacity --days 7 --from 1", &out)) << out;
  for (const char* query : {"share=0", "days=0", "work_days=8", "from=5&to=4", "days=30&from=1"}) {
    SCOPED_TRACE(query);
    auto res = web->Get(std::string("/api/capacity?") + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(400, res->status) << res->body;
  }
  // With no period given, the report covers the last 30 days.
  json report = json::parse(Ctl("--json capacity"), nullptr, false);
  EXPECT_EQ(30 * 86400, report["to"].get<int64_t>() - report["from"].get<int64_t>()) << "the last 30 days";
}

}  // namespace
