// One pass over a period's usage rows: counts per program and user, and the seats' start
// and end edges per program, from which the peaks over time are read.
#pragma once


#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace meterd {

class Store;

// A seat's start or end as one number, time * 2 + 1 for a start: sorted, ends come before
// starts at the same second (a seat handed straight on is not two at once), and a million
// of them sort as plain integers.
using Edges = std::vector<int64_t>;
inline int64_t StartEdge(int64_t t) { return t * 2 + 1; }
inline int64_t EndEdge(int64_t t) { return t * 2; }
inline int64_t EdgeTime(int64_t e) { return e >> 1; }
inline int64_t EdgeDelta(int64_t e) { return (e & 1) ? +1 : -1; }

// Sorts the edges of a period that starts at `from`.
void SortEdges(Edges& edges, int64_t from);
// The most seats in use at once in each of `count` steps from `start`; edges sorted.
std::vector<int64_t> Peaks(const Edges& edges, int64_t start, int64_t step, size_t count);
// How long in [from, to] at least `level` seats were in use at once; edges sorted, within the period.
int64_t SecondsAtLeast(const Edges& edges, int64_t from, int64_t to, int64_t level);
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct ReportRow {
  std::string app, user;
  bool seat = false;  // app is a program's name (a seat), else a path an agent reported
  int64_t grants = 0, denials = 0, runs = 0, seconds = 0;
};

// One pass over the usage rows that overlap [from, to]: per program and user, and the seat
// edges per program for the peaks.
struct UsageScan {
  std::map<std::pair<std::string, std::string>, ReportRow> rows;
  std::map<std::string, Edges> edges;
  std::map<std::string, std::map<int64_t, int64_t>> denialsByDay;  // app -> local day -> count

  UsageScan(Store& db, int64_t from, int64_t to, int64_t now, int64_t utcOffset);
  ReportRow& Row(const std::string& app, const std::string& user, bool seat);
  // A row as the report shows it: texts decoded.
  static nlohmann::json Json(const ReportRow& r);
};

}  // namespace meterd
