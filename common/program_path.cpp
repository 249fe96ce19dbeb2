#include "common/program_path.h"

std::string SiblingProgram(const std::string& modulePath, const std::string& fileName) {
  auto cut = modulePath.rfind('\\');
  if (cut == std::string::npos) cut = modulePath.rfind(':');
  if (cut == std::string::npos) return fileName;
  return modulePath.substr(0, cut + 1) + fileName;
}
