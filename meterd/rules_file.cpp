// Reading the rules file and putting its rules in place of the stored ones.
#include "meterd/rules_file.h"

#include <strings.h>

#include <fstream>

#include "meterd/admin/audit.h"
#include "meterd/text_codec.h"

namespace meterd {

namespace {

// Strips spaces, tabs and carriage returns from both ends; a line of only these gives "".
std::string Trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// "*", or three non-empty parts: any other pattern could never match a user.
bool GoodPattern(const std::string& pattern) {
  if (pattern == "*") return true;
  // Counts the parts split by '@' and rejects any empty one: "a@b@c" gives three parts, ends with
  // start 4 < 5, true; "a@@c" meets '@' at start, false; "a@b@" ends with start equal to the size,
  // false.
  size_t parts = 1, start = 0;
  for (size_t at; (at = pattern.find('@', start)) != std::string::npos; start = at + 1, ++parts)
    if (at == start) return false;
  return parts == 3 && start < pattern.size();
}

}  // namespace

bool ReadRulesFile(const std::string& path, std::vector<RuleLine>& rules, std::string& error) {
  std::ifstream in(path);
  if (!in) return error = path + ": cannot read the file", false;
  // Filled apart from `rules`, which is assigned only once every line has passed.
  std::vector<RuleLine> read;
  std::string line;
  // Blank and comment lines are counted too, so the number in an error is the file's own line.
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    auto fail = [&](const std::string& what) {
      error = path + ":" + std::to_string(number) + ": " + what;
      return false;
    };
    auto space = text.find_first_of(" \t");
    std::string action = text.substr(0, space);
    RuleLine rule{};
    // The action is matched without regard to case, so "ALLOW" and "Deny" are taken.
    if (strcasecmp(action.c_str(), "allow") == 0)
      rule.allow = true;
    else if (strcasecmp(action.c_str(), "deny") != 0)
      return fail("a rule starts with allow or deny");
    std::string rest = space == std::string::npos ? "" : Trim(text.substr(space));
    // A user name may hold spaces; the program, when named, comes last after "program=".
    auto program = rest.rfind("program=");
    if (program != std::string::npos && (program == 0 || rest[program - 1] == ' ' || rest[program - 1] == '\t')) {
      rule.app = Trim(rest.substr(program + 8));
      rest = Trim(rest.substr(0, program));
      if (rule.app.empty()) return fail("program= names no program");
    }
    rule.pattern = rest;
    if (!GoodPattern(rule.pattern)) return fail("not a user pattern Name@Group@Organization (parts may be *): '" + rest + "'");
    read.push_back(std::move(rule));
  }
  rules = std::move(read);
  return true;
}

void ReplaceRules(Ledger& ledger, const std::vector<RuleLine>& rules) {
  std::vector<int64_t> old;
  // The ids are gathered first, so no rule is removed while `ledger.Rules()` is being walked.
  for (auto& r : ledger.Rules()) old.push_back(r.id);
  for (int64_t id : old) ledger.RemoveRule(id);
  for (auto& r : rules) ledger.AddRule(r.app, r.pattern, r.allow);
}

bool LoadRulesFile(Ledger& ledger, const std::string& path, int64_t now, std::string& error) {
  std::vector<RuleLine> rules;
  // The file is read before the transaction begins: a faulty file never opens one.
  if (!ReadRulesFile(path, rules, error)) return false;
  Store& store = ledger.store();
  store.Begin();
  try {
    std::string before = RulesText(ledger.Rules());
    ReplaceRules(ledger, rules);
    std::string after = RulesText(ledger.Rules());
    if (after != before) Audit(ledger, RulesFileActor(), now, "rules file " + FromAdminText(path), before, after);
    store.Commit();
  } catch (...) {
    store.Rollback();
    // Reading back makes the ledger's memory match the rolled-back database before the exception
    // goes on.
    ledger.Reload();
    throw;
  }
  return true;
}

}  // namespace meterd
