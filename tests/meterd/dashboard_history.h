// Ten days of history written through the ledger into a data folder before meterd starts, for
// the web view's tests: two metered programs and one only reported, three users (one named in
// Windows-1252 with HTML characters, one whose name a spreadsheet would run as a formula).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

constexpr const char* kPlainUser = "alice@Sales@Acme";
constexpr const char* kOddUser = "J\xfcrgen <b>&amp;</b>@Sales@Acme";  // as a Windows workstation sends it
constexpr const char* kOddUserShown = "J\u00fcrgen <b>&amp;</b>@Sales@Acme";
constexpr const char* kFormulaUser = "=SUM(A1)@Sales@Acme";
constexpr int kHistoryDays = 10;

// Each of the ten days before `now`: alice holds XCLOCK 09:00-17:00 and the odd user
// 10:00-12:00 (its two seats), the formula user is refused at 11:00, alice runs NOTEPAD for an
// hour. EDIT (one seat) is metered and unused; CALC is only reported.
void WriteHistory(const std::string& dataFolder, int64_t now);

}  // namespace testsupport
