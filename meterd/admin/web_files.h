// The web view's files, built into meterd (see meterd/CMakeLists.txt): the pages, their
// scripts and style, and the chart library.
#pragma once

#include <cstddef>
#include <string_view>

namespace meterd {

struct WebFile {
  std::string_view name;  // file name, no folder
  std::string_view bytes;
};

// nullptr when there is no such file.
const WebFile* FindWebFile(std::string_view name);

}  // namespace meterd
