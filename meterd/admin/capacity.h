// The capacity report: per metered program over a period, how close its seats came to the
// licence count in working hours, who was turned away or waited and for how long, and the
// seat count that would have covered demand. Read from the stored history on the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace meterd {

class Reader;
class Store;

struct CapacityOptions {
  int64_t from = 0, to = 0;
  // Working hours in the service's time zone: days as bits by tm_wday (Sunday 0), hours
  // [startHour, endHour).
  unsigned workDays = 0b0111110;
  int startHour = 8, endHour = 18;
  double share = 0.95;  // of working hours the recommended count must cover
  // With it, per program the demand per chart step: the most seats in use, the most people
  // refused or waiting at once, their sum at its highest, and the licences in force.
  bool hourly = false;
};

// A refusal followed by no grant to the same user within this long is a true refusal.
inline constexpr int64_t kRefusalWindow = 600;
inline constexpr int64_t kDefaultCapacityDays = 30;

// The options as a request gives them, each a text or absent: from, to (Unix times), days (the
// last N days up to `to`, instead of from), work_days ("1-5": ISO days, Monday 1 to Sunday 7,
// ranges and commas), work_hours ("8-18"), share (percent, "95"), hourly ("1" or "0"). Throws std::invalid_argument
// for anything out of range.
CapacityOptions ReadCapacityOptions(const std::function<std::optional<std::string>(const char*)>& param, int64_t now);

// The report on one read transaction of `db`; the options checked already.
nlohmann::json CapacityReport(Store& db, const CapacityOptions& options, int64_t now);
// The same on the reader's connection.
nlohmann::json Capacity(Reader& reader, const CapacityOptions& options, int64_t now);
// The admin socket's request {"cmd": "capacity", ...} with the options above as texts or numbers.
nlohmann::json Capacity(Reader& reader, const nlohmann::json& request, int64_t now);

}  // namespace meterd
