// Windows-style paths on Linux: drive Z: is the Unix root, and every path the programs hand
// to the layer is resolved without regard to case, since the agent upper-cases paths.
#pragma once

#include <optional>
#include <string>

namespace win {

// "/usr/bin/xclock" -> "Z:\usr\bin\xclock".
std::string ToDosPath(const std::string& unixPath);

// "Z:\USR\BIN\XCLOCK" -> "/USR/BIN/XCLOCK"; a path without a drive stays relative; an absolute
// Unix path is accepted as it is. Another drive letter has no Unix form (nullopt).
std::optional<std::string> ToUnixPath(const std::string& dosPath);

enum class Resolve { kFound, kFileMissing, kFolderMissing };

struct Resolved {
  Resolve result;
  std::string path;  // the existing path, when found
};

// Looks a Unix path up component by component, exact case first, then ignoring case.
// A relative path starts from base (the current folder when empty).
Resolved ResolvePath(const std::string& unixPath, const std::string& base = "");

// Both steps: a DOS (or Unix) path to an existing Unix path, if there is one.
std::optional<std::string> ResolveDosPath(const std::string& dosPath);

// The folder of the running executable, as a Unix path.
std::string ExecutableFolder();

}  // namespace win
