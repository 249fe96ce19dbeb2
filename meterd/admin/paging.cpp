/*
 * Checks the paging values of a request and cuts one page out of rows held in memory. CheckPageAsk
 * or CheckWholePart turns raw values into a PageAsk and throws invalid_argument with a readable
 * message when a value is out of range. PageOf then drops rows that do not match the search, sorts
 * stably on one field and returns the slice. Its total counts the rows left after searching and
 * before slicing.
 */
#include "meterd/admin/paging.h"

#include <algorithm>
#include <stdexcept>

namespace meterd {

using nlohmann::json;

PageAsk CheckPageAsk(int64_t page, int64_t size, std::string search, std::string sort, bool descending,
                     const std::vector<std::string>& sortable) {
  if (page < 1) throw std::invalid_argument("page counts from 1");
  if (size < 1 || size > kMostRowsAPage)
    throw std::invalid_argument("size is 1 to " + std::to_string(kMostRowsAPage));
  if (search.size() > 200) throw std::invalid_argument("search is at most 200 bytes");
  // An empty sort is allowed and means the rows keep their given order. An unknown one throws a
  // message that lists the sortable names, separated by commas.
  if (!sort.empty() && std::find(sortable.begin(), sortable.end(), sort) == sortable.end()) {
    std::string known;
    for (auto& s : sortable) known += (known.empty() ? "" : ", ") + s;
    throw std::invalid_argument("sort is one of " + known);
  }
  return PageAsk{page, size, std::move(search), std::move(sort), descending};
}

// Takes no search or sort, and allows sizes up to kMostRowsAWholePart instead of kMostRowsAPage.
PageAsk CheckWholePart(int64_t page, int64_t size) {
  if (page < 1) throw std::invalid_argument("page counts from 1");
  if (size < 1 || size > kMostRowsAWholePart)
    throw std::invalid_argument("size is 1 to " + std::to_string(kMostRowsAWholePart));
  return PageAsk{page, size, std::string(), std::string(), false};
}

bool Holds(std::string_view text, std::string_view needle) {
  // Folds only ASCII A–Z, so bytes of other characters must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

json PageOf(std::vector<json> rows, const PageAsk& ask, const std::vector<std::string>& searched) {
  if (!ask.search.empty())
    std::erase_if(rows, [&](const json& r) {
      for (auto& key : searched) {
        auto v = r.find(key);
        if (v != r.end() && v->is_string() && Holds(v->get_ref<const std::string&>(), ask.search)) return false;
      }
      return true;
    });
  int64_t total = static_cast<int64_t>(rows.size());
  // With 45 rows left and size 20, page 3 gives first 40 and last 45. Page 4 gives first = last =
  // 45, which is an empty page with a total of 45.
  int64_t first = std::min(total, (ask.page - 1) * ask.size), last = std::min(total, first + ask.size);
  static const json kNone;
  // A row lacking the sort field compares as a null json. Descending swaps the operands instead of
  // reversing the list, which keeps the sort stable.
  auto before = [&](const json& a, const json& b) {
    auto i = a.find(ask.sort), j = b.find(ask.sort);
    const json& x = i == a.end() ? kNone : *i;
    const json& y = j == b.end() ? kNone : *j;
    return ask.descending ? y < x : x < y;
  };
  // Stable: rows of equal keys keep the table's order, so that pages neither repeat nor skip one.
  if (!ask.sort.empty()) std::stable_sort(rows.begin(), rows.end(), before);
  json page = json::array();
  for (int64_t i = first; i < last; ++i) page.push_back(std::move(rows[static_cast<size_t>(i)]));
  return {{"total", total}, {"page", ask.page}, {"size", ask.size}, {"rows", std::move(page)}};
}

}  // namespace meterd
