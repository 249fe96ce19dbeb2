// CSV downloads of the web view and meterctl: one quoting for every table.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace meterd {

// One CSV cell: texts quoted, and one a spreadsheet would run as a formula prefixed with ';
// a missing value is an empty cell.
std::string Cell(const nlohmann::json& v);
// A header line, then the `keys` of each of `rows`; lines end in CRLF.
std::string Csv(const std::vector<std::string>& header, const nlohmann::json& rows, const std::vector<std::string>& keys);
// The capacity report: one row per program, as the web view and meterctl export it.
std::string CapacityCsv(const nlohmann::json& report);

}  // namespace meterd
