// meterctl: administers a running meterd over its admin socket.
#include <CLI/CLI.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/version.h"
#include "meterd/admin/csv.h"
#include "meterd/admin/paging.h"
#include "meterd/display_text.h"
#include "meterd/text_codec.h"

using nlohmann::json;

namespace {

// Replies carry agents' texts decoded already; should anything still not be UTF-8, it is
// replaced, never thrown over.
std::string Dump(const json& v, int indent = -1) { return v.dump(indent, ' ', false, json::error_handler_t::replace); }

// The socket path of the installed service: DefaultSocket picks it when it exists, and Ask names
// it in its connection errors so an administrator knows which service did not answer.
constexpr const char* kPackagedSocket = "/run/meterd/meterd.sock";

// The first match wins. A non-empty METERD_DATA is used first, so METERD_DATA=/srv/m gives
// /srv/m/meterd.sock. Next comes the packaged socket, if it exists. Then a non-empty HOME's state
// folder, and last a folder relative to the current directory. An empty variable counts as unset.
std::string DefaultSocket() {
  if (const char* env = std::getenv("METERD_DATA"); env && *env) return std::string(env) + "/meterd.sock";
  // Where the installed service listens (its unit's runtime folder).
  if (::access(kPackagedSocket, F_OK) == 0) return kPackagedSocket;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/meterd/meterd.sock";
  // A relative path, so it is resolved against whatever directory meterctl is started from.
  return "meterd-data/meterd.sock";
}

// Sends one request per connection: the request goes as a single JSON line, and everything is read
// until meterd closes or the read times out. The whole answer is then parsed at once. Returns
// false with error set only when connecting fails or the answer does not parse. A reply whose "ok"
// is false still returns true, and the caller reports meterd's own error.
bool Ask(const std::string& path, const json& request, json& reply, std::string& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as the array is refused
  // too.
  if (path.size() >= sizeof un.sun_path) return error = "socket path too long", false;
  std::strcpy(un.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    ::close(fd);
    // The saved cause chooses the hint appended below: a permission refusal on the packaged socket
    // points at root, and any other failure there points at the service's status.
    int cause = errno;
    error = "cannot reach meterd at " + path + ": " + std::strerror(cause);
    // Without the installed service's socket the default falls back to a developer's folder:
    // name the packaged one too, so an administrator sees which service is not answering.
    if (path != kPackagedSocket)
      error += std::string(" (the installed service listens on ") + kPackagedSocket + "; give --socket to choose)";
    else if (cause == EACCES)
      error += " (the installed service is administered by root)";
    else
      error += " (is the service running? systemctl status meterd)";
    return false;
  }
  // With this receive timeout, recv returns -1 after 60 silent seconds. That ends the read loop,
  // and whatever partial text arrived is left to the parse below.
  timeval timeout{60, 0};  // a year's report takes a second or two; a stuck meterd is not waited for
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The trailing newline ends the request. MSG_NOSIGNAL makes a peer that already closed give an
  // error instead of a SIGPIPE that would kill meterctl.
  std::string text = Dump(request) + "\n";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // Parsing with exceptions off turns an empty or cut-off answer into a discarded value rather
  // than a throw.
  reply = json::parse(answer, nullptr, false);
  if (reply.is_discarded()) return error = "meterd gave no answer", false;
  return true;
}

// The agents and the report's rows come in parts (a whole site's would be megabytes in one
// answer): asked part after part and put together, so what is printed is the whole as before.
// A meterd that answers whole at once is read as it answers.
bool AskWhole(const std::string& path, const std::string& cmd, json request, json& reply, std::string& error) {
  // Agents are paged by cursor. "after" starts at 0, and each part's "next" becomes the following
  // request's cursor until "next" is null. A result that is already an array means meterd answered
  // whole, and it is returned as it is.
  if (cmd == "agents") {
    request["limit"] = meterd::kMostRowsAWholePart;
    json all = json::array();
    for (request["after"] = 0;;) {
      if (!Ask(path, request, reply, error)) return false;
      // A failed reply is returned as true and unchanged, so main prints meterd's error the same
      // way it does for an unpaged command.
      if (!reply.value("ok", false)) return true;
      json& part = reply["result"];
      if (part.is_array()) return true;
      // Rows are moved out, because the next Ask overwrites reply.
      for (auto& row : part["rows"]) all.push_back(std::move(row));
      if (part["next"].is_null()) break;
      request["after"] = part["next"];
    }
    // reply still holds the last part's envelope; only its result is replaced with the joined
    // array, which gives the same shape as a whole answer.
    reply["result"] = std::move(all);
    return true;
  }
  // Report rows are paged by number from 1. A result without rows_total is a whole answer. Were a
  // part 1000 rows and rows_total 2500, pages 1, 2 and 3 would be asked, and the loop stops once
  // 2500 rows are held.
  request["size"] = meterd::kMostRowsAWholePart;
  json rows = json::array();
  for (int64_t page = 1;; ++page) {
    request["page"] = page;
    if (!Ask(path, request, reply, error)) return false;
    if (!reply.value("ok", false)) return true;
    json& part = reply["result"];
    if (!part.contains("rows_total")) return true;
    size_t given = part["rows"].size();
    for (auto& row : part["rows"]) rows.push_back(std::move(row));
    // The check for an empty page also stops the loop when meterd delivers fewer rows than its
    // total promised, so it never asks forever.
    if (given == 0 || rows.size() >= part["rows_total"].get<size_t>()) break;
  }
  json& result = reply["result"];
  // The paging counters are dropped, so --json and Print see the rows together with the other
  // fields of the last page, such as "peak".
  for (const char* key : {"rows_total", "rows_page", "rows_size"}) result.erase(key);
  result["rows"] = std::move(rows);
  return true;
}

// meterd wrote the copy into its own folder; it is moved to where the administrator asked (by
// meterctl, with the caller's rights), whole or not at all, and meterd's file goes.
int TakeBackup(const std::string& written, const std::string& path) {
  // The copy is made under path.partial, limited to owner read and write, and then renamed over
  // path. The target therefore holds either its old contents or the whole copy. Returns 1 on
  // failure and 0 on success.
  std::error_code error;
  std::string partial = path + ".partial";
  std::filesystem::copy_file(written, partial, std::filesystem::copy_options::overwrite_existing, error);
  // Rights are narrowed before the rename, so the final name never appears with the copy's
  // original permissions.
  if (!error) std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                           error);
  if (!error) std::filesystem::rename(partial, path, error);
  // meterd's file is removed whether the copy succeeded or not.
  std::filesystem::remove(written);
  if (error) {
    std::filesystem::remove(partial);
    std::cerr << "meterctl: cannot write " << path << ": " << error.message() << "\n";
    return 1;
  }
  std::cout << "meterctl: the database copied to " << path << "\n";
  return 0;
}

