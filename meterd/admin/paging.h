// Long tables of the web view (agents, holders, usage per user, waits) are filtered, sorted and
// cut into pages here, on the server: a page is all a browser is sent, however many rows there are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace meterd {

// A page as a request asks for it, checked: a size within bounds, a sort key the table knows.
struct PageAsk {
  int64_t page = 1;  // from 1; past the last, the page is empty
  int64_t size = 100;
  std::string search;  // kept are rows with one of the searched texts holding it, in any case
  std::string sort;    // a sortable column, or empty for the table's own order
  bool descending = false;
};
// At most this many rows a page: 500 of the widest rows (an agent's) are about 100 KB.
inline constexpr int64_t kMostRowsAPage = 500;

// The whole listings meterctl prints (agents, the report's rows) are sent in parts of at most
// this many rows, each well under 1 MB, which meterctl follows: no answer holds a whole site.
inline constexpr int64_t kMostRowsAWholePart = 2000;

// Throws std::invalid_argument for a page below 1, a size outside 1..kMostRowsAPage, a search
// over 200 bytes or a sort key not in `sortable`.
PageAsk CheckPageAsk(int64_t page, int64_t size, std::string search, std::string sort, bool descending,
                     const std::vector<std::string>& sortable);

// A part of a whole listing: a page from 1 of 1..kMostRowsAWholePart rows, in the table's order.
PageAsk CheckWholePart(int64_t page, int64_t size);

// Whether `text` holds `needle`, ASCII letters in any case (names and paths are mostly ASCII;
// other letters must match as they are).
bool Holds(std::string_view text, std::string_view needle);

// Filters `rows` by the search over the `searched` keys, sorts them (stably, so equal rows keep
// the table's order) and answers {"total": rows kept, "page", "size", "rows": the page}.
nlohmann::json PageOf(std::vector<nlohmann::json> rows, const PageAsk& ask, const std::vector<std::string>& searched);

// A long table of rows of its own type: only the page's rows become JSON, and sorting compares
// plain numbers and texts, so tens of thousands of rows take milliseconds.
using SortValue = std::variant<int64_t, std::string_view>;
template <typename Row>
struct Columns {
  std::vector<std::pair<std::string, std::function<SortValue(const Row&)>>> sortable;
  std::function<bool(const Row&, std::string_view search)> matches;
  std::function<nlohmann::json(const Row&)> shown;

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& s : sortable) out.push_back(s.first);
    return out;
  }
};

template <typename Row>
nlohmann::json PageOf(std::vector<Row> rows, const PageAsk& ask, const Columns<Row>& columns) {
  if (!ask.search.empty()) std::erase_if(rows, [&](const Row& r) { return !columns.matches(r, ask.search); });
  int64_t total = static_cast<int64_t>(rows.size());
  int64_t first = std::min(total, (ask.page - 1) * ask.size), last = std::min(total, first + ask.size);
  for (auto& [name, key] : columns.sortable)
    if (name == ask.sort) {
      // Stable: rows of equal keys keep the table's order, so that pages neither repeat nor skip one.
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const Row& a, const Row& b) { return ask.descending ? key(b) < key(a) : key(a) < key(b); });
      break;
    }
  nlohmann::json page = nlohmann::json::array();
  for (int64_t i = first; i < last; ++i) page.push_back(columns.shown(rows[static_cast<size_t>(i)]));
  return {{"total", total}, {"page", ask.page}, {"size", ask.size}, {"rows", std::move(page)}};
}

}  // namespace meterd
