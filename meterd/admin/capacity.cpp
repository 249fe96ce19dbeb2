// The capacity report. Hours are the service's local hours (DST included); demand counts
// people, not events: a user refused and then waiting is one person wanting one seat.
#include "meterd/admin/capacity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <string_view>
#include <unordered_map>
#include <stdexcept>
#include <vector>

#include "meterd/admin/period.h"
#include "meterd/admin/reader.h"
#include "meterd/admin/usage_scan.h"
#include "meterd/store/store.h"
#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

namespace {

// A chart of a year's hours would be 8,760 points a program: longer periods are drawn with
// the peak of several hours per point, so that the answer stays small.
constexpr int64_t kChartPoints = 24 * 31;

int64_t WholeNumber(const std::string& text, const char* name) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(std::string(name) + " is a whole number");
  return value;
}

// "A-B" as two numbers within [low, high]; a single number is A-A.
std::pair<int64_t, int64_t> Range(const std::string& text, const char* name, int64_t low, int64_t high) {
  size_t dash = text.find('-');
  int64_t a = WholeNumber(text.substr(0, dash), name);
  int64_t b = dash == std::string::npos ? a : WholeNumber(text.substr(dash + 1), name);
  if (a < low || b > high || a > b)
    throw std::invalid_argument(std::string(name) + " is a range from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", such as " + (low == 1 ? "1-5" : "8-18"));
  return {a, b};
}

std::tm Local(int64_t t) {
  std::time_t time = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&time, &tm);
  return tm;
}

// The start of the local hour holding t. Zones are whole or half hours off UTC (a few are 45
// minutes): the local minutes and seconds are taken off.
int64_t HourStart(int64_t t) {
  std::tm tm = Local(t);
  return t - tm.tm_min * 60 - tm.tm_sec;
}

// The smallest count that is at least the demand of `share` of the hours: the value at that
// rank of the hours sorted by demand.
int64_t Covering(std::vector<int64_t> demand, double share) {
  if (demand.empty()) return 0;
  std::sort(demand.begin(), demand.end());
  auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(demand.size()) - 1e-9));
  return demand[std::clamp<size_t>(rank, 1, demand.size()) - 1];
}

// Nearest rank: the value below which (or at which) p of the values lie.
json Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return nullptr;
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size()) - 1e-9));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct Interval {
  int64_t from, to;
};

// Users by number: a month holds a hundred thousand rows of a few thousand users, each looked
// up several times.
using User = uint32_t;
class Users {
 public:
  User Of(std::string_view name) {
    auto it = m_ids.find(name);
    if (it == m_ids.end()) it = m_ids.emplace(std::string(name), static_cast<User>(m_ids.size())).first;
    return it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, User, Hash, std::equal_to<>> m_ids;
};

struct Program {
  std::optional<int64_t> licences;  // absent: no longer metered, still in the history
  bool reportOnly = false;
  Edges seats;
  std::unordered_map<User, std::vector<int64_t>> grants;   // seat grant times, ascending
  std::unordered_map<User, std::vector<int64_t>> turns;    // a seat held for them, ascending
  std::unordered_map<User, std::vector<Interval>> wanting;  // refused or waiting
  std::unordered_map<User, int64_t> waitingSince;          // on the list now
  std::vector<std::pair<int64_t, int64_t>> counts;          // (since, licences) changed from the period on
  int64_t refusals = 0, trueRefusals = 0, joined = 0, served = 0;
  std::vector<int64_t> waits;
};

// The first of ascending `times` at or after t and before `before`.
std::optional<int64_t> FirstBetween(const std::vector<int64_t>& times, int64_t t, int64_t before) {
  auto it = std::lower_bound(times.begin(), times.end(), t);
  if (it == times.end() || *it >= before) return std::nullopt;
  return *it;
}

std::optional<int64_t> FirstBetween(const std::unordered_map<User, std::vector<int64_t>>& times, User user, int64_t t,
                                    int64_t before) {
  auto it = times.find(user);
  return it == times.end() ? std::nullopt : FirstBetween(it->second, t, before);
}

}  // namespace

