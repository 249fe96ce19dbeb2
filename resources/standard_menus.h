// The framework's default File/Edit/Help menu and accelerators, shared by both programs.
#pragma once

#include <string>
#include <vector>

#include "platform/appframe/resources.h"

namespace res {
std::vector<appframe::MenuItem> StandardMenu(const std::string& aboutText);
std::vector<appframe::Accelerator> StandardAccelerators();
std::vector<std::string> ProgramIcon(char mark);
}  // namespace res
