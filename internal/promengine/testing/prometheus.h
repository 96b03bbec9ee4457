// The prometheus server of the Debian package as the tests' oracle: plain
// GET requests on loopback and starting programs with their output in a
// log file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quarnel::promengine::testing {

inline constexpr const char* kPrometheus = "/usr/bin/prometheus";
inline constexpr const char* kPromtool = "/usr/bin/promtool";

struct Answer {
  int status = 0;    // 0: no answer
  std::string head;  // status line and headers
  std::string body;
};

// One HTTP/1.0 request over a plain socket to 127.0.0.1:port.
inline Answer Request(int port, const std::string& method, const std::string& path, const std::string& headers = "",
                      const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + path +
                      " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      headers + "\r\n" + body;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  Answer answer;
  const size_t head_end = out.find("\r\n\r\n");
  if (out.rfind("HTTP/1.", 0) != 0 || out.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::atoi(out.c_str() + 9);
  answer.head = out.substr(0, head_end);
  answer.body = out.substr(head_end + 4);
  return answer;
}

// GET; the body, or "" when the request failed or was not answered 200.
inline std::string Get(int port, const std::string& path) {
  Answer a = Request(port, "GET", path);
  return a.status == 200 ? a.body : "";
}

inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline int RunToEnd(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = Spawn(args, log);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quarnel::promengine::testing
