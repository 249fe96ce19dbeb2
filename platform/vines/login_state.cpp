// Login state files. The folder must belong to the user and be closed to everyone else:
// a name planted by another user would make the agent register as that user.
#include "platform/vines/login_state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/vines/vnsapi.h"

namespace vines {
namespace {

// Uses lstat, so a symlink is refused even if it points to a folder. The folder must be a real
// directory owned by the real uid with no group or other permission bits.
bool FolderIsPrivate(const std::string& folder) {
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

bool WritePrivateFile(const std::string& path, const std::string& text) {
  // Writes to path.new and renames it over path, so readers see either the old file or the whole
  // new one. O_NOFOLLOW refuses a symlink planted at the temporary name.
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// A missing file yields an empty string. Trailing CR and LF are dropped so the file's final
// newline is not part of the name or nonce.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string StateFolder() {
  if (const char* dir = std::getenv("VINES_STATE_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::string(runtime) + "/vines";
  return "/tmp/vines-" + std::to_string(::getuid());
}

bool IsValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  int ats = 0;
  size_t partStart = 0;
  // The loop runs one past the end so the last part is checked like the others. "a@b@c" has two
  // '@' and three non-empty parts and passes; "a@@c" fails on its empty middle part.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '@') {
      if (i == partStart) return false;  // an empty part
      partStart = i + 1;
      if (i < name.size()) ++ats;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == ':' || c == '=' || c == '[' || c == ']') return false;
  }
  return ats == 2;
}

uint16_t ReadLogin(Login& login) {
  std::string folder = StateFolder();
  struct stat st;
  // A missing folder means no login, but a folder that exists and is not private is reported as
  // unsafe and never read.
  if (::lstat(folder.c_str(), &st) != 0) return VNS_NOT_LOGGED_IN;
  if (!FolderIsPrivate(folder)) return VNS_STATE_UNSAFE;
  std::string name = ReadSmallFile(folder + "/user");
  std::string nonce = ReadSmallFile(folder + "/nonce");
  // The nonce must be exactly 32 hex digits, two for each of its 16 bytes.
  if (name.empty() || !IsValidUserName(name) || nonce.size() != 32) return VNS_NOT_LOGGED_IN;
  for (int i = 0; i < 16; ++i) {
    int high = HexValue(nonce[2 * i]), low = HexValue(nonce[2 * i + 1]);
    if (high < 0 || low < 0) return VNS_NOT_LOGGED_IN;
    login.nonce[i] = static_cast<uint8_t>(high * 16 + low);
  }
  login.name = name;
  return 0;
}

uint16_t WriteLogin(const std::string& name) {
  if (!IsValidUserName(name)) return VNS_BAD_ARGUMENT;
  std::string folder = StateFolder();
  // The umask can narrow mkdir's 0700 further. An existing folder is accepted only after the
  // privacy check below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return VNS_STATE_UNSAFE;
  if (!FolderIsPrivate(folder)) return VNS_STATE_UNSAFE;
  uint8_t nonce[16];
  if (::getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return VNS_NO_RESOURCES;
  char hex[33];
  // Each snprintf writes two digits and a NUL that the next call overwrites; the last NUL ends the
  // string at hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", nonce[i]);
  if (!WritePrivateFile(folder + "/nonce", std::string(hex) + "\n")) return VNS_NO_RESOURCES;
  if (!WritePrivateFile(folder + "/user", name + "\n")) return VNS_NO_RESOURCES;
  return 0;
}

uint16_t EraseLogin() {
  std::string folder = StateFolder();
  // A missing or non-private folder counts as no login. Unlink errors are ignored, so logging out
  // when the files are already gone still returns 0.
  if (!FolderIsPrivate(folder)) return VNS_NOT_LOGGED_IN;
  ::unlink((folder + "/user").c_str());
  ::unlink((folder + "/nonce").c_str());
  return 0;
}

}  // namespace vines
