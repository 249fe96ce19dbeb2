// The data folder belongs to one meterd and to its owner alone: checked, tightened and locked
// before anything in it is touched.
#pragma once

#include <string>

namespace meterd {

// Creates the folder (0700) when missing; refuses one that others can write. Empty on
// success, else why not.
std::string PrepareDataFolder(const std::string& folder);

// Makes the files meterd keeps in the folder the owner's alone (older meterds left them 0644).
std::string MakeFilesPrivate(const std::string& folder);

// Takes the folder's lock for the life of the process. Empty on success, else why not (another
// meterd holds it: its pid is named).
std::string LockDataFolder(const std::string& folder);

}  // namespace meterd
