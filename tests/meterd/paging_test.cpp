// The web view's pure parts: a page of a long table, and the time a program spent at its limit.
#include <gtest/gtest.h>

#include <stdexcept>

#include "meterd/admin/paging.h"
#include "meterd/admin/usage_scan.h"

namespace {

using nlohmann::json;
using namespace meterd;

std::vector<json> Users(std::initializer_list<std::pair<const char*, int>> rows) {
  std::vector<json> out;
  for (auto [user, n] : rows) out.push_back({{"user", user}, {"n", n}});
  return out;
}

std::vector<std::string> Names(const json& page) {
  std::vector<std::string> out;
  for (auto& r : page["rows"]) out.push_back(r["user"]);
  return out;
}

TEST(PagingTest, FiltersSortsStablyAndCutsAPage) {
  auto rows = Users({{"carol", 2}, {"Alice", 1}, {"bob", 2}, {"alina", 3}, {"dave", 1}});
  struct Case {
    const char* name;
    PageAsk ask;
    int64_t total;
    std::vector<std::string> page;
  } cases[] = {
      {"the table's own order", {1, 2, "", "", false}, 5, {"carol", "Alice"}},
      {"the last page, short", {3, 2, "", "", false}, 5, {"dave"}},
      {"past the end, empty", {4, 2, "", "", false}, 5, {}},
      {"search in any case", {1, 10, "AL", "", false}, 2, {"Alice", "alina"}},
      {"sorted, equal keys in the table's order", {1, 10, "", "n", false}, 5, {"Alice", "dave", "carol", "bob", "alina"}},
      {"sorted down, equal keys still in order", {1, 10, "", "n", true}, 5, {"alina", "carol", "bob", "Alice", "dave"}},
      {"sorted, second page", {2, 2, "", "n", false}, 5, {"carol", "bob"}},
      {"no match", {1, 10, "zed", "", false}, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json page = PageOf(rows, c.ask, {"user"});
    EXPECT_EQ(c.total, page["total"]);
    EXPECT_EQ(c.page, Names(page));
  }
}

TEST(PagingTest, RefusesWhatNoTableAnswers) {
  const std::vector<std::string> sortable{"user", "n"};
  EXPECT_NO_THROW(CheckPageAsk(1, kMostRowsAPage, std::string(200, 'x'), "n", true, sortable));
  struct Case {
    int64_t page, size;
    std::string search, sort;
  } cases[] = {{0, 10, "", ""}, {-1, 10, "", ""}, {1, 0, "", ""}, {1, kMostRowsAPage + 1, "", ""},
               {1, 10, std::string(201, 'x'), ""}, {1, 10, "", "password"}};
  for (auto& c : cases)
    EXPECT_THROW(CheckPageAsk(c.page, c.size, c.search, c.sort, false, sortable), std::invalid_argument)
        << c.page << " " << c.size << " " << c.sort;
}

TEST(PagingTest, TimeAtTheLimitCountsOnlyWhenEverySeatIsTaken) {
  constexpr int64_t h = 3600;
  auto edges = [](std::initializer_list<std::pair<int64_t, int64_t>> seats) {
    Edges e;
    for (auto [from, to] : seats) e.push_back(StartEdge(from)), e.push_back(EndEdge(to));
    SortEdges(e, 0);
    return e;
  };
  struct Case {
    const char* name;
    Edges edges;
    int64_t level, expected;
  } cases[] = {
      {"never used", {}, 2, 0},
      {"never at its limit", edges({{0, 10 * h}}), 2, 0},
      {"at its limit 3 of 10 hours", edges({{0, 10 * h}, {2 * h, 5 * h}}), 2, 3 * h},
      {"a seat handed straight on is not two at once", edges({{0, 4 * h}, {4 * h, 6 * h}}), 2, 0},
      {"held to the period's end", edges({{0, 10 * h}, {8 * h, 10 * h}}), 2, 2 * h},
      {"no seats: always at the limit", {}, 0, 10 * h},
  };
  for (auto& c : cases) EXPECT_EQ(c.expected, SecondsAtLeast(c.edges, 0, 10 * h, c.level)) << c.name;
}

}  // namespace
