// Administration requests that change the service (from meterctl) as JSON: programs and
// seats, rules, texts to users. Listings and reports are the reader's (admin/reader.h).
#pragma once

#include <nlohmann/json.hpp>

#include "meterd/ledger/ledger.h"

namespace meterd {

// Runs one request inside the caller's transaction; the reply is {"ok":..., "result"|"error"}.
nlohmann::json HandleAdmin(Ledger& ledger, const nlohmann::json& request, int64_t now,
                           std::vector<Notification>& out);

}  // namespace meterd
