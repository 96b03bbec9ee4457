// Copy-and-truncate rotation as logrotate does it with `copytruncate`,
// `compress` and `rotate 3`, played by hand while a writer appends numbered
// lines: the file is copied to app.log.1 and truncated, and the copies are
// gzip-compressed, either one cycle later (`delaycompress`: app.log.1 moves
// to app.log.2 and is compressed to app.log.2.gz) or at once (app.log.1 to
// app.log.1.gz); older compressed copies move up one number, and the one
// that would be the fourth is deleted. The writer waits while the file is
// copied and truncated, so the rotation's own window (lines written between
// the copy and the truncation, in neither file) is empty: every line is in
// some file, and a line that never arrives was lost by the reading.
//
// Each run counts the numbered lines that arrived once, twice (or more) and
// not at all, the records whose body is no numbered line (a compressed copy
// read as text) and the numbered lines read from a compressed copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// The receiver section the file_log page prints for copy-and-truncate
// rotation: the first YAML block after the paragraph on `copytruncate`
// (empty, and the test failed, when the page has none).
std::string PageRotationReceiver() {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
    return {};
  }
  const std::string page = ReadFile(std::filesystem::path(source) / "docs/components/file_log.md");
  const size_t about = page.find("`copytruncate`");
  const size_t begin = about == std::string::npos ? about : page.find("```yaml\n", about);
  const size_t end = begin == std::string::npos ? begin : page.find("```", begin + 8);
  if (end == std::string::npos) {
    ADD_FAILURE() << "docs/components/file_log.md prints no configuration after its words on `copytruncate`";
    return {};
  }
  return page.substr(begin + 8, end - begin - 8);
}

// `text` with every `from` replaced by `to`; fails the test when there is
// none.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()), ++n) {
    text.replace(at, from.size(), to);
  }
  EXPECT_GT(n, 0u) << "the configuration names no " << from << ":\n" << text;
  return text;
}

// Appends "line N\n" (N from 1), `per_second` lines a second, each with one
// write; Hold() keeps it from writing while the caller copies and
// truncates.
class NumberedWriter {
 public:
  NumberedWriter(const std::string& path, int per_second) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const auto step = std::chrono::microseconds(1'000'000 / per_second);
    thread_ = std::thread([this, step] {
      const auto from = std::chrono::steady_clock::now();
      for (int n = 1; !stop_.load(); ++n) {
        {
          std::lock_guard lock(mu_);
          const std::string line = "line " + std::to_string(n) + "\n";
          if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
          written_.store(n);
        }
        std::this_thread::sleep_until(from + n * step);
      }
    });
  }
  ~NumberedWriter() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Opened() const { return fd_ >= 0; }
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }
  // Stops writing; the lines written.
  int Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return written_.load();
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

