// The process behind an app id: `.desktop` entries, their Exec, and the compositor's clients.
#include "platform/win/wayland/app_match.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/win/process_program.h"
#include "platform/win/wayland/program_path.h"

namespace win::wayland {
namespace {

constexpr size_t kEntryLimit = 65536;   // a desktop entry larger than this is not one
constexpr size_t kFolderEntries = 4096;  // files looked at per application folder
constexpr int kFolderDepth = 2;          // applications/<vendor>/<name>.desktop at most

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string ReadText(const std::string& path, size_t limit) {
  std::ifstream in(path);
  if (!in) return "";
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string ExeOf(long pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string Canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string result = real;
  std::free(real);
  return result;
}

// Key=value of the [Desktop Entry] group; localised keys (Name[de]) are other keys.
std::string EntryValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
    } else if (inEntry) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name != key) continue;
      std::string value = line.substr(eq + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

// The words of an Exec value: double quotes group, a backslash in them escapes the next character.
std::vector<std::string> ExecWords(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void Desktops(const std::string& folder, int depth, std::vector<std::string>& out, size_t& budget) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (budget == 0) break;
    --budget;
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 1) Desktops(path, depth - 1, out, budget);
    } else if (S_ISREG(st.st_mode) && name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
      out.push_back(path);
    }
  }
}

// Attributes of one answer of the kernel's Unix socket list.
struct UnixSocket {
  uint32_t inode = 0;
  uint32_t peer = 0;
  std::string name;
};

bool ParseSocket(const nlmsghdr* header, UnixSocket& out) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  out.inode = msg->udiag_ino;
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*msg)));
  const auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    size_t size = RTA_PAYLOAD(attr);
    if (attr->rta_type == UNIX_DIAG_NAME) {
      out.name.assign(static_cast<const char*>(RTA_DATA(attr)), size);
      // A path's name may carry its terminator; an abstract one starts with NUL and is no path.
      if (!out.name.empty() && out.name[0] != '\0') out.name = out.name.substr(0, out.name.find('\0'));
    } else if (attr->rta_type == UNIX_DIAG_PEER && size >= sizeof(uint32_t)) {
      std::memcpy(&out.peer, RTA_DATA(attr), sizeof(uint32_t));
    }
  }
  return true;
}

// The inodes of the client ends of the connections accepted on the socket at path.
std::set<uint32_t> ClientEnds(const std::string& path) {
  std::set<uint32_t> ends;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return ends;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = 1u << 1;  // established connections only
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof query) {
    ::close(fd);
    return ends;
  }
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      UnixSocket socket;
      // The compositor's ends of accepted connections carry its socket's name.
      if (ParseSocket(header, socket) && socket.peer != 0 && socket.name == path) ends.insert(socket.peer);
    }
  }
  ::close(fd);
  return ends;
}

}  // namespace

std::vector<long> CompositorClients(const std::string& socketPath) {
  std::vector<long> clients;
  std::set<uint32_t> ends = ClientEnds(socketPath);
  if (ends.empty()) return clients;
  long self = static_cast<long>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return clients;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* dir = ::opendir(fds.c_str());  // other users' processes are closed to us: not ours to meter
    if (!dir) continue;
    bool connected = false;
    while (dirent* fd = ::readdir(dir)) {
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(dir), fd->d_name, target, sizeof target - 1);
      if (n <= 9 || std::strncmp(target, "socket:[", 8) != 0) continue;
      target[n] = '\0';
      if (ends.count(static_cast<uint32_t>(std::strtoul(target + 8, nullptr, 10)))) {
        connected = true;
        break;
      }
    }
    ::closedir(dir);
    if (connected) clients.push_back(pid);
  }
  ::closedir(proc);
  std::sort(clients.begin(), clients.end());
  return clients;
}

std::string ExecProgram(const std::string& exec, const std::string& searchPath) {
  std::vector<std::string> words = ExecWords(exec);
  size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
    ++i;
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i][0] == '-')) ++i;
  }
  if (i >= words.size() || words[i].empty() || words[i][0] == '%') return "";
  const std::string& program = words[i];
  if (program.find('/') != std::string::npos) return program[0] == '/' && IsExecutableFile(program) ? program : "";
  for (const std::string& folder : Split(searchPath, ':')) {
    if (folder[0] != '/') continue;  // relative PATH entries mean nothing to another process
    std::string candidate = folder + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> ApplicationFolders() {
  std::vector<std::string> folders;
  std::string home = Env("XDG_DATA_HOME");
  if (home.empty() && !Env("HOME").empty()) home = Env("HOME") + "/.local/share";
  if (!home.empty()) folders.push_back(home + "/applications");
  std::string dirs = Env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (const std::string& dir : Split(dirs, ':'))
    if (dir[0] == '/') folders.push_back(dir + "/applications");
  return folders;
}

std::vector<DesktopEntry> DesktopEntriesFor(const std::string& appId, const std::vector<std::string>& folders,
                                            const std::string& searchPath) {
  std::vector<DesktopEntry> entries;
  if (appId.empty()) return entries;
  std::string wanted = Lower(appId) + ".desktop";
  for (const std::string& folder : folders) {
    std::vector<std::string> files;
    size_t budget = kFolderEntries;
    Desktops(folder, kFolderDepth, files, budget);
    for (const std::string& file : files) {
      std::string name = Lower(file.substr(file.rfind('/') + 1));
      std::string text = ReadText(file, kEntryLimit);
      if (name != wanted && EntryValue(text, "StartupWMClass") != appId) continue;
      std::string program = ExecProgram(EntryValue(text, "Exec"), searchPath);
      entries.push_back({file, program.empty() ? "" : Canonical(program)});
    }
  }
  return entries;
}

std::vector<ProcessGuess> GuessProcesses(const std::string& appId, const std::vector<long>& clients,
                                         const std::vector<std::string>& folders, const std::string& searchPath) {
  std::vector<ProcessGuess> byEntry, byName, bySandbox;
  std::vector<DesktopEntry> entries = DesktopEntriesFor(appId, folders, searchPath);
  for (long pid : clients) {
    std::string exe = ExeOf(pid);
    if (exe.empty()) continue;
    // An entry may start an interpreter's script (or a link of the executable): that counts too.
    std::string program = ProgramOfProcess(pid);
    std::string canonical = program.empty() ? exe : Canonical(program);
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const DesktopEntry& e) {
      return !e.program.empty() && (e.program == exe || e.program == canonical);
    });
    std::string base = program.empty() ? exe.substr(exe.rfind('/') + 1) : program.substr(program.rfind('/') + 1);
    std::string sandbox = FlatpakLauncher(ReadText("/proc/" + std::to_string(pid) + "/root/.flatpak-info", kEntryLimit));
    if (entry != entries.end()) {
      byEntry.push_back({pid, "the Exec of " + entry->file});
    } else if (Lower(base) == Lower(appId)) {
      byName.push_back({pid, "its program's name"});
    } else if (sandbox.size() > appId.size() && sandbox.compare(sandbox.size() - appId.size() - 1, std::string::npos, "/" + appId) == 0) {
      bySandbox.push_back({pid, "the Flatpak sandbox of that app"});
    }
  }
  byEntry.insert(byEntry.end(), byName.begin(), byName.end());
  byEntry.insert(byEntry.end(), bySandbox.begin(), bySandbox.end());
  return byEntry;
}

}  // namespace win::wayland
