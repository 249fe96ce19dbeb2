// The sibling program's command line.
#include "common/program_path.h"

std::string SiblingProgram(const std::string& modulePath, const std::string& fileName) {
  auto cut = modulePath.rfind('\\');
  if (cut == std::string::npos) cut = modulePath.rfind(':');
  if (cut == std::string::npos) return fileName;
  std::string path = modulePath.substr(0, cut + 1) + fileName;
  // A folder with a blank would split the line into program and arguments at the blank.
  if (path.find_first_of(" \t") != std::string::npos) return '"' + path + '"';
  return path;
}
