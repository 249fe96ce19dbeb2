// Program start, module names, profiles, libraries and small helpers of the Win32 subset.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win/dos_path.h"
#include "platform/win/ini_file.h"
#include "platform/win/testing.h"
#include "platform/win/win32.h"

namespace win {
namespace {

// WinExec's classic results.
constexpr UINT kExecStarted = 33;
constexpr UINT kExecNoResources = 0;
constexpr UINT kExecFileNotFound = 2;
constexpr UINT kExecPathNotFound = 3;
constexpr UINT kExecAccessDenied = 5;
constexpr UINT kExecBadFormat = 11;

struct Seams {
  std::mutex mutex;
  std::optional<std::string> modulePath;
  testing::Launcher launcher;
};

Seams& TestSeams() {
  static Seams seams;
  return seams;
}

std::mutex& LibraryMutex() {
  static std::mutex m;
  return m;
}
std::set<void*>& Libraries() {
  static std::set<void*> handles;
  return handles;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Blank-separated words, a quoted run keeping its blanks; false on an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsSpace(line[i]))) {
      if (line[i] == '"')
        quoted = !quoted;
      else
        word += line[i];
      ++i;
    }
    if (quoted) return false;
    words.push_back(word);
  }
  return true;
}

// First word (quoted or not) is the program; the rest are its arguments.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words) {
  return SplitWords(line, words) && !words.empty() && !words[0].empty();
}

// The folders of a colon-separated search path from the environment, empty entries skipped.
void AppendSearchPath(const char* variable, std::vector<std::string>& folders) {
  const char* env = std::getenv(variable);
  if (!env) return;
  std::string p = env;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) folders.push_back(p.substr(start, end - start));
    start = end + 1;
  }
}

bool IsBareName(const std::string& name) { return name.find_first_of("\\/:") == std::string::npos; }

// Where a program named on a command line lives, or the WinExec code saying why not.
UINT LocateProgram(const std::string& name, std::string& path) {
  if (name.size() >= static_cast<size_t>(MAX_PATH)) return kExecPathNotFound;
  if (IsBareName(name)) {
    std::vector<std::string> folders{"", ExecutableFolder()};
    AppendSearchPath("PATH", folders);
    for (auto& folder : folders) {
      auto r = ResolvePath(name, folder);
      if (r.result == Resolve::kFound) {
        path = r.path;
        return kExecStarted;
      }
    }
    return kExecFileNotFound;
  }
  auto unixPath = ToUnixPath(name);
  if (!unixPath) return kExecPathNotFound;
  auto r = ResolvePath(*unixPath);
  if (r.result == Resolve::kFolderMissing) return kExecPathNotFound;
  if (r.result == Resolve::kFileMissing) return kExecFileNotFound;
  path = r.path;
  return kExecStarted;
}

// A program named on a command line that is there, a file and executable; else the code.
UINT LocateExecutable(const std::string& name, std::string& path) {
  UINT located = LocateProgram(name, path);
  if (located != kExecStarted) return located;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kExecFileNotFound;
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return kExecAccessDenied;
  return kExecStarted;
}

UINT ExecErrorCode(int err) {
  switch (err) {
    case ENOENT:
      return kExecFileNotFound;
    case ENOTDIR:
      return kExecPathNotFound;
    case EACCES:
    case EPERM:
      return kExecAccessDenied;
    case ENOMEM:
    case EAGAIN:
      return kExecNoResources;
    default:
      return kExecBadFormat;
  }
}

