// A small batch type for tests of the consumer framework. It counts the
// batches made, copied and released, and enforces the read-only and
// reference rules of real batches (misuse on a change of a read-only batch
// and on a release of a released one).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "consumer/batch.h"
#include "internal/base/misuse.h"

namespace quarnel::consumertest {

struct FakeStats {
  int created = 0;
  int copies = 0;
  int released = 0;
};

class FakeBatch {
 public:
  static inline FakeStats stats;

  // A new batch with reference count 1.
  static FakeBatch Make(std::vector<int> items = {}) {
    ++stats.created;
    auto* s = new State;
    s->items = std::move(items);
    return FakeBatch(s);
  }

  void CopyTo(FakeBatch dst) const {
    if (dst.IsReadOnly()) Misuse("invalid access to shared data");
    dst.s_->items = s_->items;
    ++stats.copies;
  }
  bool IsReadOnly() const { return (s_->flags & kReadOnly) != 0; }
  void MarkReadOnly() { s_->flags |= kReadOnly; }
  bool IsPipelineOwned() const { return (s_->flags & kPipelineOwned) != 0; }
  void MarkPipelineOwned() { s_->flags |= kPipelineOwned; }

  void Append(int v) {
    if (IsReadOnly()) Misuse("invalid access to shared data");
    s_->items.push_back(v);
  }
  const std::vector<int>& Items() const { return s_->items; }
  int32_t Refs() const { return s_->refs.load(); }
  // Identity of the shared state: equal for views of the same batch.
  const void* Identity() const { return s_; }

  void Ref() const { s_->refs.fetch_add(1); }
  void Unref() const {
    int32_t before = s_->refs.fetch_sub(1);
    if (before <= 0) Misuse("Cannot unref freed data");
    if (before == 1) {
      ++stats.released;
      delete s_;
    }
  }

 private:
  static constexpr uint32_t kReadOnly = 1;
  static constexpr uint32_t kPipelineOwned = 2;
  struct State {
    std::atomic<int32_t> refs{1};
    uint32_t flags = 0;
    std::vector<int> items;
  };
  explicit FakeBatch(State* s) : s_(s) {}
  State* s_;
};

}  // namespace quarnel::consumertest

template <>
struct quarnel::consumer::BatchTraits<quarnel::consumertest::FakeBatch> {
  using B = quarnel::consumertest::FakeBatch;
  static B New() { return B::Make(); }
  static void Ref(const B& b) { b.Ref(); }
  static void Unref(const B& b) { b.Unref(); }
  static bool IsPipelineOwned(const B& b) { return b.IsPipelineOwned(); }
  static int64_t ItemCount(const B& b) { return static_cast<int64_t>(b.Items().size()); }
};

static_assert(quarnel::consumer::Batch<quarnel::consumertest::FakeBatch>);