// `from` compressed into `to` as gzip does it (written as it is compressed),
// then `from` removed.
void Gzip(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string text = ReadFile(from);
  gzFile out = ::gzopen(to.c_str(), "wb");
  ASSERT_NE(out, nullptr) << to;
  ASSERT_EQ(::gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(::gzclose(out), Z_OK);
  std::filesystem::remove(from);
}

enum class CopyCompression { kDelayed, kAtOnce };

const char* StyleName(CopyCompression c) {
  return c == CopyCompression::kDelayed ? "compress + delaycompress" : "compress";
}

constexpr int kKept = 3;  // rotate 3: app.log.1 .. app.log.3(.gz)

// One rotation of dir/app.log; the writer is held while it is copied and
// truncated.
void Rotate(const std::filesystem::path& dir, CopyCompression style, NumberedWriter& writer) {
  const std::filesystem::path log = dir / "app.log";
  auto copy = [&](int n) { return dir / ("app.log." + std::to_string(n)); };
  auto gz = [&](int n) { return dir / ("app.log." + std::to_string(n) + ".gz"); };
  std::filesystem::remove(gz(kKept));
  for (int n = kKept - 1; n >= 1; --n) {
    if (std::filesystem::exists(gz(n))) std::filesystem::rename(gz(n), gz(n + 1));
  }
  if (style == CopyCompression::kDelayed && std::filesystem::exists(copy(1))) std::filesystem::rename(copy(1), copy(2));
  {
    auto held = writer.Hold();
    std::filesystem::copy_file(log, copy(1));
    std::filesystem::resize_file(log, 0);
  }
  if (style == CopyCompression::kDelayed) {
    if (std::filesystem::exists(copy(2))) Gzip(copy(2), gz(2));
  } else {
    Gzip(copy(1), gz(1));
  }
}

// What a run delivered.
struct RotationTally {
  int written = 0;
  int once = 0;
  int twice = 0;  // lines that came two or more times
  int lost = 0;
  int garbage = 0;        // records whose body is no numbered line
  int garbage_gz = 0;     // of them, from a file named *.gz
  int lines_from_gz = 0;  // numbered lines read from a file named *.gz
};

RotationTally CountDelivered(const e2e::OTLPSink& sink, int written) {
  RotationTally d{.written = written};
  std::vector<int> seen(static_cast<size_t>(written) + 1, 0);
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (r.path != "/v1/logs" || !req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          std::string file;
          for (const auto& kv : lr.attributes()) {
            if (kv.key() == "log.file.name") file = kv.value().string_value();
          }
          const bool gz = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
          const std::string& body = lr.body().string_value();
          int n = 0;
          bool numbered = body.size() > 5 && body.compare(0, 5, "line ") == 0;
          for (size_t i = 5; numbered && i < body.size(); ++i) {
            numbered = body[i] >= '0' && body[i] <= '9' && n < 100'000'000;
            n = n * 10 + (body[i] - '0');
          }
          if (!numbered || n < 1 || n > written) {
            ++d.garbage;
            d.garbage_gz += gz ? 1 : 0;
            continue;
          }
          ++seen[static_cast<size_t>(n)];
          d.lines_from_gz += gz ? 1 : 0;
        }
      }
    }
  }
  for (int n = 1; n <= written; ++n) {
    const int k = seen[static_cast<size_t>(n)];
    d.once += k == 1 ? 1 : 0;
    d.twice += k > 1 ? 1 : 0;
    d.lost += k == 0 ? 1 : 0;
  }
  return d;
}

// The log records the sink took so far.
int RecordsTaken(const e2e::OTLPSink& sink) {
  int n = 0;
  for (const e2e::SinkRequest& r : sink.Accepted()) n += LogRecordsIn(r.body);
  return n;
}

constexpr int kPerSecond = 200;
constexpr int kCycles = 5;
// Not a multiple of the default poll interval (200 ms): each rotation
// meets the reader at another point between two of its passes.
constexpr auto kCycle = std::chrono::milliseconds(1870);

