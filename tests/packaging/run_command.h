// Runs a shell command for the packaging tests and keeps what it printed.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace testsupport {

// The command's exit status (-1 when it could not run or was killed); its standard output in
// output when asked.
inline int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
