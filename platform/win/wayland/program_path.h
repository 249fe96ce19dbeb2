// The executable behind a compositor's window: /proc/PID/exe in the DOS form the agent reads,
// and sandboxed (Flatpak) programs named by their app id.
#pragma once

#include <string>

namespace win::wayland {

// "/usr/bin/foot" -> "Z:\usr\bin\foot", in the agent's code page, cut to what a module path holds.
std::string DosPath(const std::string& unixPath);

// The launcher Flatpak exports for the app described by a sandbox's .flatpak-info text
// ("<installation>/exports/bin/<app id>"); empty when the text names no app.
std::string FlatpakLauncher(const std::string& flatpakInfo);

// The DOS path of the process's program; appId (the compositor's) names a sandbox whose own
// description cannot be read. Sandboxed programs are logged with the name they were given.
std::string ProgramPath(long pid, const std::string& appId);

}  // namespace win::wayland
