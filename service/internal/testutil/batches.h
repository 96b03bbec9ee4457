// Test-only definitions of the four batch types over the consumer tests'
// fake batch, for test binaries that do not link the data model. Include
// this before any header that needs the batch types complete.
#pragma once

#include "consumer/consumertest/fake_batch.h"

// Defines the class quarnel::NS::NAME and its BatchTraits specialisation. It opens the namespaces
// itself, so it must be expanded at global scope. The explicit constructor lets Make turn the
// FakeBatch it gets back into the named type, and the traits forward reference counting and
// ownership marks to that base. Sizes follow the item count: Make({1, 2, 3}) has ItemCount 3 and
// ProtoSize 30, and a batch from New has 0 for both.
#define QUARNEL_TEST_BATCH(NS, NAME)                                                          \
  namespace quarnel::NS {                                                                     \
  class NAME : public consumertest::FakeBatch {                                               \
   public:                                                                                    \
    explicit NAME(consumertest::FakeBatch b) : consumertest::FakeBatch(b) {}                  \
    static NAME Make(std::vector<int> items = {}) { return NAME(FakeBatch::Make(std::move(items))); } \
  };                                                                                          \
  }                                                                                           \
  template <>                                                                                 \
  struct quarnel::consumer::BatchTraits<quarnel::NS::NAME> {                                  \
    using B = quarnel::NS::NAME;                                                              \
    static B New() { return B::Make(); }                                                      \
    static void Ref(const B& b) { b.Ref(); }                                                  \
    static void Unref(const B& b) { b.Unref(); }                                              \
    static bool IsPipelineOwned(const B& b) { return b.IsPipelineOwned(); }                   \
    static void MarkPipelineOwned(B& b) { b.MarkPipelineOwned(); }                            \
    static int64_t ItemCount(const B& b) { return static_cast<int64_t>(b.Items().size()); }   \
    /* A stand-in encoded size: 10 bytes per item. */                                         \
    static int64_t ProtoSize(const B& b) { return 10 * static_cast<int64_t>(b.Items().size()); } \
  };

// The four expansions share one base but are distinct types with no implicit conversion between
// them, so overloads and templates can tell the signals apart. The macro is undefined afterwards
// to keep its name out of including files.
QUARNEL_TEST_BATCH(tlog, Logs)
QUARNEL_TEST_BATCH(tmetric, Metrics)
QUARNEL_TEST_BATCH(ttrace, Traces)
QUARNEL_TEST_BATCH(tprofile, Profiles)
#undef QUARNEL_TEST_BATCH

static_assert(quarnel::consumer::Batch<quarnel::tlog::Logs>);
