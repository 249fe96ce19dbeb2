// The usage scan: a year's million rows are read with texts as views into SQLite's buffers,
// counted in a flat table and their edges radix-sorted.
#include "meterd/admin/usage_scan.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "meterd/store/store.h"
#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

namespace {

struct Counts {
  bool seat = false;
  int64_t grants = 0, runs = 0, seconds = 0;
};

// (program, user) ids to their counts: open addressing in flat arrays, since a year's scan
// looks one up per row and a node-based map spends that time chasing pointers.
class PairTable {
 public:
  Counts& At(uint64_t key) {
    if ((m_used + 1) * 2 > m_keys.size()) Grow();
    size_t i = Slot(key);
    if (m_keys[i] == kEmpty) {
      m_keys[i] = key;
      ++m_used;
    }
    return m_counts[i];
  }
  template <typename F>
  void ForEach(F f) const {
    for (size_t i = 0; i < m_keys.size(); ++i)
      if (m_keys[i] != kEmpty) f(m_keys[i], m_counts[i]);
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  size_t Slot(uint64_t key) const {
    size_t mask = m_keys.size() - 1, i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (m_keys[i] != kEmpty && m_keys[i] != key) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<uint64_t> keys(std::max<size_t>(1024, m_keys.size() * 2), kEmpty);
    std::vector<Counts> counts(keys.size());
    keys.swap(m_keys);
    counts.swap(m_counts);
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != kEmpty) {
        size_t j = Slot(keys[i]);
        m_keys[j] = keys[i];
        m_counts[j] = counts[i];
      }
  }
  std::vector<uint64_t> m_keys;
  std::vector<Counts> m_counts;
  size_t m_used = 0;
};

}  // namespace

// Edges of a period start at StartEdge(from) or later: within 400 days they differ by less
// than 2^28, so two passes of a radix sort order a year's million seats in linear time.
void SortEdges(Edges& edges, int64_t from) {
  constexpr int kBits = 14;
  constexpr int64_t kDigits = int64_t{1} << kBits;
  int64_t base = EndEdge(from);
  bool small = std::all_of(edges.begin(), edges.end(), [&](int64_t e) { return e >= base && e - base < kDigits * kDigits; });
  if (!small) return std::sort(edges.begin(), edges.end());
  Edges other(edges.size());
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<size_t> at(kDigits + 1, 0);
    int shift = pass * kBits;
    for (int64_t e : edges) ++at[static_cast<size_t>(((e - base) >> shift) & (kDigits - 1)) + 1];
    for (size_t i = 1; i <= kDigits; ++i) at[i] += at[i - 1];
    for (int64_t e : edges) other[at[static_cast<size_t>(((e - base) >> shift) & (kDigits - 1))]++] = e;
    edges.swap(other);
  }
}

std::vector<int64_t> Peaks(const Edges& edges, int64_t start, int64_t step, size_t count) {
  std::vector<int64_t> peaks(count, 0);
  int64_t level = 0;
  size_t i = 0;
  for (size_t b = 0; b < count; ++b) {
    int64_t begin = start + static_cast<int64_t>(b) * step, end = begin + step;
    // A seat returned at `begin` was in use up to it, not within this step.
    while (i < edges.size() && edges[i] < StartEdge(begin)) level += EdgeDelta(edges[i++]);
    int64_t peak = level;
    while (i < edges.size() && EdgeTime(edges[i]) < end) peak = std::max(peak, level += EdgeDelta(edges[i++]));
    peaks[b] = peak;
  }
  return peaks;
}

int64_t SecondsAtLeast(const Edges& edges, int64_t from, int64_t to, int64_t level) {
  int64_t inUse = 0, since = from, total = 0;
  for (int64_t e : edges) {
    int64_t t = std::clamp(EdgeTime(e), from, to);
    if (inUse >= level) total += t - since;
    since = t;
    inUse += EdgeDelta(e);
  }
  if (inUse >= level) total += to - since;
  return total;
}

