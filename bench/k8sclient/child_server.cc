/*
 * Forks a child that runs the fake API server and talks to it over two pipes: one brings back the
 * URL and CA path, the other tells the child to end. The constructor returns once both lines have
 * arrived or the pipe closes, and the destructor signals the child and then reaps it. The memory
 * helpers read the calling process only.
 */
#include "bench/k8sclient/child_server.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace quarnel::k8sclient::k8stest {

ChildServer::ChildServer(const std::function<void(FakeServer&)>& fill) {
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    {  // the server's own files are removed before the child ends
      FakeServer api;
      fill(api);
      std::string info = api.URL() + "\n" + api.CAFile() + "\n";
      (void)!write(ready[1], info.data(), info.size());
      char c;
      (void)!read(done[0], &c, 1);
    }
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  done_ = done[1];
  std::string info;
  char buf[512];
  ssize_t n;
  // Loops until two newlines are in, as a read may return part of the text. With no newline yet,
  // npos + 1 wraps to 0 and the search starts over.
  while (info.find('\n', info.find('\n') + 1) == std::string::npos && (n = read(ready[0], buf, sizeof buf)) > 0) {
    info.append(buf, static_cast<size_t>(n));
  }
  close(ready[0]);
  pid_ = pid;
  config_.host = info.substr(0, info.find('\n'));
  config_.ca_file = info.substr(info.find('\n') + 1, info.rfind('\n') - info.find('\n') - 1);
  config_.bearer_token = "test-token";
  config_.qps = 1000;
  config_.burst = 1000;
}

ChildServer::~ChildServer() {
  if (done_ >= 0) {
    (void)!write(done_, "x", 1);
    close(done_);
  }
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

int64_t ProcStatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports kB: "VmRSS: 2048 kB" gives 2097152.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key) + 1)) * 1024;
  }
  return 0;
}

int64_t HeapBytesInUse() {
  // Large blocks obtained by mmap are counted apart, in hblkhd.
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

}  // namespace quarnel::k8sclient::k8stest