std::string When(int64_t t) {
  // A time of 0 stands for a missing time and prints as "-". Other times are shown in meterctl's
  // local time zone.
  if (t == 0) return "-";
  std::time_t time = static_cast<std::time_t>(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&time));
  return buf;
}

// Columns are counted in characters, as fmt pads them.
size_t Width(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes) counts
  // as one column.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Every cell is shown escaped: agents' names and paths reach the admin's terminal, where an
// ESC or a CR would be taken as a command.
void Table(const std::vector<std::string>& header, std::vector<std::vector<std::string>> rows) {
  // Escaping happens before widths are measured, so the columns fit the text actually printed.
  for (auto& r : rows)
    for (auto& cell : r) cell = meterd::Displayable(cell);
  std::vector<size_t> width(header.size());
  // Each width starts at its header's width and grows to the widest cell in that column.
  for (size_t i = 0; i < header.size(); ++i) width[i] = Width(header[i]);
  for (auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], Width(r[i]));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    // Every cell is padded to its column width, with two spaces between columns and none after the
    // last.
    for (size_t i = 0; i < cells.size(); ++i) out += fmt::format("{:<{}}{}", cells[i], width[i], i + 1 < cells.size() ? "  " : "");
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << "\n";
  };
  line(header);
  for (auto& r : rows) line(r);
}

