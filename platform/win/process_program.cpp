// Naming the program behind a process: interpreters' scripts and jars, and started-by names.
#include "platform/win/process_program.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>

namespace win {
namespace {

constexpr size_t kCommandLineLimit = 65536;  // more than any interpreter's options and file name
constexpr const char* kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// How an interpreter's command line names the file it runs: options first (some take the next
// word as their value), then the file; some options give the program inline instead (code, a
// module, standard input), and then there is no file.
struct Interpreter {
  const char* name;
  bool versioned;           // digits and dots may follow the name (python3.11, wish8.6)
  bool grouped;             // short options group ("-uB") and may carry their value ("-Wd")
  const char* valueLetters;   // short options whose value is the rest of the word or the next word
  const char* glueLetters;    // short options whose value, if any, is only the rest of the word
  const char* inlineLetters;  // short options after which no file is run
  std::initializer_list<std::string_view> valueWords;   // options that take the next word
  std::initializer_list<std::string_view> inlineWords;  // options after which no file is run
  const char* fileWord;     // the option whose value is the file run (java -jar)
  bool plusOptions;         // shells' options also start with '+'
};

// `-m module` runs no file of the user's choosing: the module is found on the interpreter's
// own search path, which cannot be read from outside it, so such a program stays the
// interpreter (and is metered through the launcher script that usually starts it).
const Interpreter kInterpreters[] = {
    {"python", true, true, "WX", "", "cm", {"--check-hash-based-pycs"}, {}, nullptr, false},
    {"pypy", true, true, "WX", "", "cm", {"--check-hash-based-pycs"}, {}, nullptr, false},
    {"perl", true, true, "I", "0CdDilmMx", "eE", {}, {}, nullptr, false},
    {"ruby", true, true, "CEIr", "0FKTWx", "e", {}, {}, nullptr, false},
    {"node", false, true, "rC", "", "epi",
     {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type", "--title"},
     {"--eval", "--print", "--interactive"}, nullptr, false},
    {"nodejs", false, true, "rC", "", "epi",
     {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type", "--title"},
     {"--eval", "--print", "--interactive"}, nullptr, false},
    {"java", false, false, "", "", "",
     {"-cp", "-classpath", "--class-path", "-p", "--module-path", "--upgrade-module-path", "--add-modules",
      "--limit-modules", "--add-reads", "--add-exports", "--add-opens", "--patch-module", "--enable-native-access",
      "--source"},
     {"-m", "--module"}, "-jar", false},
    {"tclsh", true, false, "", "", "", {"-encoding"}, {}, nullptr, false},
    {"wish", true, false, "", "", "",
     {"-encoding", "-display", "-geometry", "-name", "-use", "-visual", "-colormap", "-class"}, {}, nullptr, false},
};

const char* const kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
const Interpreter kShell{"", false, true, "oO", "", "cs", {"--rcfile", "--init-file"}, {}, nullptr, true};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const Interpreter* InterpreterOf(const std::string& exe) {
  std::string name = BaseName(exe);
  for (const char* shell : kShells)
    if (name == shell) return &kShell;
  for (const Interpreter& i : kInterpreters) {
    std::string_view stem = i.name;
    if (name.compare(0, stem.size(), stem) != 0) continue;
    std::string_view rest = std::string_view(name).substr(stem.size());
    if (rest.empty()) return &i;
    if (i.versioned && std::isdigit(static_cast<unsigned char>(rest[0])) &&
        std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
      return &i;
  }
  return nullptr;
}

bool Has(const char* letters, char c) { return c != '\0' && std::string_view(letters).find(c) != std::string_view::npos; }

bool Has(std::initializer_list<std::string_view> words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The index of the word that names the file the interpreter runs; 0 when it runs none.
size_t FileArgument(const Interpreter& in, const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word.empty() || word == "-") return 0;  // standard input
    if (word == "--" || (in.fileWord && word == in.fileWord)) return i + 1 < argv.size() ? i + 1 : 0;
    bool option = word[0] == '-' || (in.plusOptions && word[0] == '+');
    if (!option) return i;
    if (Has(in.inlineWords, word.substr(0, word.find('=')))) return 0;  // also --module=name
    if (Has(in.valueWords, word)) {
      ++i;
      continue;
    }
    if (!in.grouped || word.compare(0, 2, "--") == 0) continue;  // a flag, or --name=value
    for (size_t k = 1; k < word.size(); ++k) {
      char c = word[k];
      if (Has(in.inlineLetters, c)) return 0;
      if (Has(in.glueLetters, c)) break;
      if (Has(in.valueLetters, c)) {
        if (k + 1 == word.size()) ++i;  // its value is the next word
        break;
      }
    }
  }
  return 0;
}

// An absolute form of a name as the process saw it, without "." and empty parts; links are
// kept, since the name given is the program's name.
std::string Absolute(const std::string& name, const std::string& cwd) {
  std::string joined = name[0] == '/' ? name : cwd + "/" + name;
  std::vector<std::string> parts;
  std::istringstream in(joined);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty()) {
      parts.pop_back();
      continue;
    }
    if (part != "..") parts.push_back(part);
  }
  std::string path;
  for (auto& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFileOf(const std::string& path, const struct stat& file) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// The name the process was started with, when it is another name (a link) of its executable.
std::string StartedAs(const ProcessView& p) {
  if (p.argv.empty() || p.argv[0].empty()) return p.exe;
  const std::string& argv0 = p.argv[0];
  if (argv0 == BaseName(p.exe)) return p.exe;
  struct stat exe{};
  if (::stat((p.exeFile.empty() ? p.exe : p.exeFile).c_str(), &exe) != 0) return p.exe;
  if (argv0.find('/') != std::string::npos) {
    if (argv0[0] != '/' && p.cwd.empty()) return p.exe;
    std::string given = Absolute(argv0, p.cwd);
    return given != p.exe && IsFileOf(given, exe) ? given : p.exe;
  }
  // Found as the shell found it: beside the executable (where such links live), then on PATH.
  std::vector<std::string> folders{FolderOf(p.exe)};
  std::istringstream path(p.searchPath.empty() ? kDefaultSearchPath : p.searchPath);
  for (std::string folder; std::getline(path, folder, ':');) folders.push_back(folder);
  for (const std::string& folder : folders) {
    if (folder.empty() || folder[0] != '/') continue;  // relative entries name nothing certain
    std::string candidate = Absolute(argv0, folder);
    if (IsFileOf(candidate, exe)) return candidate;
  }
  return p.exe;
}

std::string ReadProc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(kCommandLineLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The length of the UTF-8 sequence at text[i], 0 when there is none.
size_t Utf8Length(const std::string& text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string AnsiName(const std::string& utf8) {
  std::string out;
  iconv_t cd = ::iconv_open("CP1252", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      out += utf8[i++];
      continue;
    }
    size_t n = Utf8Length(utf8, i);
    if (n == 0) {
      out += utf8[i++];  // not UTF-8: a name in some other encoding, kept as it is
      continue;
    }
    std::string sequence = utf8.substr(i, n);
    char byte = '?';
    char* in = sequence.data();
    char* to = &byte;
    size_t inLeft = n, outLeft = 1;
    if (::iconv(cd, &in, &inLeft, &to, &outLeft) == static_cast<size_t>(-1)) byte = '?';
    out += byte;
    i += n;
  }
  ::iconv_close(cd);
  return out;
}

bool IsInterpreter(const std::string& exe) { return InterpreterOf(exe) != nullptr; }

std::string ProgramOf(const ProcessView& p) {
  if (p.exe.empty()) return "";
  if (const Interpreter* in = InterpreterOf(p.exe)) {
    size_t file = FileArgument(*in, p.argv);
    if (file != 0) {
      const std::string& name = p.argv[file];
      if (!name.empty() && (name[0] == '/' || !p.cwd.empty())) {
        std::string path = Absolute(name, p.cwd);
        if (IsFile(path)) return path;
      }
    }
  }
  return StartedAs(p);
}

std::string ProgramOfProcess(long pid) {
  if (pid <= 0) return "";
  std::string proc = "/proc/" + std::to_string(pid);
  ProcessView p;
  p.exe = ReadLink(proc + "/exe");
  if (p.exe.empty()) return "";
  p.exeFile = proc + "/exe";
  p.argv = SplitNul(ReadProc(proc + "/cmdline"));
  p.cwd = ReadLink(proc + "/cwd");
  // Another user's environment is closed to us: the usual search path stands in.
  for (const std::string& entry : SplitNul(ReadProc(proc + "/environ")))
    if (entry.compare(0, 5, "PATH=") == 0) p.searchPath = entry.substr(5);
  return ProgramOf(p);
}

}  // namespace win
