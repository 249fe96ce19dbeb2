// How registered messages are numbered on an X display, shared by the backend and the hook
// library (which has no backend of its own): the name, upper-cased, interned as an atom.
#pragma once

#include <cctype>
#include <string>

namespace win {

inline std::string RegisteredMessageAtomName(const std::string& name) {
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "_METER_MSG_" + upper;
}

// Registered messages live in 0xC000-0xFFFF; distinct atoms below 0x4000 give distinct numbers.
inline unsigned RegisteredMessageNumber(unsigned long atom) { return 0xC000u | static_cast<unsigned>(atom & 0x3FFF); }

}  // namespace win
