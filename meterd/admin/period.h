// The period of a report or of the Usage page, as every caller (web view, admin socket) gives
// it: checked in one place, so that no endpoint reads a century or wraps around.
#pragma once

#include <cstdint>
#include <optional>

namespace meterd {

struct Period {
  int64_t from, to, utcOffset;
};

inline constexpr int64_t kLongestPeriod = 400 * 86400;
// 9999-12-31 23:59:59 UTC: any later time is a mistake, and days past it cannot be named.
inline constexpr int64_t kLatestTime = 253402300799;

// `to` defaults to now, `from` to a day before `to`. Throws std::invalid_argument (a request's
// fault) when a time is before 1970 or after kLatestTime, from is not before to, the period is
// longer than 400 days or the offset is more than 14 hours.
Period CheckPeriod(std::optional<int64_t> from, std::optional<int64_t> to, int64_t utcOffset, int64_t now);

}  // namespace meterd
