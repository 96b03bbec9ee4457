// Runs a shell command for a test (an outside oracle, a real client) and
// collects what it writes to its standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quarnel::proctest {

// The command's exit status (-1 when it could not be started); out gets
// its standard output.
inline int RunCommand(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quarnel::proctest
