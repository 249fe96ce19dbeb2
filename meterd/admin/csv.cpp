// Cells are quoted whatever they hold: program and user names come from agents.
#include "meterd/admin/csv.h"

#include <string_view>

namespace meterd {

using nlohmann::json;

std::string Cell(const json& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return v.dump();
  std::string s = v.get<std::string>();
  // A text starting with =, +, -, @, tab or CR gets a leading apostrophe before quoting, so "=1+1"
  // becomes "'=1+1" and is written as "\"'=1+1\"".
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) s.insert(0, "'");
  std::string out = "\"";
  // Each double quote inside is doubled: a"b becomes "a""b".
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string Csv(const std::vector<std::string>& header, const json& rows, const std::vector<std::string>& keys) {
  std::string out;
  // Header names are written as given, without quoting.
  for (size_t i = 0; i < header.size(); ++i) out += (i ? "," : "") + header[i];
  out += "\r\n";
  for (auto& r : rows) {
    // A row lacking a key yields null, which Cell turns into an empty cell.
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + Cell(r.value(keys[i], json()));
    out += "\r\n";
  }
  return out;
}

// Headers and keys pair by position, so the two lists must stay the same length and order.
std::string CapacityCsv(const json& report) {
  return Csv({"program", "licences", "recommended", "peak", "never_used", "hours_at_limit", "share_at_limit",
              "peak_demand", "refusals", "true_refusals", "joined", "served", "median_wait_seconds",
              "p90_wait_seconds"},
             report.at("programs"),
             {"name", "licences", "recommended", "peak", "never_used", "hours_at_limit", "share_at_limit",
              "peak_demand", "refusals", "true_refusals", "joined", "served", "median_wait", "p90_wait"});
}

}  // namespace meterd