// The agent with this file_log section (naming dir/app.log as
// /var/log/app.log) through five rotations of the given style.
RotationTally RunRotations(const std::string& name, const std::string& receiver, CopyCompression style) {
  fstest::TempDir tmp("rotated_copies");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  EXPECT_FALSE(sink.Base().empty());
  const std::string config = WriteConfig(tmp, "config.yaml",
                                         ReplaceAll(receiver, "/var/log/app.log", (dir / "app.log").string()) +
                                             ExportToSink(sink.Base(), "file_log", {"logs"}));
  Background agent({MeasuredAgentBin(), "--config=file:" + config}, "", dir / "agent.log");
  EXPECT_TRUE(agent.Started());
  // The first look for files found none: the file the writer makes is read
  // from its start.
  EXPECT_TRUE(Eventually([&] {
    return agent.Log().find("No file matches the include pattern") != std::string::npos || !agent.Running();
  }));
  EXPECT_TRUE(agent.Running()) << agent.Log();
  if (::testing::Test::HasFailure()) return {};

  NumberedWriter writer((dir / "app.log").string(), kPerSecond);
  EXPECT_TRUE(writer.Opened());
  for (int c = 0; c < kCycles; ++c) {
    std::this_thread::sleep_for(kCycle);
    Rotate(dir, style, writer);
  }
  std::this_thread::sleep_for(kCycle);
  const int written = writer.Stop();

  // Until every line came, or nothing more for 3 s (at most 60 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int taken = -1;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountDelivered(sink, written).once == written) break;
    const int now = RecordsTaken(sink);
    if (now != taken) {
      taken = now;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(3)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
  const RotationTally d = CountDelivered(sink, written);
  std::printf("| %s | %s | %d | %d | %d | %d | %d (%d of them from *.gz) | %d |\n", name.c_str(), StyleName(style),
              d.written, d.once, d.twice, d.lost, d.garbage, d.garbage_gz, d.lines_from_gz);
  std::fflush(stdout);
  if (::testing::Test::HasFailure()) std::printf("%s\n", LogTail(agent.Log()).c_str());
  return d;
}

void PrintTableHead() {
  std::printf("| configuration | rotation | written | once | twice | lost | garbage records | lines from *.gz |\n");
}

// The configurations measured beside the page's: the copy matched by a
// pattern alone, and with the compressed copies left out.
const std::string kPatternAlone =
    "receivers:\n"
    "  file_log:\n"
    "    include: [/var/log/app.log*]\n";
const std::string kCompressedLeftOut = kPatternAlone + "    exclude: [/var/log/app.log*.gz]\n";

TEST(RotatedCopiesAgentTest, ThePagesConfigurationReadsEveryLineOnce) {
  const std::string receiver = PageRotationReceiver();
  ASSERT_FALSE(receiver.empty());
  PrintTableHead();
  for (CopyCompression style : {CopyCompression::kDelayed, CopyCompression::kAtOnce}) {
    SCOPED_TRACE(StyleName(style));
    const RotationTally d = RunRotations("the page's", receiver, style);
    ASSERT_GT(d.written, kPerSecond * 5);
    EXPECT_EQ(d.once, d.written);
    EXPECT_EQ(d.twice, 0);
    EXPECT_EQ(d.lost, 0);
    EXPECT_EQ(d.garbage, 0);
  }
}

// The fault the page's configuration avoids: `app.log*` alone matches the
// compressed copies, and their bytes arrive as records of text.
TEST(RotatedCopiesAgentTest, ACopyPatternAloneReadsTheCompressedCopiesAsText) {
  PrintTableHead();
  for (CopyCompression style : {CopyCompression::kDelayed, CopyCompression::kAtOnce}) {
    SCOPED_TRACE(StyleName(style));
    const RotationTally d = RunRotations("`include` alone", kPatternAlone, style);
    EXPECT_GT(d.garbage, 0);
    EXPECT_EQ(d.garbage_gz, d.garbage) << "a record no compressed copy holds";
    EXPECT_EQ(d.lines_from_gz, 0);
  }
}

// Leaving the compressed copies out reads none of them: no text from their
// bytes, no line twice. With `delaycompress` the plain copy stays a whole
// cycle and every line arrives; compressed at once, the lines the reader had
// not reached before the copy are only in app.log.1.gz (the figure printed).
TEST(RotatedCopiesAgentTest, LeavingTheCompressedCopiesOutReadsNoneOfThem) {
  PrintTableHead();
  for (CopyCompression style : {CopyCompression::kDelayed, CopyCompression::kAtOnce}) {
    SCOPED_TRACE(StyleName(style));
    const RotationTally d = RunRotations("`exclude` of *.gz", kCompressedLeftOut, style);
    EXPECT_EQ(d.garbage, 0);
    EXPECT_EQ(d.lines_from_gz, 0);
    EXPECT_EQ(d.twice, 0);
    if (style == CopyCompression::kDelayed) {
      EXPECT_EQ(d.lost, 0);
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest
