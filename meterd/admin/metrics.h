// Counters the call loop feeds (atomics: a relaxed add per call, no lock) and their rendering
// in the Prometheus text format beside the reader's gauges.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace meterd {

class Reader;

class Histogram {
 public:
  static constexpr std::array<double, 13> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                     0.025,  0.05,    0.1,    0.25,  0.5,    0.75};
  void Observe(std::chrono::steady_clock::duration elapsed);
  void Render(std::string& out, const char* name, const char* help) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> m_buckets{};  // last: above every bound
  std::atomic<uint64_t> m_count{0}, m_sumNanoseconds{0};
};

class Metrics {
 public:
  Metrics();
  // One answered call: its procedure (from the call's header) and the reply that left.
  void ObserveCall(uint16_t procedure, const std::vector<uint8_t>& reply,
                   std::chrono::steady_clock::duration latency);
  void ObserveCommit(std::chrono::steady_clock::duration elapsed) { m_commit.Observe(elapsed); }
  void CountNotifications(size_t n) { m_notifications.fetch_add(n, std::memory_order_relaxed); }
  // A batch begun on the guess that no other instance wrote, which one had: it ran again.
  void CountRedo() { m_redone.fetch_add(1, std::memory_order_relaxed); }

  // The whole exposition; gauges of programs and registrations come from the reader.
  std::string Render(Reader& reader) const;

 private:
  static constexpr size_t kProcedures = 11;  // the ten procedures and "other"
  static constexpr size_t kSlots = 16;       // distinct results kept per procedure
  struct Slot {
    std::atomic<uint32_t> key{0};  // result + 1; 0: free
    std::atomic<uint64_t> count{0};
  };
  void Count(size_t procedure, uint32_t result);

  std::array<std::array<Slot, kSlots>, kProcedures> m_calls;
  std::array<std::atomic<uint64_t>, kProcedures> m_otherResults{};
  std::atomic<uint64_t> m_deniedInUse{0}, m_deniedByRule{0}, m_notifications{0}, m_redone{0};
  Histogram m_latency, m_commit;
};

// The procedure number of a call as it arrived, 0 when it is too short to carry one.
uint16_t CallProcedure(const uint8_t* call, size_t length);

}  // namespace meterd
