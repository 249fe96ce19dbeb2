// DOS paths, program start, module names, profiles and library loading of the Win32 subset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/win/dos_path.h"
#include "platform/win/testing.h"
#include "platform/win/win32.h"
#include "tests/support/local_desktop.h"

namespace fs = std::filesystem;

namespace {

// Makes a folder under /tmp that is deleted with all its contents when the object goes out of
// scope.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/wintestXXXXXX";
    m_path = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(m_path); }
  const std::string& path() const { return m_path; }
  // Writes the file, then sets its permissions. The default is owner read and write only, so a
  // written file is not executable unless perms says so. Returns the full path.
  std::string Write(const std::string& name, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                           fs::perms::owner_write) {
    std::string p = m_path + "/" + name;
    std::ofstream(p) << text;
    fs::permissions(p, perms);
    return p;
  }

 private:
  std::string m_path;
};

TEST(DosPath, ConvertsBothWays) {
  EXPECT_EQ("Z:\\usr\\bin\\xclock", win::ToDosPath("/usr/bin/xclock"));
  EXPECT_EQ("/USR/BIN/XCLOCK", win::ToUnixPath("Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_EQ("/usr/bin", win::ToUnixPath("z:/usr/bin"));
  EXPECT_EQ("sub/file", win::ToUnixPath("sub\\file"));
  EXPECT_EQ(std::nullopt, win::ToUnixPath("C:\\APPS\\EDIT.EXE"));
}

TEST(DosPath, ResolvesIgnoringCaseComponentByComponent) {
  EXPECT_EQ("/usr/bin/env", win::ResolveDosPath("Z:\\USR\\BIN\\ENV"));
  EXPECT_EQ(std::nullopt, win::ResolveDosPath("Z:\\USR\\BIN\\NO_SUCH_THING_HERE"));
  TempFolder temp;
  fs::create_directory(temp.path() + "/Mixed");
  temp.Write("Mixed/File.ini", "");
  temp.Write("Mixed/file.INI", "");  // exact case wins over a case-insensitive match
  // MIXED matches the folder Mixed without regard to case, and file.INI is taken over File.ini
  // because it matches exactly.
  EXPECT_EQ(temp.path() + "/Mixed/file.INI", win::ResolvePath(temp.path() + "/MIXED/file.INI").path);
  // The result says which part is missing: a folder on the way, or only the last component.
  EXPECT_EQ(win::Resolve::kFolderMissing, win::ResolvePath(temp.path() + "/NOPE/x").result);
  EXPECT_EQ(win::Resolve::kFileMissing, win::ResolvePath(temp.path() + "/MIXED/x").result);
}

TEST(WinExec, StartsARealProgramWithItsArguments) {
  testsupport::LocalDesktop desktop;
  TempFolder temp;
  std::string out = temp.path() + "/out";
  // The -c script is quoted so it stays one argument; first and second then become $0 and $1,
  // giving the line "first second".
  std::string cmd = "Z:\\BIN\\SH -c \"echo $0 $1 > " + out + "\" first second";
  // 33 is a success value; classic WinExec codes above 31 mean success.
  EXPECT_EQ(33u, WinExec(cmd.c_str(), SW_HIDE));
  // Polled, because the program runs on its own and may write its file later.
  ASSERT_TRUE(testsupport::PumpUntil([&] {
    std::ifstream in(out);
    std::string line;
    return std::getline(in, line) && line == "first second";
  }));
  // The program was started detached: nothing is left for this process to reap.
  int status;
  // With no child left, waitpid(-1) fails with ECHILD.
  EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

// For an unquoted command line with blanks, runs of words are tried from the shortest up, and the
// first run that names an executable file is the program. The rest of the line becomes its
// arguments. A command line where no run names a program gets code 2, the answer for its first
// word.
TEST(WinExec, UnquotedPathsWithBlanksTakeTheShortestRunThatIsAProgram) {
  testsupport::LocalDesktop desktop;
  TempFolder temp;
  for (const char* folder : {"/Meter Apps", "/Apps", "/Apps 2", "/Tools x"}) fs::create_directory(temp.path() + folder);
  auto script = [&](const std::string& name, const std::string& tag) {
    // Each script writes its tag and its arguments to one shared out file; owner_all makes it
    // executable.
    temp.Write(name, "#!/bin/sh\necho " + tag + " \"$@\" > " + temp.path() + "/out\n", fs::perms::owner_all);
  };
  script("Meter Apps/run me", "runme");
  script("Apps 2/prog", "apps2");
  script("Tools x/prog", "toolsx");
  script("Tools", "tools");  // a shorter run that names a program wins, as on the system we stand in for
  std::string dos = win::ToDosPath(temp.path());
  // Upper-cased so that every lookup must also ignore case.
  for (auto& c : dos) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string cmdLine;
    std::string output;
  };
  // Example: for \TOOLS X\PROG, the shortest run \TOOLS is already the script Tools, so X\PROG
  // becomes its argument and the output is "tools X\PROG". For \APPS 2\PROG, the run \APPS is a
  // folder and is skipped.
  const Case cases[] = {
      {"folder and file with blanks", dos + "\\METER APPS\\RUN ME", "runme"},
      {"then arguments", dos + "\\METER APPS\\RUN ME one  two", "runme one two"},
      {"quoted program", "\"" + dos + "\\METER APPS\\RUN ME\" \"a b\"", "runme a b"},
      {"a folder is no program", dos + "\\APPS 2\\PROG", "apps2"},
      {"shortest first", dos + "\\TOOLS X\\PROG", "tools X\\PROG"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that a line left by an earlier case cannot satisfy this one.
    fs::remove(temp.path() + "/out");
    ASSERT_EQ(33u, WinExec(c.cmdLine.c_str(), SW_SHOWNORMAL));
    EXPECT_TRUE(testsupport::PumpUntil([&] {
      std::ifstream in(temp.path() + "/out");
      std::string line;
      return std::getline(in, line) && line == c.output;
    }));
  }
  // No run names a program: the first word's answer.
  EXPECT_EQ(2u, WinExec((dos + "\\METER APPS\\NOT THERE").c_str(), SW_SHOWNORMAL));
}

// Classic codes: 2 for a missing file, 3 for a missing path (including any drive but Z: and an
// over-long path), 5 for a folder or a file without execute permission, 11 for an executable file
// no loader accepts.
TEST(WinExec, FailuresGiveTheClassicCodes) {
  TempFolder temp;
  temp.Write("plain.txt", "text");
  // The size 11 is the whole literal, so the embedded bytes are written as given.
  temp.Write("garbage", std::string("\x7f\x01\x02\x03garbage", 11),
             fs::perms::owner_all);
  std::string dosTemp = win::ToDosPath(temp.path());
  struct Case {
    const char* name;
    std::string cmdLine;
    UINT expected;
  };
  const Case cases[] = {
      {"bare name on PATH", "true", 33},
      {"missing program", dosTemp + "\\MISSING.EXE", 2},
      {"missing bare name", "NO_SUCH_PROGRAM_ANYWHERE", 2},
      {"missing folder", "Z:\\NO\\SUCH\\FOLDER\\PROG", 3},
      {"other drive", "C:\\WINDOWS\\NOTEPAD.EXE", 3},
      {"empty command line", "", 2},
      {"blank command line", "   ", 2},
      {"unterminated quote", "\"Z:\\BIN\\TRUE arg", 2},
      {"path too long", "Z:\\" + std::string(300, 'A'), 3},
      {"folder", dosTemp, 5},
      {"not executable", dosTemp + "\\PLAIN.TXT", 5},
      {"bad format", dosTemp + "\\GARBAGE", 11},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, WinExec(c.cmdLine.c_str(), SW_SHOWNORMAL));
  }
  // A null command line is treated like an empty one and gives 2.
  EXPECT_EQ(2u, WinExec(nullptr, SW_HIDE));
}

TEST(WinExec, TestLauncherReceivesTheCommandLine) {
  testsupport::LocalDesktop desktop;
  std::string seen;
  // The launcher replaces starting a program: it gets the command line unchanged and the show
  // value (SW_HIDE is 0), and its return becomes WinExec's result.
  win::testing::SetLauncher([&](const std::string& cmd, UINT show) {
    seen = cmd + "/" + std::to_string(show);
    return 2u;
  });
  EXPECT_EQ(2u, WinExec("C:\\VINES\\ZENTORIX.EXE", SW_HIDE));
  EXPECT_EQ("C:\\VINES\\ZENTORIX.EXE/0", seen);
}

TEST(ModuleFileName, IsTheProgramInDosFormAndCutsToTheBuffer) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  // Built from the returned length, so no terminator is needed in buf.
  std::string path(buf, n);
  EXPECT_EQ("Z:\\", path.substr(0, 3));
  EXPECT_NE(std::string::npos, path.find("\\win_system_test"));

  char small[10];
  // When the buffer is too small, the result equals the buffer size, and the buffer holds 9
  // characters plus the terminator.
  EXPECT_EQ(10u, GetModuleFileNameA(nullptr, small, sizeof small));
  EXPECT_EQ(path.substr(0, 9), std::string(small));

  // Overrides the reported path, which is then returned as given with its length of 14; nullopt
  // restores the real path for later tests.
  win::testing::SetModulePath("A:VELDRN32.EXE");
  EXPECT_EQ(14u, GetModuleFileNameA(nullptr, buf, sizeof buf));
  EXPECT_STREQ("A:VELDRN32.EXE", buf);
  win::testing::SetModulePath(std::nullopt);
}

TEST(Profile, ReadsSectionsAndKeysWithoutCaseAndCutsToTheBuffer) {
  TempFolder temp;
  std::string value70(70, 'S');
  // The file has a comment line, blanks around the key and value, a section name in a different
  // case, and a value that itself contains '='.
  temp.Write("zentorix.ini", "; comment\n[main]\n  MAINSERVICE =  " + value70 + "  \n[Other]\nKey=a=b\n");
  std::string file = win::ToDosPath(temp.path()) + "\\ZENTORIX.INI";

  char buf[64];
  // Section and key match without regard to case, and the surrounding blanks are trimmed. The
  // 70-character value is cut to 63 plus the terminator in 64 bytes, and 63 is returned.
  EXPECT_EQ(63u, GetPrivateProfileStringA("Main", "MainService", "", buf, sizeof buf, file.c_str()));
  EXPECT_EQ(value70.substr(0, 63), buf);
  // Only the first '=' splits, so the value is "a=b".
  EXPECT_EQ(3u, GetPrivateProfileStringA("other", "key", "", buf, sizeof buf, file.c_str()));
  EXPECT_STREQ("a=b", buf);

  struct Case {
    const char* name;
    const char* section;
    const char* key;
    std::string file;
  };
  const Case defaults[] = {
      {"missing file", "Main", "MainService", file + ".none"},
      {"missing section", "Nope", "MainService", file},
      {"missing key", "Main", "Nope", file},
      {"unmapped drive", "Main", "MainService", "C:\\ZENTORIX.INI"},
  };
  for (auto& c : defaults) {
    SCOPED_TRACE(c.name);
    // A missing file, section or key, or a drive other than Z:, all give the default and its
    // length.
    EXPECT_EQ(4u, GetPrivateProfileStringA(c.section, c.key, "dflt", buf, sizeof buf, c.file.c_str()));
    EXPECT_STREQ("dflt", buf);
  }
  // With a zero-size buffer, nothing can be written and 0 is returned.
  EXPECT_EQ(0u, GetPrivateProfileStringA("Main", "MainService", "", buf, 0, file.c_str()));
}

TEST(Library, LoadsByDllNameFromAFolderOrTheLibraryPath) {
  std::string dosDir = win::ToDosPath(TEST_LIB_DIR);
  // A DLL name in either case, in a DOS folder, loads the shared library libx.so from that folder,
  // as the module file name shows.
  for (std::string name : {dosDir + "\\X.DLL", dosDir + "\\x.dll"}) {
    SCOPED_TRACE(name);
    HMODULE lib = LoadLibraryA(name.c_str());
    ASSERT_NE(nullptr, lib);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(lib, "XAnswer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());
    EXPECT_EQ(nullptr, GetProcAddress(lib, "NoSuchExport"));
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(lib, path, sizeof path);
    // "\libx.so" is 8 characters, so the last 8 of the module's name must be exactly that.
    EXPECT_EQ("\\libx.so", std::string(path, n).substr(n - 8));
    EXPECT_TRUE(FreeLibrary(lib));
  }

  const char* old = std::getenv("LD_LIBRARY_PATH");
  // Kept so the library path can be set back after the bare-name load.
  std::string saved = old ? old : "";
  ::setenv("LD_LIBRARY_PATH", TEST_LIB_DIR, 1);
  // A bare DLL name is searched for along LD_LIBRARY_PATH.
  HMODULE lib = LoadLibraryA("x.dll");
  EXPECT_NE(nullptr, lib);
  if (lib) FreeLibrary(lib);
  ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);

  // An unknown or empty name gives null, and freeing a null module fails.
  EXPECT_EQ(nullptr, LoadLibraryA("nosuchlibrary.dll"));
  EXPECT_EQ(nullptr, LoadLibraryA(""));
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(Strings, CompareWithoutCase) {
  EXPECT_EQ(0, lstrcmpiA("Meter Service@Servers@Acme", "METER SERVICE@servers@acme"));
  EXPECT_LT(lstrcmpiA("a", "B"), 0);
  EXPECT_GT(lstrcmpiA("b", "A"), 0);
  // A null string sorts before any text.
  EXPECT_LT(lstrcmpiA(nullptr, "a"), 0);
}

TEST(Strings, UpperCaseInTheAnsiCodePage) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"z:\\usr\\bin\\xclock", "Z:\\USR\\BIN\\XCLOCK"},
      {"b\xfcro caf\xe9", "B\xdcRO CAF\xc9"},
      {"\x9a\x9c\x9e\xff", "\x8a\x8c\x8e\x9f"},  // š œ ž ÿ
      {"\xf7\xdf\xb5 1@", "\xf7\xdf\xb5 1@"},     // ÷ is no letter; ß and µ have no capital here
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    // CharUpperA changes the text in place and returns the same pointer.
    EXPECT_EQ(text.data(), CharUpperA(text.data()));
    // Letters of the code page beyond ASCII are upper-cased as well. Non-letters, and letters with
    // no capital in the code page, stay as they are.
    EXPECT_EQ(c.out, text);
  }
}

}  // namespace
