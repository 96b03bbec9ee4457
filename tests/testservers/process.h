// A server program run by a test: started with its output in a log file,
// killed or stopped by the object, and run as "nobody" when the test runs
// as root (servers that refuse root, files a server must own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarnel::testservers {

// Whether the program file exists and is executable.
bool Executable(const std::string& path);

// Makes path owned by the user servers run as (when running as root).
void GiveToServerUser(const std::string& path);

// Runs argv to its end (as the server user when unprivileged), its output
// appended to log; true on exit status 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log, bool unprivileged);

// Prints a server's log to standard error (after a failed start).
void PrintServerLog(const std::string& path);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::string& log, bool unprivileged);
  // SIGKILL, then reaps it.
  void Kill();
  // SIGTERM, up to 20 s, then SIGKILL.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // SIGSTOP and SIGCONT: a server that stops answering without closing
  // its connections.
  void Pause();
  void Resume();
  // The same for the server and the processes it started (a server with a
  // process per connection, each in a session of its own).
  void PauseWithChildren();
  void ResumeWithChildren();

 private:
  pid_t pid_ = -1;
};

}  // namespace quarnel::testservers
