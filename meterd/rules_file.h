// The rules file: an administrator's list of allow/deny rules that, when meterd is given one,
// replaces the stored rules at start and on SIGHUP. One rule a line, tried in order:
//   deny  *@Guests@Acme
//   allow alice@Sales@Acme  program=C:\APPS\EDIT
#pragma once

#include <string>
#include <vector>

#include "meterd/ledger/ledger.h"

namespace meterd {

struct RuleLine {
  bool allow;
  std::string pattern;  // Name@Group@Org, parts may be "*"; or "*" alone
  std::string app;      // empty: every program
};

// The file's rules, or false with "path:line: what" in error; nothing is half read.
bool ReadRulesFile(const std::string& path, std::vector<RuleLine>& rules, std::string& error);
// Puts these rules in place of the ledger's, inside the caller's transaction.
void ReplaceRules(Ledger& ledger, const std::vector<RuleLine>& rules);
// Reads the file and puts its rules in force in a transaction of its own, with a record in the
// audit log when they differ from the rules in force. A faulty file changes nothing: false,
// with "path:line: what" in error. A database that fails is thrown, with nothing changed.
bool LoadRulesFile(Ledger& ledger, const std::string& path, int64_t now, std::string& error);

}  // namespace meterd