UsageScan::UsageScan(Store& db, int64_t from, int64_t to, int64_t now, int64_t utcOffset) {
  // A year holds a million rows: texts are looked up as views into the engine's own buffers
  // and turned into strings once per program and user, not once per row.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids;
  std::vector<const std::string*> names;
  auto id = [&](const unsigned char* text, int bytes) {
    std::string_view view(reinterpret_cast<const char*>(text ? text : reinterpret_cast<const unsigned char*>("")),
                          static_cast<size_t>(bytes));
    auto it = ids.find(view);
    if (it == ids.end()) {
      it = ids.emplace(std::string(view), static_cast<uint32_t>(names.size())).first;
      names.push_back(&it->first);
    }
    return it->second;
  };
  PairTable byIds;
  std::vector<Edges> edgesById;  // by the program's id, which is small and dense
  uint32_t lastApp = UINT32_MAX;  // rows of one program often follow each other
  std::string_view lastAppText;
  Statement q(db,
              "SELECT CASE WHEN kind = 'seat' THEN 1 ELSE 0 END, app, \"user\", started, COALESCE(ended, ?1) "
              "FROM usage WHERE started <= ?2 AND COALESCE(ended, ?1) >= ?3");
  q.Bind(1, now).Bind(2, to).Bind(3, from);
  while (q.Step()) {
    bool seat = q.Int(0) != 0;
    std::string_view appText = q.TextView(1);
    uint32_t app = lastApp != UINT32_MAX && appText == lastAppText
                       ? lastApp
                       : id(reinterpret_cast<const unsigned char*>(appText.data()), static_cast<int>(appText.size()));
    lastApp = app;
    lastAppText = *names[app];
    std::string_view userText = q.TextView(2);
    uint32_t user = id(reinterpret_cast<const unsigned char*>(userText.data()), static_cast<int>(userText.size()));
    int64_t started = q.Int(3), start = std::max(started, from);
    int64_t end = std::min<int64_t>(q.Int(4), to);
    Counts& r = byIds.At(uint64_t{app} << 32 | user);
    r.seat = r.seat || seat;
    if (seat) {
      if (started >= from) ++r.grants;
      if (app >= edgesById.size()) edgesById.resize(app + 1);
      Edges& e = edgesById[app];
      e.push_back(StartEdge(start));
      e.push_back(EndEdge(end));
    } else if (started >= from) {
      ++r.runs;
    }
    r.seconds += std::max<int64_t>(0, end - start);
  }
  byIds.ForEach([&](uint64_t key, const Counts& c) {
    ReportRow& r = rows[{*names[key >> 32], *names[key & 0xFFFFFFFF]}];
    r.app = *names[key >> 32];
    r.user = *names[key & 0xFFFFFFFF];
    r.seat = c.seat, r.grants = c.grants, r.runs = c.runs, r.seconds = c.seconds;
  });
  for (uint32_t app = 0; app < edgesById.size(); ++app)
    if (!edgesById[app].empty()) edges[*names[app]] = std::move(edgesById[app]);
  Statement denials(db, "SELECT app, \"user\", time FROM events WHERE kind = 'deny' AND time BETWEEN ? AND ?");
  denials.Bind(1, from).Bind(2, to);
  while (denials.Step()) {
    std::string app = denials.Text(0);
    ++Row(app, denials.Text(1), true).denials;
    ++denialsByDay[app][FloorDiv(denials.Int(2) + utcOffset, 86400)];
  }
  for (auto& [app, e] : edges) SortEdges(e, from);
}

ReportRow& UsageScan::Row(const std::string& app, const std::string& user, bool seat) {
  ReportRow& r = rows[{app, user}];
  if (r.app.empty()) r.app = app, r.user = user;
  r.seat = r.seat || seat;
  return r;
}

json UsageScan::Json(const ReportRow& r) {
  return {{"app", r.seat ? FromAdminText(r.app) : FromAgentText(r.app)},
          {"user", FromAgentText(r.user)},
          {"grants", r.grants},
          {"denials", r.denials},
          {"runs", r.runs},
          {"seconds", r.seconds}};
}

}  // namespace meterd
