// Administration requests that change the service (from meterctl) as JSON: programs and
// seats, rules, texts to users. Listings and reports are the reader's (admin/reader.h).
#pragma once

#include <nlohmann/json.hpp>

#include "meterd/admin/audit.h"
#include "meterd/ledger/ledger.h"

namespace meterd {

// Runs one request inside the caller's transaction; the reply is {"ok":..., "result"|"error"}.
// A change is recorded in the audit log, as made by `who`, in the same transaction.
nlohmann::json HandleAdmin(Ledger& ledger, const nlohmann::json& request, const Actor& who, int64_t now,
                           std::vector<Notification>& out);

}  // namespace meterd
