// The program a process runs, as the agent meters programs: its executable, except that a
// script or jar run by an interpreter is the program itself, and a program started by a link
// to its executable (python3 -> python3.11) is known by the name it was started with.
// Shared by the X11 hook and the Wayland adapters, so that both name programs alike.
#pragma once

#include <string>
#include <vector>

namespace win {

// What is known of a process from outside it.
struct ProcessView {
  std::string exe;                // its executable (/proc/PID/exe)
  std::string exeFile;            // where that file can be looked at; exe when empty
  std::vector<std::string> argv;  // its command line
  std::string cwd;                // its working folder, for relative names
  std::string searchPath;         // its PATH, for a bare argv[0]
};

// Whether the executable's name is one of the interpreters whose programs are files
// (python3.11, perl, ruby, java, node, the shells, tclsh, wish).
bool IsInterpreter(const std::string& exe);

// The Unix path of the program the process runs; exe when nothing better is known.
std::string ProgramOf(const ProcessView& process);

// The same for a live process, read from /proc; empty when the process cannot be read.
std::string ProgramOfProcess(long pid);

// A file name's UTF-8 in the agent's code page (Windows-1252), as the ANSI calls give names:
// a character the code page lacks becomes '?', and bytes that are not UTF-8 stay as they are.
std::string AnsiName(const std::string& utf8);

}  // namespace win
