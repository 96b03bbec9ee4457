// A stand-in for the agent and the supervisor in the launcher's tests. It
// records how it was started to the file named by STANDIN_RECORD and exits
// with status 42.
//
// The record is a list of NUL-terminated fields:
//   "pid", <pid>, "exe", <path of this executable>,
//   "argv", <count>, <argument>..., "env", <count>, <entry>...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* out = std::getenv("STANDIN_RECORD");
  if (out == nullptr) return 3;
  std::string rec;
  auto field = [&rec](const std::string& s) {
    rec += s;
    rec += '\0';
  };
  field("pid");
  field(std::to_string(::getpid()));
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  field("exe");
  field(n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string());
  field("argv");
  field(std::to_string(argc));
  for (int i = 0; i < argc; ++i) field(argv[i]);
  size_t envc = 0;
  while (environ[envc] != nullptr) ++envc;
  field("env");
  field(std::to_string(envc));
  for (size_t i = 0; i < envc; ++i) field(environ[i]);
  FILE* f = std::fopen(out, "wb");
  if (f == nullptr) return 4;
  bool ok = std::fwrite(rec.data(), 1, rec.size(), f) == rec.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? 42 : 5;
}
