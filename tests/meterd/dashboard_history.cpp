#include "tests/meterd/dashboard_history.h"

#include <stdexcept>
#include <vector>

#include "meterd/ledger/ledger.h"
#include "meterd/store/store.h"

namespace testsupport {

void WriteHistory(const std::string& dataFolder, int64_t now) {
  meterd::SqliteStore store(dataFolder + "/meterd.db");
  meterd::Ledger ledger(store, meterd::Settings{});
  std::vector<meterd::Notification> out;
  std::string error;
  int64_t start = (now / 86400 - kHistoryDays) * 86400;
  store.Begin();
  for (auto [name, seats, reportOnly] : {std::tuple{"XCLOCK", 2, false}, {"EDIT", 1, false}, {"CALC", 1, true}})
    if (!ledger.AddApp(name, seats, reportOnly, start, out, error)) throw std::runtime_error(error);
  auto registration = [&](const char* user, uint8_t port) -> meterd::Registration& {
    meterd::Address rpc{127, 0, 0, 1, 0x30, port};
    meterd::Registration* r = ledger.Register(std::string(user) + "/nonce", user, rpc, start);
    if (!r) throw std::runtime_error("no agent number left");
    return *r;
  };
  meterd::Registration& alice = registration(kPlainUser, 1);
  meterd::Registration& odd = registration(kOddUser, 2);
  meterd::Registration& formula = registration(kFormulaUser, 3);
  for (int d = 0; d < kHistoryDays; ++d) {
    int64_t day = start + d * 86400;
    if (ledger.Request(alice, "XCLOCK", day + 9 * 3600).verdict != meterd::kOk ||
        ledger.Request(odd, "xclock.exe", day + 10 * 3600).verdict != meterd::kOk ||
        ledger.Request(formula, "XCLOCK", day + 11 * 3600).verdict != meterd::kAllCopiesInUse)
      throw std::runtime_error("the history did not go as planned");
    ledger.RecordRun(alice, 1, "C:\\TOOLS\\NOTEPAD.EXE", day + 13 * 3600);
    ledger.RecordRun(alice, 2, "C:\\TOOLS\\NOTEPAD.EXE", day + 14 * 3600);
    ledger.Return(odd, "XCLOCK", day + 12 * 3600, out);
    ledger.Return(alice, "XCLOCK", day + 17 * 3600, out);
  }
  store.Commit();
}

}  // namespace testsupport
