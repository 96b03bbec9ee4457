/*
 * Starts programs with fork and execv and controls the running ones through signals and /proc.
 * RunToEnd waits for its program, while a ServerProcess keeps the pid until Kill or Stop has
 * reaped it. Both pass the command through AsServerUser and then Spawn, which puts the child in a
 * process group of its own so that one signal can reach its helpers too. A pid_ above zero means a
 * child not yet reaped; without one, the signalling methods do nothing.
 */
#include "tests/testservers/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::testservers {
namespace {

std::vector<std::string> AsServerUser(const std::vector<std::string>& argv, bool unprivileged) {
  if (!unprivileged || ::geteuid() != 0) return argv;
  // setpriv executes the program in its own place, so the pid from Spawn is the server's own and
  // signals reach it directly.
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // O_APPEND lets several programs run in turn share one log without overwriting each other's
  // output.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void GiveToServerUser(const std::string& path) {
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam("nobody");
  if (pw != nullptr) (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

bool RunToEnd(const std::vector<std::string>& argv, const std::string& log, bool unprivileged) {
  const pid_t pid = Spawn(AsServerUser(argv, unprivileged), log);
  if (pid < 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrintServerLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::cerr << "server log " << path << ":\n" << s.str() << "\n";
}

bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection for a listening socket, so success shows a listener, not
  // that the server already answers requests.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& log, bool unprivileged) {
  Stop();
  pid_ = Spawn(AsServerUser(argv, unprivileged), log);
  // True only means that the fork worked: a program that cannot be executed exits with 127 later,
  // so callers must probe for readiness themselves.
  return pid_ > 0;
}

void ServerProcess::Kill() {
  // The group is signalled first, then the pid alone, because a child that has not yet reached
  // setpgid has no group of its own.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    // WNOHANG returns 0 while the server still runs; once it returns the pid, the child is reaped
    // and must not be waited for again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // helpers the server left behind
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
}

void ServerProcess::Pause() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // Stopped once /proc says so (every thread), up to a second.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the anchor. In "812 (postgres) T 1" it is at index 13 and the state at 15.
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

namespace {

// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    // A process that ended after the directory was listed gives an empty line and is passed over.
    if (paren == std::string::npos) continue;
    std::istringstream rest(line.substr(paren + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

void ServerProcess::PauseWithChildren() {
  if (pid_ <= 0) return;
  Pause();  // the parent first: it starts no process while the children stop
  for (pid_t child : ChildrenOf(pid_)) kill(child, SIGSTOP);
}

void ServerProcess::ResumeWithChildren() {
  if (pid_ <= 0) return;
  // The parent is still stopped here, so it cannot start a child that this listing would miss.
  for (pid_t child : ChildrenOf(pid_)) kill(child, SIGCONT);
  Resume();
}

}  // namespace quarnel::testservers
