// For tests: the addresses of target groups, reading one sample out of a
// discovery metrics snapshot, and a mechanism the test drives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/discovery/metrics.h"

namespace quarnel::promengine::discovery::sdtest {

// The address label of every target of the groups, in order.
inline std::vector<std::string> Addresses(const Groups& groups) {
  std::vector<std::string> out;
  for (const TargetGroup& g : groups) {
    for (const labels::Labels& t : g.targets) out.emplace_back(t.Get(labels::kAddressLabel));
  }
  return out;
}

// The value of the gauge or counter sample of family name whose labels are
// exactly labels.
inline std::optional<double> SampleValue(const Metrics& m, std::string_view name, const MetricLabelPairs& labels = {}) {
  for (const MetricFamily& f : m.Snapshot()) {
    if (f.name != name) continue;
    for (const MetricPoint& p : f.points) {
      if (p.labels == labels) return p.value;
    }
  }
  return std::nullopt;
}

inline std::optional<MetricSummary> SummaryOf(const Metrics& m, std::string_view name,
                                              const MetricLabelPairs& labels = {}) {
  for (const MetricFamily& f : m.Snapshot()) {
    if (f.name != name) continue;
    for (const MetricSummary& s : f.summaries) {
      if (s.labels == labels) return s;
    }
  }
  return std::nullopt;
}

// Polls until pred holds, at most limit; returns whether it did.
template <typename Pred>
bool EventuallyTrue(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A mechanism that sends what the test pushes: Push(n) sends one update of
// source "s" with the targets h:0 ... h:n-1. The line outlives the
// mechanism, so the test keeps it while the manager makes and drops it.
class Pusher final : public Discoverer {
 public:
  struct Line {
    std::mutex mu;
    std::condition_variable cv;
    Update up;  // set while the mechanism runs

    // false when no mechanism ran within limit.
    bool Push(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
      Update send;
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return up != nullptr; })) return false;
        send = up;
      }
      TargetGroup g{.source = "s"};
      for (size_t t = 0; t < n; ++t) g.targets.push_back(labels::Labels{{"__address__", "h:" + std::to_string(t)}});
      send({std::move(g)});
      return true;
    }
  };

  explicit Pusher(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  void Run(const Context& ctx, const Update& up) override {
    {
      std::lock_guard lock(line_->mu);
      line_->up = up;
    }
    line_->cv.notify_all();
    while (ctx.Sleep(std::chrono::hours(1))) {
    }
    std::lock_guard lock(line_->mu);
    line_->up = nullptr;
  }

 private:
  std::shared_ptr<Line> line_;
};

// Runs a manager on a thread of its own; Stop (or the end of the test,
// however it ends) cancels the manager's context and joins the thread.
class RunningManager {
 public:
  RunningManager(Manager& m, Context::CancelFunc cancel) : cancel_(std::move(cancel)), thread_([&m] { m.Run(); }) {}
  ~RunningManager() { Stop(); }
  RunningManager(const RunningManager&) = delete;
  RunningManager& operator=(const RunningManager&) = delete;
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Context::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace quarnel::promengine::discovery::sdtest
