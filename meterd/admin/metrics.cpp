// Prometheus text exposition of meterd's counters, histograms and gauges.
#include "meterd/admin/metrics.h"

#include <fmt/core.h>

#include "meterd/admin/reader.h"
#include "meterd/ledger/ledger.h"
#include "protocol/big_endian.h"
#include "protocol/wire_records.h"

namespace meterd {

namespace {

// Entry i here names the procedure at entry i of kProcedureNumbers; kProcedureNames has one more
// entry, "other", at index kProcedures - 1, which counts every procedure number not listed.
constexpr uint16_t kProcedureNumbers[] = {1, 4, 5, 6, 21, 30, 31, 32, 37, 38};
constexpr const char* kProcedureNames[] = {
    "get_version",   "request_application", "return_application", "join_waiting_list", "get_notify_address",
    "get_service_info", "list_applications", "register_agent",   "register_notify_address", "keep_alive",
    "other"};
// Kept below the largest uint32 so that Count's key, result + 1, never wraps to 0, the mark of a
// free slot.
constexpr uint32_t kNoReply = 0xFFFF'FFFE;  // a call the service does not answer

// Escapes a value for a label in the text format: a backslash or double quote gets a backslash
// before it, and a newline becomes \n, so a program named a"b is written as a\"b.
std::string Label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

// Reads the big-endian 16-bit number in bytes 10 and 11. The 0 returned for a shorter call matches
// no entry of kProcedureNumbers, so ObserveCall counts such a call as "other".
uint16_t CallProcedure(const uint8_t* call, size_t length) { return length >= 12 ? be::Load16(call + 10) : 0; }

void Histogram::Observe(std::chrono::steady_clock::duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  double seconds = static_cast<double>(ns) / 1e9;
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  m_buckets[i].fetch_add(1, std::memory_order_relaxed);
  m_count.fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, because its cast to unsigned would wrap to a huge sum.
  m_sumNanoseconds.fetch_add(static_cast<uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
}

void Histogram::Render(std::string& out, const char* name, const char* help) const {
  out += fmt::format("# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  uint64_t cumulative = 0;
  // Buckets are stored singly but written cumulatively, so each le line counts every observation
  // at or below its bound.
  for (size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += m_buckets[i].load(std::memory_order_relaxed);
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, kBounds[i], cumulative);
  }
  cumulative += m_buckets[kBounds.size()].load(std::memory_order_relaxed);
  // +Inf and the count are the same sum, so a scrape never sees them disagree.
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
  out += fmt::format("{}_sum {}\n", name, static_cast<double>(m_sumNanoseconds.load(std::memory_order_relaxed)) / 1e9);
  out += fmt::format("{}_count {}\n", name, cumulative);
}

Metrics::Metrics() = default;

// Scans the procedure's 16 slots for one keyed by result + 1 and claims the first free one on the
// way. If two threads race for a free slot, the loser's compare_exchange loads the winner's key.
// If that key is its own result, it counts there; otherwise it moves on, so a result never takes
// two slots.
void Metrics::Count(size_t procedure, uint32_t result) {
  auto& slots = m_calls[procedure];
  for (auto& slot : slots) {
    uint32_t key = slot.key.load(std::memory_order_relaxed), wanted = result + 1;
    if (key == 0 && slot.key.compare_exchange_strong(key, wanted, std::memory_order_relaxed)) key = wanted;
    if (key == wanted) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  m_otherResults[procedure].fetch_add(1, std::memory_order_relaxed);  // more results than slots
}

void Metrics::ObserveCall(uint16_t procedure, const std::vector<uint8_t>& reply,
                          std::chrono::steady_clock::duration latency) {
  // Starts at "other"; a listed procedure number replaces it.
  size_t index = kProcedures - 1;
  for (size_t i = 0; i < std::size(kProcedureNumbers); ++i)
    if (kProcedureNumbers[i] == procedure) index = i;
  // A reply of at least 6 bytes whose second byte is 1 takes its code from bytes 4–5. One of at
  // least 4 bytes whose second byte is 2 counts as 0. Anything else, an empty reply included,
  // stays kNoReply.
  uint32_t result = kNoReply;
  if (reply.size() >= 6 && reply[1] == 1) {
    result = be::Load16(&reply[4]);  // a rejecting reply carries its code
  } else if (reply.size() >= 4 && reply[1] == 2) {
    result = 0;
    // A request's verdict travels inside its record.
    if (procedure == 4 && reply.size() >= 4 + kAppRecordWire) {
      AppRecord record{};
      DecodeAppRecord(record, reply.data() + 4, kEncodeWrite);
      result = record.verdict;
      if (result == kAllCopiesInUse) m_deniedInUse.fetch_add(1, std::memory_order_relaxed);
      if (result == kDeniedByRule) m_deniedByRule.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Count(index, result);
  m_latency.Observe(latency);
}

std::string Metrics::Render(Reader& reader) const {
  std::string out;
  // One snapshot of gauges serves all four families. Programs marked reportOnly appear in none of
  // them.
  auto gauges = reader.Gauges();
  auto family = [&](const char* name, const char* help, auto value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    for (auto& g : gauges)
      if (!g.reportOnly) out += fmt::format("{}{{program=\"{}\"}} {}\n", name, Label(g.name), value(g));
  };
  family("meterd_program_seats", "Seats (licences) of a metered program.", [](auto& g) { return g.seats; });
  family("meterd_program_in_use", "Seats in use.", [](auto& g) { return g.inUse; });
  family("meterd_program_held", "Freed seats held for a waiting user.", [](auto& g) { return g.held; });
  family("meterd_program_waiting", "Users on the waiting list.", [](auto& g) { return g.waiting; });
  out += fmt::format("# HELP meterd_registrations Live agent registrations.\n# TYPE meterd_registrations gauge\n"
                     "meterd_registrations {}\n",
                     reader.LiveRegistrations());

  out += "# HELP meterd_calls_total Calls answered, by procedure and result (0, a code, or none).\n"
         "# TYPE meterd_calls_total counter\n";
  for (size_t p = 0; p < kProcedures; ++p)
    for (size_t s = 0; s < kSlots; ++s) {
      auto& slot = m_calls[p][s];
      uint32_t key = slot.key.load(std::memory_order_relaxed);
      uint64_t count = slot.count.load(std::memory_order_relaxed);
      // A slot can be claimed before its first count is added, so a count of 0 means nothing to
      // show yet.
      if (count == 0 || key == 0) continue;
      // The key minus 1 is the result, so key 0xFFFFFFFF prints as "none".
      std::string result = key - 1 == kNoReply ? "none" : std::to_string(key - 1);
      out += fmt::format("meterd_calls_total{{procedure=\"{}\",result=\"{}\"}} {}\n", kProcedureNames[p], result,
                         count);
    }
  // Results that found no free slot are written as result="other", and only when there are some.
  for (size_t p = 0; p < kProcedures; ++p)
    if (uint64_t other = m_otherResults[p].load(std::memory_order_relaxed))
      out += fmt::format("meterd_calls_total{{procedure=\"{}\",result=\"other\"}} {}\n", kProcedureNames[p], other);
  out += fmt::format(
      "# HELP meterd_denials_total Requests refused.\n# TYPE meterd_denials_total counter\n"
      "meterd_denials_total{{reason=\"all_copies_in_use\"}} {}\nmeterd_denials_total{{reason=\"rule\"}} {}\n",
      m_deniedInUse.load(std::memory_order_relaxed), m_deniedByRule.load(std::memory_order_relaxed));
  out += fmt::format(
      "# HELP meterd_notifications_sent_total Notification datagrams sent.\n"
      "# TYPE meterd_notifications_sent_total counter\nmeterd_notifications_sent_total {}\n",
      m_notifications.load(std::memory_order_relaxed));
  out += fmt::format(
      "# HELP meterd_batches_redone_total Batches of calls begun on the guess that no other instance had "
      "written, which one had: they ran again.\n# TYPE meterd_batches_redone_total counter\n"
      "meterd_batches_redone_total {}\n",
      m_redone.load(std::memory_order_relaxed));
  m_latency.Render(out, "meterd_call_latency_seconds", "From a call's arrival to its reply leaving.");
  m_commit.Render(out, "meterd_store_commit_seconds", "Time to commit one batch to the store.");
  return out;
}

}  // namespace meterd
