// Runs a piece of a test where /etc/hosts reads as the test wants: in a
// child process with a mount namespace of its own (and a user namespace
// where that alone is refused), the given text bind-mounted over the file.
//
//   std::string got = WithHostsFile("::1 localhost\n127.0.0.1 localhost\n", [] { return Listen("localhost:0"); });
//   if (got.starts_with("skip: ")) GTEST_SKIP() << got;
//
// fn's text comes back; "skip: <why>" when no namespace could be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace quarnel::nettest {

inline std::string WithHostsFile(std::string_view hosts, const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "skip: pipe";
  const pid_t child = ::fork();
  if (child < 0) return "skip: fork";
  if (child == 0) {
    ::close(out[0]);
    auto put = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    auto skip = [&](std::string_view why) { put("skip: " + std::string(why) + ": " + std::strerror(errno)); };
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) skip("no mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("cannot make mounts private");
    char path[] = "/tmp/hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) skip("mkstemp");
    if (::write(fd, hosts.data(), hosts.size()) != static_cast<ssize_t>(hosts.size())) skip("write");
    ::close(fd);
    const bool mounted = ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);
    if (!mounted) skip("cannot bind-mount /etc/hosts");
    put(fn());
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text.empty()) return "child ended without an answer (status " + std::to_string(status) + ")";
  return text;
}

}  // namespace quarnel::nettest
