// Which program a process is: interpreters' scripts and jars, and the names programs are
// started by, on real files and links in a folder of the test's own, and on a live process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/win/dos_path.h"
#include "platform/win/process_program.h"
#include "platform/win/win32.h"

namespace {

namespace fs = std::filesystem;

// Builds a fresh folder under /tmp with bin and home trees; each file holds its own relative name.
// The three links are relative to bin, so the interpreters and programs can be reached under a
// second name.
class ProcessProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/process-program-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the folder's name.
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    m_root = pattern;
    for (const char* file : {"bin/python3.11", "bin/perl", "bin/java", "bin/bash", "bin/wish8.6", "bin/xclock",
                             "bin/notepad", "home/app.py", "home/tool.pl", "home/app.jar", "home/run.sh",
                             "home/Main.java", "home/clock.tcl", "home/lib/.keep"}) {
      fs::create_directories(fs::path(At(file)).parent_path());
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the next one is made.
      std::ofstream(At(file)) << file << "\n";
    }
    fs::create_symlink("python3.11", At("bin/python3"));
    fs::create_symlink("wish8.6", At("bin/wish"));
    fs::create_symlink("xclock", At("bin/clock"));
  }
  void TearDown() override { fs::remove_all(m_root); }
  std::string At(const std::string& name) const { return m_root + "/" + name; }

  std::string m_root;
};

// Each case gives the process's executable, its command line and the file it should be taken for.
// For an interpreter, that is the script or jar it runs, found relative to the working folder.
// Otherwise it is the name argv[0] gives, looked up on the search path, as long as that name leads
// to the same executable. Example: python3 -m idlelib runs no file, so the name python3 is found
// in bin and the link bin/python3 is the answer.
TEST_F(ProcessProgramTest, TheProgramIsTheFileAnInterpreterRunsOrTheNameItWasStartedBy) {
  struct Case {
    const char* name;
    const char* exe;
    std::vector<std::string> argv;  // "@" stands for the test's folder
    const char* want;
  } cases[] = {
      {"python script", "bin/python3.11", {"python3", "app.py"}, "home/app.py"},
      {"python options first", "bin/python3.11", {"python3", "-u", "-W", "ignore", "-X", "dev", "-Wd", "@/home/app.py"},
       "home/app.py"},
      {"python after --", "bin/python3.11", {"python3.11", "-B", "--", "app.py"}, "home/app.py"},
      {"python -m runs no file", "bin/python3.11", {"python3", "-m", "idlelib"}, "bin/python3"},
      {"python -c runs no file", "bin/python3.11", {"python3.11", "-c", "import app", "app.py"}, "bin/python3.11"},
      {"python grouped -c", "bin/python3.11", {"python3", "-Bc", "pass", "app.py"}, "bin/python3"},
      {"python on standard input", "bin/python3.11", {"python3.11", "-", "app.py"}, "bin/python3.11"},
      {"python with no script", "bin/python3.11", {"python3"}, "bin/python3"},
      {"python script gone", "bin/python3.11", {"python3", "missing.py"}, "bin/python3"},
      {"python started by path", "bin/python3.11", {"@/bin/python3"}, "bin/python3"},
      {"perl script", "bin/perl", {"perl", "-w", "-I", "lib", "tool.pl"}, "home/tool.pl"},
      {"perl -i takes no next word", "bin/perl", {"perl", "-i", "tool.pl"}, "home/tool.pl"},
      {"perl -e", "bin/perl", {"perl", "-le", "print 1", "tool.pl"}, "bin/perl"},
      {"java -jar", "bin/java", {"java", "-Xmx64m", "-cp", "lib", "-jar", "app.jar"}, "home/app.jar"},
      {"java main class", "bin/java", {"java", "-cp", "lib", "com.example.Main", "app.jar"}, "bin/java"},
      {"java module", "bin/java", {"java", "--module=app/com.example.Main", "app.jar"}, "bin/java"},
      {"java source file", "bin/java", {"java", "Main.java"}, "home/Main.java"},
      {"bash script", "bin/bash", {"bash", "-e", "-o", "pipefail", "run.sh"}, "home/run.sh"},
      {"bash -c", "bin/bash", {"bash", "-lc", "xclock", "run.sh"}, "bin/bash"},
      {"wish script", "bin/wish8.6", {"wish", "-name", "clock", "clock.tcl"}, "home/clock.tcl"},
      {"wish alone", "bin/wish8.6", {"wish"}, "bin/wish"},
      {"plain binary", "bin/xclock", {"xclock", "app.py"}, "bin/xclock"},
      {"plain binary by a link", "bin/xclock", {"clock", "-digital"}, "bin/clock"},
      {"relative link", "bin/xclock", {"../bin/./clock"}, "bin/clock"},
      {"a name that is another file", "bin/xclock", {"notepad"}, "bin/xclock"},
      {"a name that is nothing", "bin/xclock", {"-bash"}, "bin/xclock"},
      {"no command line", "bin/python3.11", {}, "bin/python3.11"},
  };
  // Each case gets its own ProcessView, so no case leaves a value behind for the next one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::ProcessView p;
    p.exe = At(c.exe);
    for (std::string word : c.argv) {
      // Every argv word in the table is non-empty, so word[0] is always a real character.
      if (word[0] == '@') word = m_root + word.substr(1);
      p.argv.push_back(word);
    }
    // The working folder is home, so a relative script such as app.py resolves to home/app.py. A
    // bare argv[0] such as python3 is looked up along searchPath, where home comes before bin.
    p.cwd = At("home");
    p.searchPath = "relative:" + At("home") + ":" + At("bin");
    EXPECT_EQ(At(c.want), win::ProgramOf(p));
  }
}

