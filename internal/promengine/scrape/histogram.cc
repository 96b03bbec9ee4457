/*
 * Lowers the resolution of native histograms by merging neighbouring buckets. LimitHistogram first
 * caps the schema, usually at a value from MaxSchemaForFactor, then steps down until the bucket
 * limit is met. Each step goes through ReduceResolution, which rebuilds the positive and negative
 * sides separately, in place. Integer histograms store deltas, so they are turned into absolute
 * counts for the merge and back afterwards.
 */
#include "internal/promengine/scrape/histogram.h"

#include <cmath>
#include <vector>

namespace quarnel::promengine::scrape {
namespace {

constexpr int32_t kMinSchema = -4;
constexpr int32_t kMaxSchema = 8;

// One side of a histogram at a lower schema. Counts are absolute here (the
// caller turns integer deltas into counts and back).
template <typename C>
void ReduceSide(std::vector<textparse::BucketSpan>& spans, std::vector<C>& counts, int32_t shift) {
  // Indices rise along the spans, so the merged ones never fall back and one pass is enough: a
  // bucket joins the last one, extends the last span, or opens a new span after a gap.
  std::vector<textparse::BucketSpan> out_spans;
  std::vector<C> out_counts;
  int64_t index = 0;  // the bucket index at the original schema
  int64_t last = 0;   // the last index at the new schema
  size_t k = 0;
  for (const textparse::BucketSpan& span : spans) {
    index += span.offset;
    for (uint32_t j = 0; j < span.length; ++j, ++index, ++k) {
      // The shift rounds towards minus infinity, which indices of 0 and below rely on. With shift
      // 1, buckets -1 and 0 both go to 0, 1 and 2 to 1, and 3 to 2.
      const int64_t target = ((index - 1) >> shift) + 1;
      if (!out_counts.empty() && target == last) {
        out_counts.back() += counts[k];
        continue;
      }
      if (!out_counts.empty() && target == last + 1) {
        ++out_spans.back().length;
      } else {
        // The first offset is the bucket index itself, later ones the number of buckets skipped:
        // index 5 after 2 gives 2.
        const int64_t offset = out_counts.empty() ? target : target - last - 1;
        out_spans.push_back({static_cast<int32_t>(offset), 1});
      }
      out_counts.push_back(counts[k]);
      last = target;
    }
  }
  spans = std::move(out_spans);
  counts = std::move(out_counts);
}

// Deltas 1, 1, 1, 1 stand for counts 1, 2, 3, 4. If the first two merge, the counts are 3, 3, 4
// and the deltas 3, 0, 1.
void ReduceDeltas(std::vector<textparse::BucketSpan>& spans, std::vector<int64_t>& deltas, int32_t shift) {
  int64_t running = 0;
  for (int64_t& d : deltas) {
    running += d;
    d = running;
  }
  ReduceSide(spans, deltas, shift);
  int64_t previous = 0;
  for (int64_t& c : deltas) {
    const int64_t count = c;
    c -= previous;
    previous = count;
  }
}

uint64_t Buckets(const textparse::NativeHistogram& h) {
  return h.float_counts ? h.positive_counts.size() + h.negative_counts.size()
                        : h.positive_deltas.size() + h.negative_deltas.size();
}

}  // namespace

int32_t MaxSchemaForFactor(double factor) {
  // Written as a negation so that NaN ends here too.
  if (!(factor > 1)) return kMaxSchema;
  // For 1.1, log2 is 0.1375 and its negated log2 2.86, so schema 2, which grows by 1.19 a bucket;
  // schema 3 would grow by 1.09, too little.
  const double floor = std::floor(-std::log2(std::log2(factor)));
  // The range is checked before the cast, since an infinite factor gives minus infinity here.
  if (floor >= kMaxSchema) return kMaxSchema;
  if (floor <= kMinSchema) return kMinSchema;
  return static_cast<int32_t>(floor);
}

void ReduceResolution(textparse::NativeHistogram& h, int32_t schema) {
  if (schema >= h.schema) return;
  const int32_t shift = h.schema - schema;
  if (h.float_counts) {
    ReduceSide(h.positive_spans, h.positive_counts, shift);
    ReduceSide(h.negative_spans, h.negative_counts, shift);
  } else {
    ReduceDeltas(h.positive_spans, h.positive_deltas, shift);
    ReduceDeltas(h.negative_spans, h.negative_deltas, shift);
  }
  h.schema = schema;
}

Error LimitHistogram(textparse::NativeHistogram& h, uint64_t bucket_limit, int32_t max_schema) {
  if (h.schema > max_schema) ReduceResolution(h, max_schema);
  if (bucket_limit == 0) return {};
  while (Buckets(h) > bucket_limit) {
    // On failure h stays at the lowered resolution.
    if (h.schema <= kMinSchema) return Error::New("histogram bucket limit exceeded");
    ReduceResolution(h, h.schema - 1);
  }
  return {};
}

}  // namespace quarnel::promengine::scrape
