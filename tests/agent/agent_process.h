// Running the quarnel-agent program as a child process in tests: in the
// background with its output in a file, signalled, waited for.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::agenttest {

// The bound asserted from SIGTERM to the exit in front of silent or slow
// peers: the aim is 2 s, the bound leaves room for a loaded machine.
inline constexpr auto kExitBound = std::chrono::seconds(5);

// How many times `what` occurs in `text` (occurrences may overlap).
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (up to 30 s) until the condition holds; its last value.
inline bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The end of an agent's log (its last `bytes`), for a failure's message.
inline std::string LogTail(const std::string& log, size_t bytes = 4000) {
  return log.substr(log.size() > bytes ? log.size() - bytes : 0);
}

// The agent a test through the binary measures: this build's, or another
// build of it named by QUARNEL_TEST_AGENT_BIN (an earlier commit's, say).
inline std::string MeasuredAgentBin() {
  const char* other = std::getenv("QUARNEL_TEST_AGENT_BIN");
  return other != nullptr && *other != '\0' ? other : AGENT_BIN;
}

inline int FreePort() { return nettest::FreeLoopbackPort(); }

// A connection to the loopback port; -1 when it cannot be made.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects to the loopback port, sends the bytes and closes the connection;
// whether all of it went.
inline bool SendTCP(int port, const std::string& bytes) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  const bool ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// The program run to its end with these arguments (a shell command line):
// its exit status (-1 when a signal ended it) and its standard output and
// error together.
struct CommandRun {
  int status = -1;
  std::string output;
};
// A shell command line run to its end: its status and what it printed
// (add "2>&1" for its standard error).
inline CommandRun RunShell(const std::string& cmd) {
  CommandRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
inline CommandRun RunCommand(const std::string& args) {
  return RunShell(std::string(AGENT_BIN) + " " + args + " 2>&1");
}

// A service section with one logs pipeline from `receiver` through the
// listed `processors` (none when empty) to otlp_http, the agent's own
// metrics off, and the listed `extensions` when not empty.
inline std::string LogsService(const std::string& receiver, const std::string& processors,
                               const std::string& extensions = "") {
  return "service:\n" + (extensions.empty() ? "" : "  extensions: [" + extensions + "]\n") +
         "  telemetry:\n"
         "    metrics:\n"
         "      level: none\n"
         "  pipelines:\n"
         "    logs:\n"
         "      receivers: [" +
         receiver + "]\n" + (processors.empty() ? "" : "      processors: [" + processors + "]\n") +
         "      exporters: [otlp_http]\n";
}

// The otlp_http exporter to the sink at `sink` (`exporter_settings` more
// lines of it, indented as they stand there), and a service section with a
// pipeline of each of `signals` from `receiver` to it, the agent's own
// metrics off.
inline std::string ExportToSink(const std::string& sink, const std::string& receiver,
                                const std::vector<std::string>& signals, const std::string& exporter_settings = "") {
  std::string out =
      "exporters:\n"
      "  otlp_http:\n"
      "    endpoint: " +
      sink + "\n" + exporter_settings +
      "service:\n"
      "  telemetry:\n"
      "    metrics:\n"
      "      level: none\n"
      "  pipelines:\n";
  for (const std::string& signal : signals) {
    out += "    " + signal + ":\n      receivers: [" + receiver + "]\n      exporters: [otlp_http]\n";
  }
  return out;
}

// The OTLP receiver on loopback, HTTP on `http_port` and gRPC on
// `grpc_port` too unless it is 0, its pipelines of each of `signals`
// exported to `sink` (ExportToSink). The settings are more lines of the
// receiver's http protocol and of the exporter, indented as they stand
// there.
struct OTLPToSink {
  int http_port = 0;
  int grpc_port = 0;
  std::string http_settings{};
  std::string sink{};
  std::string exporter_settings{};
  std::vector<std::string> signals{};
};
inline std::string OTLPToSinkConfig(const OTLPToSink& c) {
  std::string out =
      "receivers:\n"
      "  otlp:\n"
      "    protocols:\n";
  if (c.grpc_port != 0) out += "      grpc:\n        endpoint: 127.0.0.1:" + std::to_string(c.grpc_port) + "\n";
  out += "      http:\n        endpoint: 127.0.0.1:" + std::to_string(c.http_port) + "\n" + c.http_settings;
  return out + ExportToSink(c.sink, "otlp", c.signals, c.exporter_settings);
}

// Writes text to the file `name` in dir; its path.
inline std::string WriteConfig(const fstest::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir / name;
  std::ofstream(path) << text;
  return path;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agent started in the background with these arguments and one extra
// environment variable, its standard output and error in a file; killed at
// the end unless it was waited for.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& env, const std::filesystem::path& log)
      : log_(log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    // Returns once the child runs the program: until the exec, /proc shows
    // the fork's copy of this test process (its memory, its threads).
    int exec_pipe[2] = {-1, -1};
    const bool piped = ::pipe2(exec_pipe, O_CLOEXEC) == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (piped) {
      ::close(exec_pipe[1]);
      char byte;
      while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(exec_pipe[0]);
    }
  }
  ~Background() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }
  void Signal(int sig) const { ::kill(pid_, sig); }
  bool Running() { return !ended_ && !Ended(); }
  // The peak resident memory of the program, in KiB, once it ended (0
  // before). The kernel counts the fork's copy of this test process in it
  // too: a bound on it holds only above the test process's own size.
  long MaxResidentKiB() const { return ended_ ? usage_.ru_maxrss : 0; }
  // The exit status once it ended (-1: by a signal, or not within 30 s).
  int Wait() {
    if (!Eventually([&] { return Ended(); })) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool Ended() {
    if (!ended_ && ::wait4(pid_, &status_, WNOHANG, &usage_) == pid_) ended_ = true;
    return ended_;
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
  rusage usage_{};
  bool ended_ = false;
};

// The number of a field of /proc/<pid>/status ("Threads"; "VmPeak",
// "VmHWM" in kilobytes); -1 when absent.
inline long StatusNumber(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The open descriptors of pid.
inline long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Kilobytes of a memory field of /proc/<pid>/status ("VmPeak", "VmHWM"); -1
// when absent.
inline long StatusKb(pid_t pid, const std::string& field) { return StatusNumber(pid, field); }

// The base of an address-space cap: the agent run with the configuration
// file until arrived() holds (its first scrape exported) and two seconds
// longer (a few more scrapes and exports), its VmPeak in kilobytes then.
// -1, the test failed, when it did not get there or did not end cleanly on
// SIGTERM.
inline long UncappedPeakKb(const std::filesystem::path& config, const std::string& env,
                           const std::filesystem::path& log, const std::function<bool()>& arrived) {
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, env, log);
  if (!agent.Started()) {
    ADD_FAILURE() << "the agent did not start";
    return -1;
  }
  if (!Eventually([&] { return arrived() || !agent.Running(); }) || !agent.Running()) {
    ADD_FAILURE() << "nothing arrived from the uncapped agent: " << agent.Log().substr(0, 4000);
    return -1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a few more scrapes and exports
  const long kb = StatusKb(agent.Pid(), "VmPeak");
  agent.Signal(SIGTERM);
  if (const int status = agent.Wait(); status != 0) {
    ADD_FAILURE() << "the uncapped agent ended with " << status << ": " << agent.Log().substr(0, 4000);
    return -1;
  }
  return kb;
}

}  // namespace quarnel::agenttest