// Starts the program detached (a grandchild, so nothing is left as a zombie) and learns through
// a close-on-exec pipe whether the exec itself worked.
UINT Spawn(const std::string& path, const std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(const_cast<char*>(words[i].c_str()));
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kExecNoResources;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return kExecNoResources;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(pipeFds[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild == 0) {
      ::setsid();
      ::execv(path.c_str(), argv.data());
      int err = errno;
      (void)!::write(pipeFds[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipeFds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipeFds[0]);
  return n == static_cast<ssize_t>(sizeof err) ? ExecErrorCode(err) : kExecStarted;
}

std::string ProgramPath() {
  {
    std::lock_guard lock(TestSeams().mutex);
    if (TestSeams().modulePath) return *TestSeams().modulePath;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return ToDosPath(std::string(buf, static_cast<size_t>(n)));
}

std::string LibraryPath(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return ToDosPath(map->l_name);
}

DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

}  // namespace

namespace testing {
void SetModulePath(std::optional<std::string> dosPath) {
  std::lock_guard lock(TestSeams().mutex);
  TestSeams().modulePath = std::move(dosPath);
}
void SetLauncher(Launcher launcher) {
  std::lock_guard lock(TestSeams().mutex);
  TestSeams().launcher = std::move(launcher);
}
}  // namespace testing

}  // namespace win

using namespace win;

UINT WinExec(LPCSTR cmdLine, UINT cmdShow) {
  testing::Launcher launcher;
  {
    std::lock_guard lock(TestSeams().mutex);
    launcher = TestSeams().launcher;
  }
  if (launcher) return launcher(cmdLine ? cmdLine : "", cmdShow);
  if (cmdLine == nullptr) return kExecFileNotFound;
  std::string line = cmdLine;
  std::vector<std::string> words;
  if (!SplitCommandLine(line, words)) return kExecFileNotFound;
  size_t start = line.find_first_not_of(" \t");
  std::string path;
  if (line[start] == '"') {
    UINT located = LocateExecutable(words[0], path);
    return located == kExecStarted ? Spawn(path, words) : located;
  }
  // Unquoted, a program under a folder with a blank is ambiguous: the shortest leading run of
  // words that names an executable file is the program, the rest are its arguments.
  std::vector<size_t> ends;  // where each blank-separated word ends
  for (size_t i = start; i != std::string::npos; i = line.find_first_not_of(" \t", ends.back())) {
    size_t end = line.find_first_of(" \t", i);
    ends.push_back(end == std::string::npos ? line.size() : end);
  }
  UINT shortest = kExecFileNotFound;
  for (size_t k = 0; k < ends.size(); ++k) {
    std::string candidate = line.substr(start, ends[k] - start);
    if (candidate.find('"') != std::string::npos) break;  // a quote opens an argument
    UINT located = LocateExecutable(candidate, path);
    if (k == 0) shortest = located;
    if (located != kExecStarted) continue;
    std::vector<std::string> args{candidate};
    SplitWords(line.substr(ends[k]), args);
    return Spawn(path, args);
  }
  return shortest;  // as the first word alone would have answered
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  bool isLibrary;
  {
    std::lock_guard lock(LibraryMutex());
    isLibrary = module != nullptr && Libraries().count(module) != 0;
  }
  path = isLibrary ? LibraryPath(module) : ProgramPath();
  if (buffer == nullptr || size == 0) return 0;
  DWORD n = CopyOut(path, buffer, size);
  // A path cut short fills the buffer, as Windows reports it.
  return path.size() >= size ? size : n;
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
  std::string value = defaultValue ? defaultValue : "";
  if (section && key && fileName) {
    if (auto path = ResolveDosPath(fileName))
      if (auto ini = IniFile::Load(*path))
        if (auto found = ini->Get(section, key)) value = *found;
  }
  return CopyOut(value, buffer, size);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') return nullptr;
  std::string name = fileName;
  std::string folder;
  auto cut = name.find_last_of("\\/:");
  if (cut != std::string::npos) {
    auto unixFolder = ToUnixPath(name.substr(0, cut + 1));
    if (!unixFolder) return nullptr;
    folder = *unixFolder;
    name = name.substr(cut + 1);
  }
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0) name.resize(name.size() - 4);
  std::string soName = "lib" + name + ".so";

  std::vector<std::string> folders;
  if (!folder.empty()) {
    folders.push_back(folder);
  } else {
    folders.push_back(ExecutableFolder());
    AppendSearchPath("LD_LIBRARY_PATH", folders);
  }
  void* handle = nullptr;
  for (auto& f : folders) {
    auto r = ResolvePath(soName, f);
    if (r.result == Resolve::kFound && (handle = ::dlopen(r.path.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!handle && folder.empty()) {
    std::string lower = soName;
    for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    handle = ::dlopen(lower.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle) {
    std::lock_guard lock(LibraryMutex());
    Libraries().insert(handle);
  }
  return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(::dlsym(module, procName));
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FALSE;
  {
    std::lock_guard lock(LibraryMutex());
    Libraries().erase(module);
  }
  return ::dlclose(module) == 0 ? TRUE : FALSE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0)
    ::sched_yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LPSTR CharUpperA(LPSTR text) {
  for (char* p = text; p && *p; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) b -= 0x20;  // not ÷
    else if (b == 0x9A || b == 0x9C || b == 0x9E) b -= 0x10;                           // š œ ž
    else if (b == 0xFF) b = 0x9F;                                                      // ÿ
    *p = static_cast<char>(b);
  }
  return text;
}

int lstrcmpiA(LPCSTR a, LPCSTR b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  int r = strcasecmp(a, b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
