// Every bound is checked before any difference is taken: times come from URLs and requests.
#include "meterd/admin/period.h"

#include <stdexcept>

namespace meterd {

Period CheckPeriod(std::optional<int64_t> from, std::optional<int64_t> to, int64_t utcOffset, int64_t now) {
  Period p{};
  p.to = to.value_or(now);
  if (p.to < 0 || p.to > kLatestTime) throw std::invalid_argument("to is out of range (1970 to 9999)");
  p.from = from.value_or(p.to >= 86400 ? p.to - 86400 : 0);
  if (p.from < 0 || p.from > kLatestTime) throw std::invalid_argument("from is out of range (1970 to 9999)");
  if (p.from >= p.to) throw std::invalid_argument("from must be before to");
  if (p.to - p.from > kLongestPeriod) throw std::invalid_argument("a period is at most 400 days");
  if (utcOffset < -14 * 3600 || utcOffset > 14 * 3600) throw std::invalid_argument("utc_offset is out of range");
  p.utcOffset = utcOffset;
  return p;
}

}  // namespace meterd
