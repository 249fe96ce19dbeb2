// Data folder checks and the one-meterd-per-folder lock.
#include "meterd/data_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace meterd {

std::string PrepareDataFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create the data folder " + folder + ": " + std::strerror(errno);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return "cannot read the data folder " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  // Others who can write the folder can swap the database or the admin socket under us.
  if (info.st_mode & (S_IWGRP | S_IWOTH))
    return "the data folder " + folder + " is writable by other users; make it the owner's alone (chmod 700)";
  return {};
}

std::string MakeFilesPrivate(const std::string& folder) {
  // The database holds every agent's identity: whoever reads it can act as any of them.
  for (const char* name : {"meterd.db", "meterd.db-wal", "meterd.db-shm", "meterd.lock"}) {
    std::string path = folder + "/" + name;
    struct stat file {};
    if (::lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && (file.st_mode & 077) != 0 &&
        ::chmod(path.c_str(), 0600) != 0)
      return "cannot make " + path + " private: " + std::strerror(errno);
  }
  return {};
}

std::string LockDataFolder(const std::string& folder) {
  std::string path = folder + "/meterd.lock";
  // Never closed: the lock lasts as long as the process.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char holder[32] = {};
    ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    std::string pid = n > 0 ? std::string(holder, static_cast<size_t>(n)) : std::string("?");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return "another meterd (pid " + pid + ") is using the data folder " + folder;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock itself holds; the pid is only for the message of a second meterd.
  }
  return {};
}

}  // namespace meterd
