// The job's limits on native histograms, applied to each one before it is
// appended: a lowest bucket growth factor (native_histogram_min_bucket_factor)
// caps the schema, and a bucket limit (native_histogram_bucket_limit) lowers
// the resolution one schema at a time until the histogram fits.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/promengine/textparse/parser.h"

namespace quarnel::promengine::scrape {

// The highest schema whose bucket growth factor (2^(2^-schema)) is at least
// `factor`: 8 for a factor of 1 or less (no cap), -4 at most for large ones.
int32_t MaxSchemaForFactor(double factor);

// Merges the buckets of h into those of the lower `schema` (at most h's):
// bucket i of schema s lies in bucket ((i - 1) >> (s - schema)) + 1. Counts,
// sum and the zero bucket are unchanged.
void ReduceResolution(textparse::NativeHistogram& h, int32_t schema);

// Caps h's schema at max_schema, then, while h has more than bucket_limit
// buckets (0: no limit), lowers it by one; fails with "histogram bucket
// limit exceeded" when even schema -4 has too many.
Error LimitHistogram(textparse::NativeHistogram& h, uint64_t bucket_limit, int32_t max_schema);

}  // namespace quarnel::promengine::scrape