// The cases expect a known interpreter name, optionally followed by a version (python3.11,
// perl5.36.0, wish8.6), to count as an interpreter. Longer words that only begin with such a name
// (python3-config, pythonista, javac, wishful) do not count.
TEST(ProcessProgramNames, InterpretersAreKnownByNameAndVersion) {
  struct Case {
    const char* exe;
    bool interpreter;
  } cases[] = {
      {"/usr/bin/python3.11", true}, {"/usr/bin/python3", true},  {"/usr/bin/python3-config", false},
      {"/usr/bin/pythonista", false}, {"/usr/bin/perl5.36.0", true}, {"/usr/lib/jvm/x/bin/java", true},
      {"/usr/bin/javac", false},     {"/usr/bin/nodejs", true},     {"/usr/bin/dash", true},
      {"/usr/bin/shellcheck", false}, {"/usr/bin/wish8.6", true},   {"/usr/bin/wishful", false},
      {"/usr/bin/xclock", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(c.interpreter, win::IsInterpreter(c.exe));
  }
}

// A real shell running a script started by a relative name from its own folder: the script is
// found from the process's command line and working folder.
TEST_F(ProcessProgramTest, ALiveInterpretersScriptIsReadFromTheProcess) {
  // The script prints a line and then blocks reading standard input, which keeps the shell alive
  // while it is being inspected.
  std::ofstream(At("home/run.sh")) << "echo ready\nread line\n";
  // gate becomes the child's standard input and ready carries its standard output back. O_CLOEXEC
  // keeps the exec'd shell from holding the other ends, and dup2 gives fds 0 and 1 without that
  // flag.
  int gate[2], ready[2];
  ASSERT_EQ(0, ::pipe2(gate, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(gate[0], 0);
    ::dup2(ready[1], 1);
    // The script is named relatively, so the child must be in home for both the shell and the
    // lookup to find it; 127 ends the child if it cannot get there.
    if (::chdir(At("home").c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "run.sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(gate[0]);
  ::close(ready[1]);
  char said[6] = {};
  // "ready\n" is six bytes; reading all of them means the shell is already running the script.
  ASSERT_EQ(6, ::read(ready[0], said, sizeof said));  // the script runs
  ::close(ready[0]);
  // Found only from the live process's command line and working folder, since the script was
  // started by a relative name.
  EXPECT_EQ(At("home/run.sh"), win::ProgramOfProcess(pid));
  ::close(gate[1]);  // the shell's read ends, and so does the script
  // Reaped so that no finished child outlives the test.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Process id 0 gives an empty string.
  EXPECT_EQ("", win::ProgramOfProcess(0));
}

// Names reach the agent in its code page, as the ANSI calls give them, and such a name finds
// its file again.
TEST_F(ProcessProgramTest, NamesAreInTheAgentsCodePage) {
  struct Case {
    const char* name;
    std::string utf8, ansi;
  } cases[] = {
      {"ascii", "/usr/bin/xclock", "/usr/bin/xclock"},
      {"latin letters", "/opt/B\u00fcro/caf\u00e9", "/opt/B\xfcro/caf\xe9"},
      {"the 0x80 row", "\u20ac\u0160\u0178", "\x80\x8a\x9f"},
      {"not in the code page", "/opt/\u65e5\u672c", "/opt/??"},
      {"not UTF-8", "/opt/B\xfcro", "/opt/B\xfcro"},
      {"cut short", "a\xc3", "a\xc3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ansi, win::AnsiName(c.utf8));
  }
  // The file's name on disk is UTF-8.
  std::ofstream(At("home/b\u00fcro")) << "x\n";
  // The DOS name carries the code-page byte for the letter and a different case in two components,
  // so resolving must convert back to UTF-8 and match without regard to case.
  std::string dos = "Z:" + m_root + "/HOME/B\xfcRO";
  std::replace(dos.begin(), dos.end(), '/', '\\');
  EXPECT_EQ(At("home/b\u00fcro"), win::ResolveDosPath(dos).value_or("not found"));
  // Upper-cases in place, the code-page letter included; the resulting name must still lead to the
  // same file.
  CharUpperA(dos.data());  // as the agent upper-cases it
  EXPECT_EQ(At("home/b\u00fcro"), win::ResolveDosPath(dos).value_or("not found"));
}

}  // namespace
