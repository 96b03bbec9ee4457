// One page through a parser: the first byte picks the limits, the rest is
// the page, placed in a buffer of exactly its size so that any read past
// its end is caught. Checks what the parsers promise on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "internal/promengine/textparse/parser.h"

namespace quarnel::promengine::textparse {
namespace {

// Reads each byte through a volatile, so the compiler can't drop the reads; a view that reaches
// past the page or into freed memory then shows up under a memory checker.
inline void Touch(std::string_view s) {
  volatile unsigned char sink = 0;
  for (char c : s) sink = sink ^ static_cast<unsigned char>(c);
  (void)sink;
}

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// The span lengths of one side must add up to its bucket count: spans of length 2 and 3 need
// exactly 5 buckets. Span offsets are not looked at.
inline void CheckSide(const std::vector<BucketSpan>& spans, size_t buckets) {
  uint64_t covered = 0;
  for (const BucketSpan& s : spans) covered += s.length;
  Check(covered == buckets);
}

inline int Drain(Format format, const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Limits limits;
  // A limit left at 0 is off. Byte 0x61 has bit 0 set and 3 in its top three bits, so the sample
  // limit is 4; bits 2 and 3 give a label limit of 1 to 4 in the same way.
  if (data[0] & 1) limits.sample_limit = 1 + (data[0] >> 5);
  if (data[0] & 2) limits.label_limit = 1 + ((data[0] >> 2) & 3);
  if (data[0] & 16) limits.label_value_length_limit = 4;
  size_t n = size - 1;
  std::unique_ptr<char[]> page(new char[n == 0 ? 1 : n]);
  std::memcpy(page.get(), data + 1, n);
  auto p = NewParser(format, std::string_view(page.get(), n), limits);
  size_t samples = 0;
  for (;;) {
    Entry e = p->Next();
    if (e == Entry::Eof) break;
    if (e == Entry::Invalid) {
      Check(!p->Error().message.empty());
      // An error is final: asking again must give Invalid, not resume further down the page.
      Check(p->Next() == Entry::Invalid);
      break;
    }
    if (e == Entry::Series || e == Entry::Histogram) {
      ++samples;
      Touch(p->MetricName());
      Check(!p->MetricName().empty());
      // The metric name counts as one label, so a limit of 1 admits only series with no other
      // labels.
      Check(limits.label_limit == 0 || p->Labels().size() + 1 <= limits.label_limit);
      for (const Label& l : p->Labels()) {
        Touch(l.name);
        Touch(l.value);
        Check(limits.label_value_length_limit == 0 || l.value.size() <= limits.label_value_length_limit);
      }
      for (const Exemplar& ex : p->Exemplars()) {
        for (const Label& l : ex.labels) {
          Touch(l.name);
          Touch(l.value);
        }
      }
      (void)p->CreatedTimestamp();
      if (e == Entry::Histogram) {
        const NativeHistogram& h = p->Histogram();
        // Float histograms keep absolute counts and integer ones keep deltas, so float_counts
        // decides which array the spans describe.
        CheckSide(h.positive_spans, h.float_counts ? h.positive_counts.size() : h.positive_deltas.size());
        CheckSide(h.negative_spans, h.float_counts ? h.negative_counts.size() : h.negative_deltas.size());
      }
    } else {
      Touch(p->FamilyName());
      Touch(p->Text());
    }
  }
  // Reached after Eof and after Invalid, so the parser's own count must also hold for a page that
  // broke off midway.
  Check(samples == p->Samples());
  Check(limits.sample_limit == 0 || samples <= limits.sample_limit);
  return 0;
}

}  // namespace
}  // namespace quarnel::promengine::textparse
