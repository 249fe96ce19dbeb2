// Administration requests (from meterctl) as JSON: programs and seats, rules, who holds and
// who waits, registered agents, texts to users, usage reports.
#pragma once

#include <nlohmann/json.hpp>

#include "meterd/ledger.h"

namespace meterd {

// Runs one request inside the caller's transaction; the reply is {"ok":..., "result"|"error"}.
nlohmann::json HandleAdmin(Ledger& ledger, const nlohmann::json& request, int64_t now,
                           std::vector<Notification>& out);

}  // namespace meterd
