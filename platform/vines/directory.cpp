// The VINES directory file: look-ups for the library and locked edits for the tools.
#include "platform/vines/directory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/vines/address.h"
#include "platform/vines/vnsapi.h"

namespace vines {
namespace {

// How long FolderLock keeps retrying, at 20 ms a try, before EditDirectory reports that the folder
// cannot be locked.
constexpr auto kLockPatience = std::chrono::seconds(10);

std::string Trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

bool SameAddress(const std::string& a, const std::string& b) {
  auto x = ParseHostPort(a), y = ParseHostPort(b);
  return x && y && x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
}

// Gives the folder to lock: "dir.ini" gives ".", "/x.ini" gives "/", and
// "/etc/vines/directory.ini" gives "/etc/vines".
std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Holds an exclusive lock on a folder while it lives. Someone who shares the folder could hold
// the lock for ever, so waiting for it has an end.
class FolderLock {
 public:
  // Opens the folder itself and polls a non-blocking flock every 20 ms instead of blocking, so the
  // wait can end at kLockPatience. Any error other than EWOULDBLOCK or EINTR, or passing the
  // deadline, closes the descriptor and leaves Held() false.
  explicit FolderLock(const std::string& folder) : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (m_fd < 0) return;
    auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        ::close(m_fd);
        m_fd = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FolderLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd;
};

}  // namespace

// An empty variable counts as unset and falls through to the next choice.
std::string DirectoryPath() {
  if (const char* path = std::getenv("VINES_DIRECTORY"); path && *path) return path;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/vines/directory.ini";
  return "/etc/vines/directory.ini";
}

std::optional<win::IniFile> LoadDirectory() {
  auto directory = win::IniFile::Load(DirectoryPath());
  // A line the directory cannot place may be a service or attribute gone wrong: refuse it all.
  if (!directory || !directory->MalformedLines().empty()) return std::nullopt;
  return directory;
}

std::optional<std::vector<std::string>> SplitServiceAddresses(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto comma = value.find(',', start);
    std::string part = Trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!ParseHostPort(part)) return std::nullopt;
    parts.push_back(part);
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string JoinServiceAddresses(const std::vector<std::string>& addresses) {
  std::string joined;
  // Joining with ", " means the result splits back into the same parts.
  for (auto& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
  return joined;
}

uint16_t LookUpService(const std::string& name, std::vector<sockaddr_in>& addresses) {
  auto directory = LoadDirectory();
  if (!directory) return VNS_DIRECTORY_UNREADABLE;
  auto value = directory->Get("services", name);
  if (!value) return VNS_NO_SUCH_NAME;
  auto parts = SplitServiceAddresses(*value);
  if (!parts) return VNS_BAD_HOST_PORT;
  addresses.clear();
  // Every part already passed ParseHostPort in SplitServiceAddresses, so each optional here holds
  // a value.
  for (auto& part : *parts) addresses.push_back(*ParseHostPort(part));
  return 0;
}

uint16_t LookUpAttribute(const std::string& user, const std::string& attribute, std::string& value) {
  auto directory = LoadDirectory();
  if (!directory) return VNS_DIRECTORY_UNREADABLE;
  // The key joins user and attribute with ':'. For example, "Name@Group@Org" and "!phone" give
  // "Name@Group@Org:!phone".
  auto found = directory->Get("attributes", user + ":" + attribute);
  if (!found) return VNS_NO_SUCH_NAME;
  value = *found;
  return 0;
}

// A set but unparsable $VINES_HOST_ADDRESS falls through to the directory. An unreadable directory
// or a bad [station] address falls through to loopback.
in_addr WorkstationAddress() {
  if (const char* env = std::getenv("VINES_HOST_ADDRESS"); env && *env)
    if (auto a = ParseHost(env)) return *a;
  if (auto directory = LoadDirectory())
    if (auto configured = directory->Get("station", "address"))
      if (auto a = ParseHost(*configured)) return *a;
  return in_addr{htonl(INADDR_LOOPBACK)};
}

std::string AddServiceAddress(win::IniFile& directory, const std::string& service, const std::string& address,
                              const std::string& replaced) {
  if (!ParseHostPort(address)) return "not a host:port: " + address;
  std::vector<std::string> list;
  if (auto value = directory.Get("services", service)) {
    auto parts = SplitServiceAddresses(*value);
    if (!parts) return "service " + service + " has a malformed address list: " + *value;
    list = *parts;
  }
  // If the old address equals the new one, nothing is erased and the check below keeps the
  // existing entry. For example, list {A, B} with replaced A and address C gives {B, C}.
  if (!replaced.empty() && !SameAddress(replaced, address))
    std::erase_if(list, [&](const std::string& a) { return SameAddress(a, replaced); });
  if (std::none_of(list.begin(), list.end(), [&](const std::string& a) { return SameAddress(a, address); }))
    list.push_back(address);
  directory.Set("services", service, JoinServiceAddresses(list));
  return {};
}

std::string RemoveServiceAddress(win::IniFile& directory, const std::string& service, const std::string& address) {
  auto value = directory.Get("services", service);
  if (!value) return "no such service: " + service;
  auto parts = SplitServiceAddresses(*value);
  if (!parts) return "service " + service + " has a malformed address list: " + *value;
  auto before = parts->size();
  std::erase_if(*parts, [&](const std::string& a) { return SameAddress(a, address); });
  if (parts->size() == before) return "service " + service + " does not list " + address;
  // An empty list would be a value SplitServiceAddresses rejects, so the key itself is removed
  // instead.
  if (parts->empty())
    directory.Remove("services", service);
  else
    directory.Set("services", service, JoinServiceAddresses(*parts));
  return {};
}

std::string ReadDirectory(win::IniFile& directory) {
  std::string path = DirectoryPath();
  // Resetting first means that on a missing file or any error, the caller is left with an empty
  // directory.
  directory = win::IniFile{};
  // Only a definite ENOENT counts as a new, empty directory. Any other access failure goes on to
  // Load and is reported as unreadable.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
  auto loaded = win::IniFile::Load(path);
  if (!loaded) return "cannot read the directory " + path;
  if (!loaded->MalformedLines().empty())
    return "directory " + path + ": line " + std::to_string(loaded->MalformedLines().front()) +
           " is not a [section] or key=value";
  directory = *loaded;
  return {};
}

std::string EditDirectory(const std::function<std::string(win::IniFile&)>& edit) {
  std::string path = DirectoryPath();
  // The lock is held from before the read until after Save, so another writer's read-change-write
  // cannot interleave with this one.
  FolderLock lock(Folder(path));
  if (!lock.Held()) return "cannot lock the folder of the directory " + path;
  win::IniFile directory;
  if (std::string error = ReadDirectory(directory); !error.empty()) return error;
  // An edit error skips Save, so the file stays as it was.
  if (std::string error = edit(directory); !error.empty()) return error;
  if (!directory.Save(path)) return "cannot write the directory " + path;
  return {};
}

std::string RegisterInstance(const std::string& service, const std::string& address, const std::string& memoryFile) {
  // A missing or unreadable memory file counts as empty, so no earlier address is replaced.
  win::IniFile memory = win::IniFile::Load(memoryFile).value_or(win::IniFile{});
  std::string previous = memory.Get("registered", service).value_or("");
  std::string error =
      EditDirectory([&](win::IniFile& directory) { return AddServiceAddress(directory, service, address, previous); });
  // The memory file is updated only after the directory took the new address. If the directory
  // edit fails, the old address is still remembered for replacing next time.
  if (!error.empty()) return error;
  memory.Set("registered", service, address);
  if (!memory.Save(memoryFile)) return "cannot write " + memoryFile;
  return {};
}

}  // namespace vines