CapacityOptions ReadCapacityOptions(const std::function<std::optional<std::string>(const char*)>& param, int64_t now) {
  CapacityOptions o;
  auto number = [&](const char* name) -> std::optional<int64_t> {
    auto text = param(name);
    return text ? std::optional(WholeNumber(*text, name)) : std::nullopt;
  };
  std::optional<int64_t> from = number("from"), to = number("to"), days = number("days");
  if (days) {
    if (from) throw std::invalid_argument("give either days or from");
    if (*days < 1 || *days > kLongestPeriod / 86400) throw std::invalid_argument("days is from 1 to 400");
  }
  int64_t end = to.value_or(now);
  if (!from && end >= 0 && end <= kLatestTime) from = std::max<int64_t>(0, end - days.value_or(kDefaultCapacityDays) * 86400);
  Period p = CheckPeriod(from, to, 0, now);
  o.from = p.from;
  o.to = p.to;
  if (auto text = param("work_days")) {
    o.workDays = 0;
    std::string list = *text;
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      auto [a, b] = Range(list.substr(at, comma - at), "work_days", 1, 7);
      for (int64_t d = a; d <= b; ++d) o.workDays |= 1u << (d % 7);  // ISO 7 is tm_wday 0
      at = comma + 1;
    }
  }
  if (auto text = param("work_hours")) {
    auto [a, b] = Range(*text, "work_hours", 0, 24);
    if (a == b) throw std::invalid_argument("work_hours must not be empty, such as 8-18");
    o.startHour = static_cast<int>(a);
    o.endHour = static_cast<int>(b);
  }
  if (auto text = param("share")) {
    double percent = 0;
    auto [end2, error] = std::from_chars(text->data(), text->data() + text->size(), percent);
    if (text->empty() || error != std::errc() || end2 != text->data() + text->size() || !(percent > 0) || percent > 100)
      throw std::invalid_argument("share is a percentage above 0, at most 100");
    o.share = percent / 100;
  }
  if (auto text = param("hourly")) {
    if (*text != "0" && *text != "1") throw std::invalid_argument("hourly is 1 or 0");
    o.hourly = *text == "1";
  }
  return o;
}

