// How each end turns a program's name or path into the name a program is metered under. The two
// ends have different rules, and both are relied on: the agent's rule decides what it matches
// and the name its returns carry; the service's rule decides what it stores and looks up.
//   C:\TOOLS.EXE\ZAPP   agent: C:\TOOLS.EXE\     service: C:\TOOLS.EXE\ZAPP
//   TOOL.EXE.BAK        agent: TOOL.EXE          service: TOOL.EXE.BAK
#pragma once

#include <string>

namespace protocol {

// The agent's rule: a name that holds ".EXE" anywhere (case-sensitive) loses its last four
// characters, wherever the ".EXE" stood. The case is the caller's.
std::string StripExeAnywhere(std::string name);

// The service's rule: upper-case, and a final ".EXE" goes.
std::string NormalProgramName(const std::string& name);

// A path's program name, as both ends look it up: everything after the last backslash, else
// after the last colon.
std::string StripDirectory(const std::string& name);

}  // namespace protocol
