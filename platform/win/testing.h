// Seams for tests: what the process is called and how programs are started, so that path
// forms and start failures can be tried without installing programs under those names.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/win/win32.h"

namespace win::testing {

// GetModuleFileNameA of the program returns this DOS path instead of the real one.
void SetModulePath(std::optional<std::string> dosPath);

// WinExec hands the command line to this function instead of starting anything.
using Launcher = std::function<UINT(const std::string& cmdLine, UINT show)>;
void SetLauncher(Launcher launcher);

}  // namespace win::testing
