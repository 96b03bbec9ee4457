// An appendable that keeps every transaction's samples, for tests and the
// fuzz target: what was committed, what was rolled back, and the context
// each transaction was opened with.
#pragma once

#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/promengine/scrape/scrape.h"

namespace quarnel::promengine::scrape::testing {

struct Sample {
  std::string series;  // labels::Labels::String()
  labels::Labels labels;
  int64_t start_ms = 0;
  int64_t timestamp_ms = 0;
  double value = 0;
  bool histogram = false;
  NativeHistogram native{};  // when histogram
  std::string family;
  std::optional<Metadata> metadata;
  size_t exemplars = 0;
  std::string target_error;  // the target's last error when the sample was appended
  uint64_t ref = 0;          // the ref the sample came with (the recorder returns labels' hashes)

  uint64_t Bits() const { return std::bit_cast<uint64_t>(value); }
};

struct Batch {
  std::vector<Sample> samples;
  bool committed = false;
  bool rolled_back = false;
  bool had_target = false;
  bool had_metadata = false;

  const Sample* Find(std::string_view series) const {
    for (const Sample& s : samples) {
      if (s.series == series) return &s;
    }
    return nullptr;
  }
  // The value of the first sample named `name`, NaN when there is none.
  double Value(std::string_view name) const {
    for (const Sample& s : samples) {
      if (s.labels.Get(labels::kMetricName) == name) return s.value;
    }
    return std::nan("");
  }
  size_t Stale() const {
    size_t n = 0;
    for (const Sample& s : samples) n += textparse::IsStaleNaN(s.value) ? 1 : 0;
    return n;
  }
};

class Recorder final : public Appendable {
 public:
  std::unique_ptr<Appender> NewAppender(const Context& ctx) override {
    return std::make_unique<App>(this, TargetOf(ctx), MetadataOf(ctx) != nullptr);
  }
  std::vector<Batch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<Batch> Committed() const {
    std::vector<Batch> out;
    for (Batch& b : Batches()) {
      if (b.committed) out.push_back(std::move(b));
    }
    return out;
  }
  // Appends fail from the n-th sample of a transaction on (0: never);
  // each refused append calls on_refuse first, when given.
  void FailAt(size_t n, std::function<void()> on_refuse = {}) {
    std::lock_guard lock(mu_);
    fail_at_ = n;
    on_refuse_ = std::move(on_refuse);
  }

 private:
  class App final : public Appender {
   public:
    App(Recorder* r, const Target* target, bool metadata) : r_(r), target_(target) {
      b_.had_target = target != nullptr;
      b_.had_metadata = metadata;
    }
    Result<uint64_t> Append(uint64_t ref, const labels::Labels& series, int64_t start_ms, int64_t timestamp_ms,
                            double value, const NativeHistogram* h, const AppendOptions& opts) override {
      bool refused = false;
      std::function<void()> on_refuse;
      {
        std::lock_guard lock(r_->mu_);
        refused = r_->fail_at_ != 0 && b_.samples.size() + 1 >= r_->fail_at_;
        if (refused) on_refuse = r_->on_refuse_;
      }
      if (refused) {
        if (on_refuse) on_refuse();  // outside the lock: it may call the loop
        return Error::New("append refused");
      }
      b_.samples.push_back({.series = series.String(),
                            .labels = series,
                            .start_ms = start_ms,
                            .timestamp_ms = timestamp_ms,
                            .value = value,
                            .histogram = h != nullptr,
                            .native = h != nullptr ? *h : NativeHistogram{},
                            .family = std::string(opts.metric_family_name),
                            .metadata = opts.metadata ? std::optional<Metadata>(*opts.metadata) : std::nullopt,
                            .exemplars = opts.exemplars.size(),
                            .target_error = target_ != nullptr ? target_->Status().last_error.Message() : "",
                            .ref = ref});
      return series.Hash();
    }
    Error Commit() override {
      b_.committed = true;
      Done();
      return {};
    }
    Error Rollback() override {
      b_.rolled_back = true;
      Done();
      return {};
    }

   private:
    void Done() {
      std::lock_guard lock(r_->mu_);
      r_->batches_.push_back(std::move(b_));
      b_ = {};
    }
    Recorder* r_;
    const Target* target_;
    Batch b_;
  };

  mutable std::mutex mu_;
  std::vector<Batch> batches_;
  size_t fail_at_ = 0;
  std::function<void()> on_refuse_;
};

}  // namespace quarnel::promengine::scrape::testing
