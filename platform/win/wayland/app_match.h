// Finding the process behind a window when the compositor names only its app id: the `.desktop`
// entry of that id says which program it starts, and the compositor's connected clients say
// which processes run it. It is a guess, and the callers log it as one.
#pragma once

#include <string>
#include <vector>

namespace win::wayland {

// The processes connected to the Wayland socket at socketPath (from the kernel's list of Unix
// sockets and their peers), this process left out. Empty when the socket has no clients or
// the kernel does not say.
std::vector<long> CompositorClients(const std::string& socketPath);

// The program an Exec value starts: its first word (quotes undone, past `env` and its
// NAME=value words), looked up in searchPath when it has no slash. Empty when none is found.
std::string ExecProgram(const std::string& exec, const std::string& searchPath);

// The application folders of the XDG data folders ($XDG_DATA_HOME, $XDG_DATA_DIRS or their
// defaults), first ones first.
std::vector<std::string> ApplicationFolders();

struct DesktopEntry {
  std::string file;     // the entry's path
  std::string program;  // what its Exec starts, resolved; empty when it names none
};
// Entries for appId: the one named `<appId>.desktop` (case aside) and those whose
// StartupWMClass is appId, in folder order. Hidden entries count: they still describe a program.
std::vector<DesktopEntry> DesktopEntriesFor(const std::string& appId, const std::vector<std::string>& folders,
                                            const std::string& searchPath);

struct ProcessGuess {
  long pid = 0;     // 0: none found
  std::string how;  // for the log: what the guess rests on
};
// The clients that may show appId's window, best first: those running a program that appId's
// entries start, then those whose program's name is appId (case aside), then the Flatpak
// sandbox whose app is appId.
std::vector<ProcessGuess> GuessProcesses(const std::string& appId, const std::vector<long>& clients,
                                         const std::vector<std::string>& folders, const std::string& searchPath);

}  // namespace win::wayland
