// Long tables of the web view (agents, holders, usage per user, waits) are filtered, sorted and
// cut into pages here, on the server: a page is all a browser is sent, however many rows there are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// Throws std::invalid_argument for a page below 1, a size outside 1..kMostRowsAPage, a search
// over 200 bytes or a sort key not in `sortable`.
PageAsk CheckPageAsk(int64_t page, int64_t size, std::string search, std::string sort, bool descending,
                     const std::vector<std::string>& sortable);

// Whether `text` holds `needle`, ASCII letters in any case (names and paths are mostly ASCII;
// other letters must match as they are).
bool Holds(std::string_view text, std::string_view needle);

// Filters `rows` by the search over the `searched` keys, sorts them (stably, so equal rows keep
// the table's order) and answers {"total": rows kept, "page", "size", "rows": the page}.
nlohmann::json PageOf(std::vector<nlohmann::json> rows, const PageAsk& ask, const std::vector<std::string>& searched);

}  // namespace meterd
