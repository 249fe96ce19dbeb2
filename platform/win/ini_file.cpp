// INI parsing and writing.
#include "platform/win/ini_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstdio>
#include <random>
#include <sstream>

namespace win {
namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives an empty one. The CR
// matters because getline splits only at '\n', so a CRLF file leaves a '\r' on every line.
std::string Trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

// Compares without case as strcasecmp does, byte by byte; the comparison stops at an embedded NUL.
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// Returns nullopt when the file cannot be opened or the read fails; an empty file gives an IniFile
// with no sections.
std::optional<IniFile> IniFile::Load(const std::string& unixPath) {
  std::ifstream in(unixPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return Parse(text.str());
}

IniFile IniFile::Parse(const std::string& text) {
  IniFile ini;
  Section* current = nullptr;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Every line is counted, including blanks and comments, so MalformedLines holds the file's own
  // line numbers.
  while (std::getline(lines, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      auto close = t.find(']');
      // A header without ']' is still recorded as malformed, yet it opens a section named by the
      // rest of the line: "[Boot" gives "Boot".
      if (close == std::string::npos) ini.m_malformed.push_back(number);
      // For "[Boot]", close is 5 and substr(1, 4) is "Boot".
      std::string name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // A repeated header, in any case, reopens the earlier section, so its entries are added
      // there. current points into m_sections, and it is set again after every push_back, which
      // may move the sections.
      current = ini.FindSectionMutable(name);
      if (!current) {
        ini.m_sections.push_back({name, {}});
        current = &ini.m_sections.back();
      }
      continue;
    }
    auto eq = t.find('=');
    if (!current || eq == std::string::npos) {
      ini.m_malformed.push_back(number);  // profiles skip it; stricter readers may refuse
      continue;
    }
    // The split is at the first '=': "a=b=c" gives key "a" and value "b=c". Duplicate keys are all
    // kept, and Get returns the first.
    current->entries.push_back({Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
  }
  return ini;
}

const IniFile::Section* IniFile::FindSection(const std::string& section) const {
  for (auto& s : m_sections)
    if (SameName(s.name, section)) return &s;
  return nullptr;
}

// The const_cast is sound because this overload runs only on a non-const object.
IniFile::Section* IniFile::FindSectionMutable(const std::string& section) {
  return const_cast<Section*>(FindSection(section));
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  if (const Section* s = FindSection(section))
    for (auto& e : s->entries)
      if (SameName(e.key, key)) return e.value;
  return std::nullopt;
}

// A missing section is added at the end. The first matching key keeps its stored spelling and gets
// the new value; otherwise the entry is appended.
void IniFile::Set(const std::string& section, const std::string& key, const std::string& value) {
  Section* s = FindSectionMutable(section);
  if (!s) {
    m_sections.push_back({section, {}});
    s = &m_sections.back();
  }
  for (auto& e : s->entries)
    if (SameName(e.key, key)) {
      e.value = value;
      return;
    }
  s->entries.push_back({key, value});
}

// Erases every matching entry, duplicates included, and reports whether any were erased; the
// section itself stays, even when empty.
bool IniFile::Remove(const std::string& section, const std::string& key) {
  Section* s = FindSectionMutable(section);
  if (!s) return false;
  auto before = s->entries.size();
  std::erase_if(s->entries, [&](const Entry& e) { return SameName(e.key, key); });
  return s->entries.size() != before;
}

// Sections are separated by a blank line. Comments and malformed lines are not written back, and
// an empty section is written as its header alone.
std::string IniFile::Format() const {
  std::string out;
  for (auto& s : m_sections) {
    if (!out.empty()) out += "\n";
    out += "[" + s.name + "]\n";
    for (auto& e : s.entries) out += e.key + "=" + e.value + "\n";
  }
  return out;
}

bool IniFile::Save(const std::string& unixPath) const {
  // The folder may be shared with other users: the temporary file is created afresh beside the
  // target (never opened through a name someone else planted), so the rename stays in one file
  // system and a link left under its name is refused, not followed.
  // A replacement keeps the mode of the file it replaces; a new file gets what the umask allows.
  struct stat original {};
  bool replacing = ::stat(unixPath.c_str(), &original) == 0;
  std::string temp;
  int fd = -1;
  std::random_device random;
  // Up to 16 random names are tried. Only EEXIST leads to another try; any other error fails at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%08x", static_cast<int>(::getpid()), random());
    temp = unixPath + suffix;
    // While replacing, the file starts at 0600 until fchmod copies the replaced file's permission
    // bits.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  std::string text = Format();
  bool written = !replacing || ::fchmod(fd, original.st_mode & 0777) == 0;
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write that returns 0 counts as a failure, so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // fsync comes before the rename, so the name never points at a file whose data is not on disk.
  written = written && ::fsync(fd) == 0;
  // close runs even after a failure, so the descriptor is always released.
  written = ::close(fd) == 0 && written;
  // rename swaps the target in a single step. On any failure the temporary file is removed and the
  // target is left as it was.
  if (!written || ::rename(temp.c_str(), unixPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace win
