// DOS paths and case-insensitive resolution.
#include "platform/win/dos_path.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "platform/win/process_program.h"
#include "platform/win/win32.h"

namespace win {
namespace {

// stat follows symbolic links, so a broken link counts as missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Upper-cases in place by the process code page, through CharUpperA.
std::string Upper(std::string text) {
  CharUpperA(text.data());
  return text;
}

// An exact match is tried first. Otherwise the first case-insensitive match in readdir order wins,
// and that order is unspecified when several names differ only in case.
std::optional<std::string> FindIgnoringCase(const std::string& folder, const std::string& name) {
  std::string exact = folder == "/" ? "/" + name : folder + "/" + name;
  if (Exists(exact)) return exact;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    // Names reach the programs in their code page (a UTF-8 "b\xc3\xbcro" is "b\xfcro").
    std::string_view entryName = entry->d_name;
    bool ascii = std::all_of(entryName.begin(), entryName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (strcasecmp(entry->d_name, name.c_str()) == 0 || (!ascii && Upper(AnsiName(entry->d_name)) == Upper(name))) {
      found = folder == "/" ? "/" + std::string(entry->d_name) : folder + "/" + entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Empty pieces are dropped, so "a//b/" gives "a" and "b".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

std::string ToDosPath(const std::string& unixPath) {
  std::string dos = "Z:";
  for (char c : unixPath) dos += c == '/' ? '\\' : c;
  return dos;
}

// A drive other than Z yields nothing. "Z:foo" becomes "/foo" and "Z:" becomes "/"; a path without
// a drive only has its backslashes turned into slashes.
std::optional<std::string> ToUnixPath(const std::string& dosPath) {
  std::string rest = dosPath;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    if (std::toupper(static_cast<unsigned char>(rest[0])) != 'Z') return std::nullopt;
    rest = rest.substr(2);
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) rest = "/" + rest;
  }
  for (auto& c : rest)
    if (c == '\\') c = '/';
  return rest;
}

Resolved ResolvePath(const std::string& unixPath, const std::string& base) {
  if (unixPath.empty()) return {Resolve::kFileMissing, {}};
  std::string current;
  if (unixPath[0] == '/') {
    current = "/";
  } else if (!base.empty()) {
    current = base;
  } else {
    char cwd[4096];
    current = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  auto parts = Components(unixPath);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    std::optional<std::string> next;
    // Drops the last component: "/usr/bin" gives "/usr", and "/usr" gives "/" because the slash at
    // 0 is raised to length 1.
    if (part == "..")
      next = current == "/" ? "/" : current.substr(0, std::max<size_t>(1, current.rfind('/')));
    else
      next = FindIgnoringCase(current, part);
    bool last = i + 1 == parts.size();
    // A missing last part is reported as a missing file and any earlier one as a missing folder;
    // an earlier part that exists but is no folder also counts as a missing folder.
    if (!next) return {last ? Resolve::kFileMissing : Resolve::kFolderMissing, {}};
    if (!last && !IsFolder(*next)) return {Resolve::kFolderMissing, {}};
    current = *next;
  }
  return {Resolve::kFound, current};
}

std::optional<std::string> ResolveDosPath(const std::string& dosPath) {
  auto unixPath = ToUnixPath(dosPath);
  if (!unixPath) return std::nullopt;
  auto resolved = ResolvePath(*unixPath);
  if (resolved.result != Resolve::kFound) return std::nullopt;
  return resolved.path;
}

std::string ExecutableFolder() {
  char buf[4096];
  // readlink writes no terminator, so n is the length. "/opt/x/bin/app" gives "/opt/x/bin", and
  // "/app" gives "/".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace win