json CapacityReport(Store& db, const CapacityOptions& o, int64_t now) {
  const int64_t from = o.from, to = o.to;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Program, Hash, std::equal_to<>> programs;
  for (Statement q(db, "SELECT name, seats, report_only FROM apps"); q.Step();) {
    Program& p = programs[q.Text(0)];
    p.reportOnly = q.Int(2) != 0;
    p.licences = q.Int(1);
  }
  // A program only reported has no seats to plan; one no longer metered still has its history.
  auto program = [&](std::string_view app) -> Program* {
    auto it = programs.find(app);
    if (it == programs.end()) it = programs.emplace(std::string(app), Program{}).first;
    return it->second.reportOnly ? nullptr : &it->second;
  };
  Users users;

  // Seats in use within the period, and grants up to a refusal window past it: a refusal
  // at its last minute may be granted after it.
  Statement seats(db,
                  "SELECT app, \"user\", started, COALESCE(ended, ?) FROM usage WHERE kind = 'seat' AND started <= ? "
                  "AND COALESCE(ended, ?) >= ?");
  seats.Bind(1, now).Bind(2, to + kRefusalWindow).Bind(3, now).Bind(4, from);
  while (seats.Step()) {
    Program* p = program(seats.TextView(0));
    if (!p) continue;
    int64_t started = seats.Int(2), ended = seats.Int(3);
    if (started >= from) p->grants[users.Of(seats.TextView(1))].push_back(started);
    int64_t start = std::max(started, from), end = std::min(ended, to);
    if (start > to) continue;
    p->seats.push_back(StartEdge(start));
    p->seats.push_back(EndEdge(std::max(start, end)));
  }

  // Those on a waiting list now: their wait lasts until now.
  for (Statement q(db,
                   "SELECT apps.name, registrations.\"user\", waiters.since FROM waiters JOIN apps ON apps.id = "
                   "waiters.app JOIN registrations ON registrations.id = waiters.registration");
       q.Step();)
    if (Program* p = program(q.TextView(0))) p->waitingSince[users.Of(q.TextView(1))] = q.Int(2);

  // Refusals for want of a seat (not by a rule: more seats would not have helped), joins, and
  // seats held for those who waited.
  struct Event {
    Program* program;
    User user;
    int64_t time;
  };
  std::vector<Event> joins, refusals;
  // Licence counts set from the period on are read in the same pass, up to now.
  Statement events(db,
                   "SELECT time, kind, app, \"user\", detail FROM events WHERE time >= ? AND time <= ? AND "
                   "(kind = 'wait' OR kind = 'available' OR (kind = 'deny' AND detail <> 'rule') OR kind = 'app-add' "
                   "OR kind = 'app-seats') ORDER BY time, id");
  events.Bind(1, from).Bind(2, std::max(now, to));
  while (events.Step()) {
    Program* p = program(events.TextView(2));
    if (!p) continue;
    int64_t t = events.Int(0);
    std::string_view kind = events.TextView(1);
    if (kind == "app-add" || kind == "app-seats") {
      std::string_view detail = events.TextView(4);
      int64_t count = 0;
      auto [end, error] = std::from_chars(detail.data(), detail.data() + detail.size(), count);
      if (error == std::errc() && end == detail.data() + detail.size()) p->counts.emplace_back(t, count);
      continue;
    }
    if (t >= to) continue;
    User user = users.Of(events.TextView(3));
    if (kind == "wait") {
      joins.push_back({p, user, t});
    } else if (kind == "available") {
      p->turns[user].push_back(t);
    } else {
      refusals.push_back({p, user, t});
    }
  }
  for (auto& [app, p] : programs)
    for (auto& [user, g] : p.grants) std::sort(g.begin(), g.end());
  for (auto [p, user, t] : refusals) {
    ++p->refusals;
    auto granted = FirstBetween(p->grants, user, t, t + kRefusalWindow + 1);
    if (!granted) ++p->trueRefusals;
    p->wanting[user].push_back({t, granted.value_or(t + kRefusalWindow)});
  }
  // A wait ends with the user's next grant, unless they joined the list again first. One that
  // never ended so is still going (the user is on the list now), or ended when a seat was held
  // for them and they did not take it, or was left otherwise (the agent went away): that one
  // is counted like a refusal.
  std::map<std::pair<Program*, User>, int64_t> nextJoin;
  for (auto j = joins.rbegin(); j != joins.rend(); ++j) {
    Program& p = *j->program;
    auto next = nextJoin.find({j->program, j->user});
    int64_t before = next == nextJoin.end() ? INT64_MAX : next->second;
    nextJoin[{j->program, j->user}] = j->time;
    ++p.joined;
    std::vector<Interval>& wanting = p.wanting[j->user];
    if (auto granted = FirstBetween(p.grants, j->user, j->time, before)) {
      ++p.served;
      p.waits.push_back(*granted - j->time);
      wanting.push_back({j->time, *granted});
    } else if (auto w = p.waitingSince.find(j->user); w != p.waitingSince.end() && w->second == j->time) {
      wanting.push_back({j->time, now});
    } else if (auto turn = FirstBetween(p.turns, j->user, j->time, before)) {
      wanting.push_back({j->time, *turn});
    } else {
      wanting.push_back({j->time, j->time + kRefusalWindow});
    }
  }

  // The licences in force: today's count, unless an administrator changed it since the period
  // began; then each change, and before the first the count it replaced.
  for (auto& [app, p] : programs) {
    if (p.counts.empty() || p.counts.front().first <= from) continue;
    Statement before(db,
                     "SELECT detail FROM events WHERE time < ? AND app = ? AND (kind = 'app-add' OR kind = 'app-seats') "
                     "ORDER BY time DESC, id DESC LIMIT 1");
    before.Bind(1, p.counts.front().first).Bind(2, app);
    int64_t count = p.counts.front().second;  // unknown: the history begins with the change
    if (before.Step()) {
      std::string_view detail = before.TextView(0);
      std::from_chars(detail.data(), detail.data() + detail.size(), count);
    }
    p.counts.insert(p.counts.begin(), {from, count});
  }

  // The local hours that overlap the period, and which of them are working hours.
  int64_t first = HourStart(from);
  size_t hours = static_cast<size_t>((to - first + 3599) / 3600);
  std::vector<bool> working(hours);
  size_t workingHours = 0;
  for (size_t h = 0; h < hours; ++h) {
    std::tm tm = Local(first + static_cast<int64_t>(h) * 3600);
    working[h] = (o.workDays >> tm.tm_wday & 1) && tm.tm_hour >= o.startHour && tm.tm_hour < o.endHour;
    workingHours += working[h];
  }
  int64_t group = std::max<int64_t>(1, (static_cast<int64_t>(hours) + kChartPoints - 1) / kChartPoints);

  json out = {{"from", from},
              {"to", to},
              {"time_zone", Local(to).tm_zone ? Local(to).tm_zone : ""},
              {"work_days", json::array()},
              {"work_hours", {o.startHour, o.endHour}},
              {"share", o.share},
              {"working_hours", workingHours},
              {"chart", {{"start", first}, {"step", group * 3600}}},
              {"programs", json::array()}};
  for (int d = 1; d <= 7; ++d)
    if (o.workDays >> (d % 7) & 1) out["work_days"].push_back(d);

  std::vector<std::string> names;
  for (auto& [app, p] : programs)
    if (!p.reportOnly) names.push_back(app);
  std::sort(names.begin(), names.end());
  for (const std::string& app : names) {
    Program& p = programs[app];
    SortEdges(p.seats, from);
    std::vector<int64_t> inUse = Peaks(p.seats, first, 3600, hours);
    // Demand: the seats in use, and everybody refused or waiting at that moment, once each.
    Edges demand = p.seats;
    for (auto& [user, spans] : p.wanting) {
      std::sort(spans.begin(), spans.end(), [](const Interval& a, const Interval& b) { return a.from < b.from; });
      for (size_t i = 0; i < spans.size();) {
        Interval merged = spans[i];
        for (++i; i < spans.size() && spans[i].from <= merged.to; ++i) merged.to = std::max(merged.to, spans[i].to);
        int64_t start = std::max(merged.from, from), end = std::min(merged.to, to);
        if (start >= end) continue;
        demand.push_back(StartEdge(start));
        demand.push_back(EndEdge(end));
      }
    }
    std::sort(demand.begin(), demand.end());
    std::vector<int64_t> wanted = Peaks(demand, first, 3600, hours);
    std::vector<int64_t> licencesAt(hours, 0);

    int64_t peak = 0, atLimit = 0;
    std::vector<int64_t> workingDemand;
    size_t change = 0;
    for (size_t h = 0; h < hours; ++h) {
      peak = std::max(peak, inUse[h]);
      // The fewest licences in force in the hour: a count raised within it was reached before.
      int64_t begin = first + static_cast<int64_t>(h) * 3600, licences = p.licences.value_or(0);
      while (change + 1 < p.counts.size() && p.counts[change + 1].first <= begin) ++change;
      if (!p.counts.empty() && p.counts[change].first <= begin + 3599) {
        licences = p.counts[change].second;
        for (size_t c = change + 1; c < p.counts.size() && p.counts[c].first < begin + 3600; ++c)
          licences = std::min(licences, p.counts[c].second);
      }
      licencesAt[h] = licences;
      if (!working[h]) continue;
      workingDemand.push_back(wanted[h]);
      if (p.licences && licences > 0 && inUse[h] >= licences) ++atLimit;
    }
    json steps = json::array();
    if (p.licences) steps.push_back({first, p.counts.empty() ? *p.licences : p.counts.front().second});
    for (size_t c = 1; !steps.empty() && c < p.counts.size(); ++c)
      if (p.counts[c].second != steps.back()[1]) steps.push_back({p.counts[c].first, p.counts[c].second});
    json chart = json::array();
    for (size_t h = 0; h < hours; h += static_cast<size_t>(group))
      chart.push_back(*std::max_element(inUse.begin() + static_cast<ptrdiff_t>(h),
                                        inUse.begin() + static_cast<ptrdiff_t>(std::min(hours, h + group))));
    std::sort(p.waits.begin(), p.waits.end());
    json licences = p.licences ? json(*p.licences) : json(nullptr);
    json hourly;
    if (o.hourly) {
      // Those refused or waiting, alone: the demand's edges less the seats'.
      Edges wanting(demand.size() - p.seats.size());
      std::set_difference(demand.begin(), demand.end(), p.seats.begin(), p.seats.end(), wanting.begin());
      std::vector<int64_t> waitingPeak = Peaks(wanting, first, 3600, hours);
      hourly = {{"in_use", json::array()}, {"wanting", json::array()}, {"demand", json::array()}, {"licences", json::array()}};
      for (size_t h = 0; h < hours; h += static_cast<size_t>(group)) {
        auto most = [&](const std::vector<int64_t>& v) {
          return *std::max_element(v.begin() + static_cast<ptrdiff_t>(h), v.begin() + static_cast<ptrdiff_t>(std::min(hours, h + group)));
        };
        hourly["in_use"].push_back(most(inUse));
        hourly["wanting"].push_back(most(waitingPeak));
        hourly["demand"].push_back(most(wanted));
        // The fewest in force within the step, as the limit is counted.
        hourly["licences"].push_back(p.licences ? json(*std::min_element(
            licencesAt.begin() + static_cast<ptrdiff_t>(h), licencesAt.begin() + static_cast<ptrdiff_t>(std::min(hours, h + group))))
                                                : json(nullptr));
      }
    }
    out["programs"].push_back(
        {{"name", FromAdminText(app)},
         {"licences", licences},
         {"recommended", workingHours ? json(Covering(workingDemand, o.share)) : json(nullptr)},
         {"peak", peak},
         {"never_used", p.licences ? json(std::max<int64_t>(0, *p.licences - peak)) : json(nullptr)},
         {"hours_at_limit", atLimit},
         {"share_at_limit", workingHours ? static_cast<double>(atLimit) / static_cast<double>(workingHours) : 0.0},
         {"peak_demand", wanted.empty() ? 0 : *std::max_element(wanted.begin(), wanted.end())},
         {"refusals", p.refusals},
         {"true_refusals", p.trueRefusals},
         {"joined", p.joined},
         {"served", p.served},
         {"median_wait", Percentile(p.waits, 0.5)},
         {"p90_wait", Percentile(p.waits, 0.9)},
         {"hourly_peak", std::move(chart)},
         {"licence_steps", std::move(steps)}});
    if (o.hourly) out["programs"].back()["hourly"] = std::move(hourly);
  }
  return out;
}

json Capacity(Reader& reader, const CapacityOptions& options, int64_t now) {
  json out;
  reader.Read([&](Store& db) { out = CapacityReport(db, options, now); });
  return out;
}

json Capacity(Reader& reader, const json& request, int64_t now) {
  auto param = [&](const char* name) -> std::optional<std::string> {
    if (!request.contains(name) || request[name].is_null()) return std::nullopt;
    const json& v = request[name];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number()) return json(v).dump();
    throw std::invalid_argument(std::string(name) + " is a number or a text");
  };
  return Capacity(reader, ReadCapacityOptions(param, now), now);
}

}  // namespace meterd
