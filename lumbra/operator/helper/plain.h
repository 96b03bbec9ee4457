// Plain batches: records that differ only in their body and in a few integer
// attributes (the tokens of one read of a file), handed to an output that
// writes them straight into a logs batch instead of building an entry per
// record. An input uses this only where the entries would carry nothing
// more (no configured attributes or resource) and where its one output
// takes plain batches; the output answers false when it cannot hand the
// batch on as it would hand on the entries, and the input then writes the
// entries.
//
//   helper::PlainBatch b{.bodies = tokens, .observed = now, .attributes = &file_attrs};
//   auto handed = plain->WritePlain(ctx, b);
//   if (!handed) (void)WriteBatch(ctx, MakeEntries(tokens));
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "lumbra/entry/value.h"

namespace quarnel::helper {

// What converting the entries of the bodies gives: one record per non-empty
// body, in order, observed at `observed`, with the shared attributes (in
// their order) followed by one integer attribute per column. A column's key
// is none of the shared attributes' keys, and its values run beside the
// bodies (values[i] is for bodies[i]).
struct PlainBatch {
  struct Column {
    std::string_view key;
    std::span<const int64_t> values;
  };

  std::span<const std::string_view> bodies;
  bool bytes_body = false;  // byte-string bodies; texts otherwise
  entry::TimePoint observed{};
  const entry::Map* attributes = nullptr;  // none: no shared attributes
  std::span<const Column> columns{};

  // The number of records: the non-empty bodies.
  size_t Records() const {
    size_t n = 0;
    for (std::string_view b : bodies) n += b.empty() ? 0 : 1;
    return n;
  }
};

// Answers as a ConsumerFunc (emitter.h) does.
using PlainConsumerFunc = std::function<Error(const Context&, const PlainBatch&)>;

// An output that can take plain batches.
class PlainBatchOutput {
 public:
  virtual ~PlainBatchOutput() = default;
  // Hands the batch on and answers as ProcessBatch would (the error of
  // records the pipeline did not take, or none), or answers nothing without
  // doing anything.
  virtual std::optional<Error> WritePlain(const Context& ctx, const PlainBatch& batch) = 0;
};

}  // namespace quarnel::helper
