// The two ends' program-name rules.
#include "protocol/program_name.h"

#include <cctype>

namespace protocol {

std::string StripExeAnywhere(std::string name) {
  // The match is case-sensitive; when it is found, the last four characters are cut, so "CALC.EXE"
  // becomes "CALC".
  if (name.find(".EXE") != std::string::npos) name.resize(name.size() - 4);
  return name;
}

std::string NormalProgramName(const std::string& name) {
  std::string n = name;
  for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "calc.exe" becomes "CALC"; a name that is exactly ".exe" becomes empty.
  if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".EXE") == 0) n.resize(n.size() - 4);
  return n;
}

std::string StripDirectory(const std::string& name) {
  // The last backslash wins and a colon counts only when there is none, e.g. "C:\APPS\CALC.EXE"
  // gives "CALC.EXE" and "A:PROG" gives "PROG".
  auto cut = name.rfind('\\');
  if (cut == std::string::npos) cut = name.rfind(':');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace protocol
