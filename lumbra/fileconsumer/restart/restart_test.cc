// Kills a tailing file consumer with SIGKILL while lines are written, starts
// it again N times (QUARNEL_RESTARTS, default 20), and checks that every
// line arrived at least once, that the only repeats are, right after a
// restart, lines handed on after the last stored checkpoint, and that the
// checkpoint never moves back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "lumbra/fileconsumer/fakes_test.h"

extern char** environ;

namespace quarnel::fileconsumer {
namespace {

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The line numbers a run handed on. A run's last write may have been cut by
// the kill (Linux ends a write to a file between pages once a fatal signal is
// pending), so a last line without its newline was not written whole and is
// left out.
std::vector<int> ReadRun(const std::string& path) {
  std::vector<int> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline after it
    if (line.rfind("line ", 0) == 0) out.push_back(std::stoi(line.substr(5)));
  }
  return out;
}

TEST(RestartTest, KillNineWhileTailingUnderLoad) {
  // The child program is built next to this test binary.
  std::string child = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "restart" /
                       "fileconsumer_restart_child")
                          .string();
  ASSERT_TRUE(std::filesystem::exists(child)) << child;
  int restarts = 20;
  if (const char* n = std::getenv("QUARNEL_RESTARTS")) restarts = std::atoi(n);
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  std::string log = dir + "/app.log";
  testing::WriteFile(log, "");

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Whole lines only, one write per batch: a stream's buffer would split a
  // line across two writes, and on a loaded machine the gap between them can
  // outlast the flush period, handing on half a line.
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int i = 0;
    std::string buf;
    while (!stop.load()) {
      buf.clear();
      for (int k = 0; k < 50; ++k, ++i) buf += "line " + std::to_string(i) + " " + std::string(150, 'x') + "\n";
      ASSERT_EQ(::write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
      written.store(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });

  std::mt19937 rng(42);
  std::vector<std::string> outputs;
  for (int run = 0; run < restarts; ++run) {
    outputs.push_back(dir + "/out." + std::to_string(run));
    pid_t pid = Spawn({child, dir + "/*.log", dir + "/storage.db", outputs.back()});
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "run " << run << " ended by itself: " << status;
  }
  stop.store(true);
  writer.join();
  const int total = written.load();

  // The last run reads to the end and stops cleanly.
  outputs.push_back(dir + "/out.final");
  pid_t pid = Spawn({child, dir + "/*.log", dir + "/storage.db", outputs.back()});
  std::set<int> seen;
  for (int wait = 0; wait < 600; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen.clear();
    for (const auto& o : outputs) {
      for (int v : ReadRun(o)) seen.insert(v);
    }
    if (static_cast<int>(seen.size()) >= total) break;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(static_cast<int>(seen.size()), total) << "lines lost";
  EXPECT_EQ(seen.empty() ? -1 : *seen.rbegin(), total - 1);

  // Each run: increasing line numbers; repeats only as a leading run of
  // lines handed on before (the lines after the last stored checkpoint: a
  // checkpoint is stored after a complete poll, so a run killed before its
  // first one repeats all that earlier runs read past the checkpoint);
  // no gap after a restart; and a run never starts before the run before it,
  // since a stored checkpoint only moves forward.
  std::set<int> delivered;
  int previous_first = -1;
  int duplicates = 0;
  for (const auto& o : outputs) {
    std::vector<int> lines = ReadRun(o);
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_LT(lines[i - 1], lines[i]) << o;
    size_t k = 0;
    while (k < lines.size() && delivered.count(lines[k]) > 0) {
      ++k;
      ++duplicates;
    }
    for (size_t i = k; i < lines.size(); ++i) {
      EXPECT_EQ(delivered.count(lines[i]), 0u) << o << ": line " << lines[i] << " repeated after new lines";
    }
    if (!lines.empty()) {
      if (!delivered.empty()) {
        EXPECT_LE(lines.front(), *delivered.rbegin() + 1) << o << ": gap after restart";
      }
      EXPECT_GE(lines.front(), previous_first) << o << ": started before the run before it (checkpoint moved back)";
      previous_first = lines.front();
    }
    delivered.insert(lines.begin(), lines.end());
  }
  RecordProperty("lines", total);
  RecordProperty("duplicates", duplicates);
  std::printf("restarts=%d lines=%d duplicates=%d\n", restarts, total, duplicates);
}

}  // namespace
}  // namespace quarnel::fileconsumer
