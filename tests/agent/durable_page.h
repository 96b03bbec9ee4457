// What the tests of the durable set-up share: the configuration that
// docs/durable.md prints, a backend that can be down (503 to every request)
// and tallies the numbered lines it takes, and a writer of numbered lines.
//
//   std::string text = ReplaceOnce(DurablePageConfig(), "/var/log/app/*.log", path);
//   OutageBackend backend;  backend.Down(true);
//   LineWriter writer(path, 200);  ...  int written = writer.Stop();
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {

// The first YAML block of docs/durable.md (empty when QUARNEL_SOURCE_DIR is
// not set, as ctest sets it).
inline std::string DurablePageConfig() {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  if (source == nullptr) return {};
  const std::string page = ReadFile(std::filesystem::path(source) / "docs/durable.md");
  const size_t begin = page.find("```yaml\n");
  if (begin == std::string::npos) return {};
  const size_t end = page.find("```", begin + 8);
  return end == std::string::npos ? std::string() : page.substr(begin + 8, end - begin - 8);
}

// `text` with the first `from` replaced by `to`; fails the test when
// `from` is not there (the page changed under the test).
inline std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the page's configuration has no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A backend that answers 503 while it is down and tallies the numbered
// lines it takes.
class OutageBackend {
 public:
  OutageBackend()
      : sink_({.responder = [this](const e2e::SinkRequest& r) {
          if (down_.load()) return e2e::SinkReply{.status = 503};
          if (r.path == "/v1/logs") tally_.Note(r.body);
          return e2e::SinkReply{};
        }}) {}
  const std::string& Base() const { return sink_.Base(); }
  void Down(bool down) { down_.store(down); }
  uint64_t Requests() const { return sink_.Requests(); }
  uint64_t Bytes() const { return sink_.BytesReceived(); }
  LineTally& Tally() { return tally_; }

 private:
  std::atomic<bool> down_{false};
  LineTally tally_;
  e2e::OTLPSink sink_;
};

// Appends "line N" lines to a file, `per_second` of them a second, until
// stopped; the numbers run from 1. Each line begins with `prefix` (a
// container runtime's "<time> <stream> <tag> ").
class LineWriter {
 public:
  LineWriter(std::string path, int per_second, std::string prefix = "")
      : path_(std::move(path)), prefix_(std::move(prefix)) {
    const auto step = std::chrono::microseconds(1'000'000 / per_second);
    thread_ = std::thread([this, step] {
      std::ofstream out(path_, std::ios::app);
      const auto from = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        const int n = written_.load() + 1;
        out << prefix_ << "line " << n << "\n" << std::flush;
        written_.store(n);
        std::this_thread::sleep_until(from + n * step);
      }
    });
  }
  ~LineWriter() { Stop(); }
  int Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return written_.load();
  }
  int Written() const { return written_.load(); }

 private:
  std::string path_;
  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

}  // namespace quarnel::agenttest