// A string is shown without quotes; any other value, such as a number, bool or null, is shown as
// compact JSON text.
std::string S(const json& v) { return v.is_string() ? v.get<std::string>() : Dump(v); }

// A count that may be missing (a program no longer metered has no licences).
std::string Count(const json& v) { return v.is_null() ? "-" : S(v); }

// For example, 45 gives "45s", 125 gives "2m05s" and 3725 gives "1h02m"; seconds are dropped once
// a duration reaches an hour.
std::string Duration(const json& seconds) {
  if (seconds.is_null()) return "-";
  int64_t s = seconds.get<int64_t>();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
}

void PrintCapacity(const json& result) {
  std::vector<std::vector<std::string>> rows;
  std::string days;
  // The working days are joined with commas, for example 1,2,3,4,5.
  for (auto& d : result["work_days"]) days += (days.empty() ? "" : ",") + S(d);
  // The reply carries share as a fraction, which is multiplied by 100 here to print a percentage.
  std::cout << fmt::format("{} to {}, working hours {:02}:00-{:02}:00 on days {} ({}): {} hours; recommended covers {}%\n\n",
                           When(result["from"]), When(result["to"]), result["work_hours"][0].get<int>(),
                           result["work_hours"][1].get<int>(), days, S(result["time_zone"]), S(result["working_hours"]),
                           result["share"].get<double>() * 100);
  for (auto& p : result["programs"])
    rows.push_back({S(p["name"]), Count(p["licences"]), Count(p["recommended"]), S(p["peak"]), Count(p["never_used"]),
                    fmt::format("{} ({:.0f}%)", p["hours_at_limit"].get<int64_t>(), p["share_at_limit"].get<double>() * 100),
                    S(p["refusals"]), S(p["true_refusals"]), S(p["joined"]), S(p["served"]), Duration(p["median_wait"]),
                    Duration(p["p90_wait"])});
  Table({"PROGRAM", "LICENCES", "RECOMMENDED", "PEAK", "NEVER USED", "HOURS AT LIMIT", "REFUSALS", "TRUE REFUSALS",
         "JOINED", "SERVED", "MEDIAN WAIT", "P90 WAIT"},
        rows);
}

// One row per change; a reload's rules, one a line, continue on the rows below it.
void PrintAudit(const json& result) {
  std::vector<std::vector<std::string>> rows;
  // Splits text at each newline: "a\nb" gives {"a", "b"}, text with no newline gives one element,
  // and a trailing newline gives an empty last element.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
  };
  for (auto& r : result) {
    std::string who = S(r["who"]) + (r["uid"].is_null() ? "" : " (uid " + S(r["uid"]) + ")");
    auto before = lines(S(r["before"])), after = lines(S(r["after"]));
    // Prints as many rows as the longer side has lines. With two lines before and three after,
    // there are three rows, and only the first carries the time, who and what.
    for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
      std::string was = i < before.size() ? before[i] : "", is = i < after.size() ? after[i] : "";
      // An empty first line is shown as "-", so a change that added or removed something shows an
      // empty side visibly.
      if (i == 0) rows.push_back({When(r["time"]), who, S(r["what"]), was.empty() ? "-" : was, is.empty() ? "-" : is});
      else rows.push_back({"", "", "", was, is});
    }
  }
  Table({"WHEN", "WHO", "WHAT", "BEFORE", "AFTER"}, rows);
}

// The columns are chosen by command. Commands not listed here, such as apps.add or rules.remove,
// print nothing; their success shows only in the exit status.
void Print(const std::string& cmd, const json& result) {
  std::vector<std::vector<std::string>> rows;
  if (cmd == "apps") {
    for (auto& a : result)
      rows.push_back({S(a["name"]), S(a["seats"]), S(a["in_use"]), S(a["held_for"]), a["report_only"] ? "report" : "metered"});
    Table({"PROGRAM", "SEATS", "IN USE", "HELD", "KIND"}, rows);
  } else if (cmd == "rules") {
    for (auto& r : result)
      rows.push_back({S(r["id"]), r["app"].get<std::string>().empty() ? "*" : S(r["app"]), S(r["pattern"]),
                      r["allow"] ? "allow" : "deny"});
    Table({"ID", "PROGRAM", "USERS", "RULE"}, rows);
  } else if (cmd == "status") {
    // Each program gives one row per holder, per seat held for a user and per waiter. A program
    // with none of these gives no rows at all.
    for (auto& a : result) {
      for (auto& h : a["holders"])
        rows.push_back({S(a["name"]), "holds", S(h["user"]), S(h["workstation"]), S(h["path"]), When(h["since"])});
      for (auto& h : a["held_for"])
        rows.push_back({S(a["name"]), "held for", S(h["user"]), S(h["workstation"]), "", When(h["until"])});
      for (auto& w : a["waiters"])
        rows.push_back({S(a["name"]), "waits", S(w["user"]), S(w["workstation"]), S(w["path"]), When(w["since"])});
    }
    Table({"PROGRAM", "STATE", "USER", "WORKSTATION", "PATH", "SINCE/UNTIL"}, rows);
  } else if (cmd == "agents") {
    for (auto& a : result)
      rows.push_back({S(a["registration"]), S(a["agent"]), S(a["user"]), S(a["address"]), S(a.value("instance", "")),
                      When(a["last_seen"])});
    Table({"REGISTRATION", "AGENT", "USER", "ADDRESS", "INSTANCE", "LAST SEEN"}, rows);
  } else if (cmd == "instances") {
    for (auto& i : result)
      rows.push_back({S(i["name"]), S(i["address"]), i["alive"] ? "alive" : "silent", S(i["agents"]),
                      When(i["started"]), When(i["heartbeat"])});
    Table({"INSTANCE", "ADDRESS", "STATE", "AGENTS", "STARTED", "LAST HEARD"}, rows);
  } else if (cmd == "report") {
    for (auto& r : result["rows"])
      rows.push_back({S(r["app"]), S(r["user"]), S(r["grants"]), S(r["denials"]), S(r["runs"]), S(r["seconds"])});
    Table({"PROGRAM", "USER", "GRANTS", "DENIALS", "RUNS", "SECONDS"}, rows);
    std::vector<std::vector<std::string>> peaks;
    // "peak" is an object keyed by program name. The peak table is printed only when it has
    // entries.
    for (auto& [app, peak] : result["peak"].items()) peaks.push_back({app, S(peak)});
    if (!peaks.empty()) {
      std::cout << "\n";
      Table({"PROGRAM", "PEAK CONCURRENT"}, peaks);
    }
  } else if (cmd == "capacity") {
    PrintCapacity(result);
  } else if (cmd == "audit") {
    PrintAudit(result);
  } else if (cmd == "send") {
    std::cout << "sent to " << S(result) << " agent(s)\n";
  } else if (cmd == "rules.add") {
    std::cout << "rule " << S(result) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"meterctl: administer the meter service"};
  app.set_version_flag("--version", std::string("meterctl ") + meter::kVersion);
  // Exactly one top-level subcommand must be given, so main's chain of branches below always sees
  // one of them.
  app.require_subcommand(1);
  // The default is computed before parsing, so --socket replaces it.
  std::string socketPath = DefaultSocket();
  bool asJson = false;
  app.add_option("--socket", socketPath, "meterd's admin socket");
  app.add_flag("--json", asJson, "print JSON");

  json request;
  // These variables are shared by several subcommands; only the ones the chosen subcommand binds
  // are filled.
  std::string name, pattern, user, text, program;
  int seats = 1;
  int64_t id = 0, from = 0, to = 0, hours = 24;

  auto* apps = app.add_subcommand("apps", "list or change metered programs");
  auto* appsAdd = apps->add_subcommand("add", "meter a program");
  appsAdd->add_option("name", name, "program name (EDIT) or full path")->required();
  appsAdd->add_option("--seats", seats, "concurrent copies allowed")->capture_default_str();
  bool reportOnly = false;
  appsAdd->add_flag("--report-only", reportOnly, "only report its use");
  auto* appsRemove = apps->add_subcommand("remove", "stop metering a program");
  appsRemove->add_option("name", name)->required();
  auto* appsSeats = apps->add_subcommand("seats", "set a program's seats");
  appsSeats->add_option("name", name)->required();
  appsSeats->add_option("seats", seats)->required();
  auto* appsReport = apps->add_subcommand("report-only", "only report a program's use (on) or meter it (off)");
  appsReport->add_option("name", name)->required();
  std::string onOff;
  appsReport->add_option("state", onOff)->required()->check(CLI::IsMember({"on", "off"}));

  auto* rules = app.add_subcommand("rules", "list or change allow/deny rules");
  auto* rulesAllow = rules->add_subcommand("allow", "allow users a program");
  auto* rulesDeny = rules->add_subcommand("deny", "deny users a program");
  // allow and deny bind the same pattern and program variables. Which of the two was used is read
  // back when the request is built.
  for (auto* sub : {rulesAllow, rulesDeny}) {
    sub->add_option("pattern", pattern, "Name@Group@Organization, parts may be *")->required();
    sub->add_option("--app", program, "the program (default: every program)");
  }
  auto* rulesRemove = rules->add_subcommand("remove", "remove a rule");
  rulesRemove->add_option("id", id)->required();

  auto* status = app.add_subcommand("status", "who holds and who waits");
  auto* agents = app.add_subcommand("agents", "registered agents, with the instance serving each");
  auto* instances = app.add_subcommand("instances", "the instances sharing the database, and whether they are alive");
  auto* send = app.add_subcommand("send", "send a text to a user's agents, or to all");
  send->add_option("text", text)->required();
  send->add_option("--user", user, "Name@Group@Organization (default: everybody)");
  auto* report = app.add_subcommand("report", "usage per program and user");
  // meterd takes periods of at most 400 days; a larger count would only wrap around here.
  report->add_option("--hours", hours, "the period: the last N hours")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{400 * 24}));
  report->add_option("--from", from, "start of the period (Unix time)");
  report->add_option("--to", to, "end of the period (Unix time)");

  auto* capacity = app.add_subcommand("capacity", "per program: seats against licences in working hours, refusals, "
                                                    "waits, and the seat count that covers demand");
  int64_t days = 30;
  std::string workDays = "1-5", workHours = "8-18";
  double share = 95;
  bool asCsv = false;
  auto* capacityDays = capacity->add_option("--days", days, "the period: the last N days")
                           ->capture_default_str()
                           ->check(CLI::Range(int64_t{1}, int64_t{400}));
  // --from excludes --days. The default of 30 days is sent only when no --from is given.
  auto* capacityFrom = capacity->add_option("--from", from, "start of the period (Unix time)")->excludes(capacityDays);
  auto* capacityTo = capacity->add_option("--to", to, "end of the period (Unix time)");
  capacity->add_option("--work-days", workDays, "working days, Monday 1 to Sunday 7")->capture_default_str();
  capacity->add_option("--work-hours", workHours, "working hours, from-to in the service's time zone")->capture_default_str();
  capacity->add_option("--share", share, "percent of working hours the recommended count covers")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 100.0));
  capacity->add_flag("--csv", asCsv, "one CSV row per program");

  auto* audit = app.add_subcommand("audit", "who changed programs, seats and rules, when, and what stood before and after");
  int64_t since = 0;
  auto* auditSince = audit->add_option("--since", since, "only changes from this time on (Unix time)");

  std::string backupPath;
  auto* backup = app.add_subcommand("backup", "an online, consistent copy of the database (SQLite) into PATH");
  backup->add_option("path", backupPath, "the file to write (replaced if it exists)")->required();

  // On --help, --version or a parse error, this returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);
  // A terminal in the agents' code page types Windows-1252 bytes: taken as those letters, not
  // lost to a replacement character. UTF-8 stays as it is.
  for (std::string* typed : {&name, &pattern, &user, &text, &program}) *typed = meterd::FromAdminText(*typed);

  std::string cmd;
  // A parent subcommand given without a child lists its items.
  if (*apps) {
    if (*appsAdd) request = {{"cmd", cmd = "apps.add"}, {"name", name}, {"seats", seats}, {"report_only", reportOnly}};
    else if (*appsRemove) request = {{"cmd", cmd = "apps.remove"}, {"name", name}};
    else if (*appsSeats) request = {{"cmd", cmd = "apps.seats"}, {"name", name}, {"seats", seats}};
    else if (*appsReport) request = {{"cmd", cmd = "apps.report_only"}, {"name", name}, {"value", onOff == "on"}};
    else request = {{"cmd", cmd = "apps"}};
  } else if (*rules) {
    if (*rulesAllow || *rulesDeny)
      request = {{"cmd", cmd = "rules.add"}, {"pattern", pattern}, {"app", program}, {"allow", bool(*rulesAllow)}};
    else if (*rulesRemove) request = {{"cmd", cmd = "rules.remove"}, {"id", id}};
    else request = {{"cmd", cmd = "rules"}};
  } else if (*status) {
    request = {{"cmd", cmd = "status"}};
  } else if (*agents) {
    request = {{"cmd", cmd = "agents"}};
  } else if (*instances) {
    request = {{"cmd", cmd = "instances"}};
  } else if (*send) {
    request = {{"cmd", cmd = "send"}, {"text", text}, {"user", user}};
  } else if (*report) {
    // A missing --to means now, and a missing --from means --hours before --to. For example, --to
    // 1000000 with --hours 48 gives from 827200. An explicit 0 counts as missing.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (to == 0) to = now;
    if (from == 0) from = to - hours * 3600;
    request = {{"cmd", cmd = "report"}, {"from", from}, {"to", to}};
  } else if (*capacity) {
    request = {{"cmd", cmd = "capacity"}, {"work_days", workDays}, {"work_hours", workHours}, {"share", share}};
    // Only the bounds the administrator gave are sent; the others are left for meterd to decide.
    if (*capacityFrom) request["from"] = from;
    else request["days"] = days;
    if (*capacityTo) request["to"] = to;
  } else if (*audit) {
    request = {{"cmd", cmd = "audit"}};
    if (*auditSince) request["since"] = since;
  } else if (*backup) {
    request = {{"cmd", cmd = "backup"}};
  }

  json reply;
  std::string error;
  // Only agents and report are paged; every other command takes one exchange.
  bool asked = cmd == "agents" || cmd == "report" ? AskWhole(socketPath, cmd, request, reply, error)
                                                   : Ask(socketPath, request, reply, error);
  if (!asked) {
    std::cerr << "meterctl: " << error << "\n";
    return 1;
  }
  if (!reply.value("ok", false)) {
    // meterd's error is escaped before it reaches the terminal. A reply without an error text
    // prints "failed".
    std::cerr << "meterctl: " << meterd::Displayable(reply.value("error", std::string("failed"))) << "\n";
    return 1;
  }
  // The result's "file" is where meterd wrote its copy; TakeBackup moves it to the path the
  // administrator gave.
  if (cmd == "backup") return TakeBackup(reply["result"].value("file", std::string()), backupPath);
  // CSV applies only to capacity. Otherwise --json prints the raw result indented, and without it
  // the result goes to the tables.
  if (cmd == "capacity" && asCsv)
    std::cout << meterd::CapacityCsv(reply["result"]);
  else if (asJson)
    std::cout << Dump(reply["result"], 2) << "\n";
  else
    Print(cmd, reply["result"]);
  return 0;
}
