// The protobuf parser against libprotobuf: pages encoded by libprotobuf from
// metrics.proto are expanded here from libprotobuf's own reading of them
// and must give the same entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>

#include "internal/base/testing/tempdir.h"
#include "internal/promengine/textparse/negotiate.h"
#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/testing/delimited.h"
#include "internal/promengine/textparse/testing/dump.h"
#include "internal/promengine/textparse/testing/oracle.h"
#include "io/prometheus/client/metrics.pb.h"

namespace quarnel::promengine::textparse {
namespace {

namespace pb = io::prometheus::client;
using testing::Delimited;
using testing::Escape;
using testing::Num;

// libprotobuf's reading of a delimited page.
std::vector<pb::MetricFamily> ReadDelimited(const std::string& page) {
  // A page is a run of messages with a varint length in front of each. The loop ends when no
  // further length can be read, so an empty page gives an empty vector. A message that fails to
  // parse fails the test through EXPECT_TRUE but does not stop the loop.
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::ArrayInputStream in(page.data(), static_cast<int>(page.size()));
  google::protobuf::io::CodedInputStream c(&in);
  uint32_t n;
  while (c.ReadVarint32(&n)) {
    // The limit makes MergeFromCodedStream stop at the end of this message. Without it the call
    // would read on into the length and bytes of the next family. PopLimit then restores the outer
    // limit, so that the next length can be read.
    auto limit = c.PushLimit(static_cast<int>(n));
    pb::MetricFamily f;
    EXPECT_TRUE(f.MergeFromCodedStream(&c));
    c.PopLimit(limit);
    out.push_back(std::move(f));
  }
  return out;
}

// Bounds written by the parser are compared as numbers.
std::string Canonical(Format format, std::string_view page, const Limits& limits = {}) {
  // Series entries are written out here and the other entries by DumpEntry. The result must match
  // the text from Expected byte for byte, so a change of layout here needs the same change there.
  auto p = NewParser(format, page, limits);
  std::string out;
  for (;;) {
    Entry e = p->Next();
    if (e == Entry::Series) {
      // The labels are copied because the values of the bound labels are replaced below, and the
      // parser's own list must stay as it is.
      std::vector<Label> labels(p->Labels().begin(), p->Labels().end());
      std::vector<std::string> keep;
      // The reserve is needed for correctness: l.value refers to the string just added to keep,
      // and growing the vector would move the strings and leave earlier labels pointing at old
      // storage.
      keep.reserve(labels.size());
      for (Label& l : labels) {
        if (l.name == "le" || l.name == "quantile") {
          // Reading the bound with strtod and writing it with Num removes differences of spelling:
          // 0.5 and 5e-1 come out the same, and "+Inf" becomes the infinity that Expected writes
          // from HUGE_VAL. The std::string copy supplies the terminating NUL that strtod needs.
          keep.push_back(Num(std::strtod(std::string(l.value).c_str(), nullptr)));
          l.value = keep.back();
        }
      }
      std::string line = "S " + std::string(p->MetricName()) + testing::LabelText(labels) + " " + Num(p->Value());
      if (auto ts = p->Timestamp()) line += " @" + std::to_string(*ts);
      if (auto ct = p->CreatedTimestamp()) line += " ct=" + std::to_string(*ct);
      for (const Exemplar& ex : p->Exemplars()) {
        line += " # " + testing::LabelText(ex.labels) + " " + Num(ex.value);
        if (ex.has_timestamp) line += " @" + std::to_string(ex.timestamp_ms);
      }
      out += line + "\n";
    } else {
      out += testing::DumpEntry(*p, e) + "\n";
    }
    // The last entry has been added to the text before this returns, so a page that is refused
    // shows its error in the failed comparison instead of just ending early.
    if (e == Entry::Eof || e == Entry::Invalid) return out;
  }
}

// Writes the pairs in page order, without sorting, and then the bound label if extra is given.
// Text longer than the opening brace means that a label has already been written and a comma is
// due. With no pairs and no extra the result is "{}".
std::string Labels(const google::protobuf::RepeatedPtrField<pb::LabelPair>& pairs, const char* extra = nullptr,
                   double bound = 0) {
  std::string out = "{";
  for (const auto& l : pairs) {
    if (out.size() > 1) out += ",";
    out += l.name() + "=\"" + Escape(l.value()) + "\"";
  }
  if (extra != nullptr) {
    if (out.size() > 1) out += ",";
    out += std::string(extra) + "=\"" + Num(bound) + "\"";
  }
  return out + "}";
}

// Gives the same text that Canonical writes for an exemplar. The timestamp is in milliseconds, and
// the integer division drops the rest: 5 s and 1,999,999 ns give 5001.
std::string ExemplarText(const pb::Exemplar& ex) {
  std::string s = " # " + Labels(ex.label()) + " " + Num(ex.value());
  if (ex.has_timestamp())
    s += " @" + std::to_string(ex.timestamp().seconds() * 1000 + ex.timestamp().nanos() / 1000000);
  return s;
}

// Decides whether Expected writes one H entry or the classic series. The presence of a span is
// enough, even one of length 0. With no spans, no zero count, no zero threshold and schema 0, a
// histogram counts as classic.
bool IsNative(const pb::Histogram& h) {
  return h.positive_span_size() > 0 || h.negative_span_size() > 0 || h.zero_count() > 0 || h.zero_count_float() > 0 ||
         h.zero_threshold() > 0 || h.schema() != 0;
}

// The entries a page of these families must give, from libprotobuf's fields.
std::string Expected(const std::vector<pb::MetricFamily>& families) {
  // Indexed by the numeric value of the MetricType enum, so the order must follow the enum and not
  // the alphabet. UNTYPED has the value 3 and is written as "unknown".
  static const char* kTypes[] = {"counter", "gauge", "summary", "unknown", "histogram", "gaugehistogram"};
  std::string out;
  for (const auto& f : families) {
    // The test is for presence, not for content: a help text that is set but empty still gives a
    // HELP entry, and only an absent one gives none.
    if (f.has_help()) out += "HELP " + f.name() + " " + Escape(f.help()) + "\n";
    out += "TYPE " + f.name() + " " + kTypes[f.type()] + "\n";
    for (const auto& m : f.metric()) {
      // Built once per metric because the series a metric expands into all carry the metric's
      // timestamp. It is empty when the field is absent, whereas a timestamp of 0 that is set
      // gives " @0".
      std::string ts = m.has_timestamp_ms() ? " @" + std::to_string(m.timestamp_ms()) : "";
      // Writes one series in Canonical's order: name, labels, value, timestamp, and then the
      // exemplar passed as tail.
      auto line = [&](const std::string& suffix, const std::string& labels, double v, const std::string& tail = "") {
        out += "S " + f.name() + suffix + labels + " " + Num(v) + ts + tail + "\n";
      };
      switch (f.type()) {
        case pb::COUNTER:
          line("", Labels(m.label()), m.counter().value(),
               m.counter().has_exemplar() ? ExemplarText(m.counter().exemplar()) : "");
          break;
        case pb::GAUGE: line("", Labels(m.label()), m.gauge().value()); break;
        case pb::UNTYPED: line("", Labels(m.label()), m.untyped().value()); break;
        case pb::SUMMARY:
          // The order matters because whole pages are compared as one string: count, then sum,
          // then the quantiles as they stand in the message.
          line("_count", Labels(m.label()), static_cast<double>(m.summary().sample_count()));
          line("_sum", Labels(m.label()), m.summary().sample_sum());
          for (const auto& q : m.summary().quantile()) line("", Labels(m.label(), "quantile", q.quantile()), q.value());
          break;
        case pb::HISTOGRAM:
        case pb::GAUGE_HISTOGRAM: {
          const pb::Histogram& h = m.histogram();
          bool gauge = f.type() == pb::GAUGE_HISTOGRAM;
          if (IsNative(h)) {
            // A positive float count, a positive float zero count or a float bucket makes the
            // whole histogram a float one. The count, the zero count and the buckets of both sides
            // are then taken from the float fields together, never from a mix.
            bool fl = h.sample_count_float() > 0 || h.zero_count_float() > 0 || h.positive_count_size() > 0 ||
                      h.negative_count_size() > 0;
            // Writes one side as its spans, a colon and its bucket values. A span with offset 0
            // and length 1 holding the delta 1 gives "0+1,:1,", and a side with nothing in it
            // gives ":". Integer buckets stay as the deltas on the page and are not summed into
            // absolute counts.
            auto side = [&](const auto& spans, const auto& deltas, const auto& counts) {
              std::string s;
              for (const auto& sp : spans) s += std::to_string(sp.offset()) + "+" + std::to_string(sp.length()) + ",";
              s += ":";
              if (fl) {
                for (double c : counts) s += Num(c) + ",";
              } else {
                for (int64_t d : deltas) s += std::to_string(d) + ",";
              }
              return s;
            };
            out += "H " + f.name() + Labels(m.label()) + " schema=" + std::to_string(h.schema()) +
                   " count=" + (fl ? Num(h.sample_count_float()) : std::to_string(h.sample_count())) +
                   " sum=" + Num(h.sample_sum()) + " zero=" + Num(h.zero_threshold()) + "/" +
                   (fl ? Num(h.zero_count_float()) : std::to_string(h.zero_count())) +
                   " pos=" + side(h.positive_span(), h.positive_delta(), h.positive_count()) +
                   " neg=" + side(h.negative_span(), h.negative_delta(), h.negative_count()) + ts + "\n";
            // Leaving the switch here means that a native histogram gives its H entry alone.
            // Classic buckets in the same message add no series.
            break;
          }
          // A positive float count takes precedence over the integer one: with sample_count 10 and
          // sample_count_float 0.5 the series has the value 0.5. The buckets below follow the same
          // rule one by one.
          double count = h.sample_count_float() > 0 ? h.sample_count_float() : static_cast<double>(h.sample_count());
          line(gauge ? "_gcount" : "_count", Labels(m.label()), count);
          line(gauge ? "_gsum" : "_sum", Labels(m.label()), h.sample_sum());
          for (const auto& b : h.bucket()) {
            double c = b.cumulative_count_float() > 0 ? b.cumulative_count_float()
                                                      : static_cast<double>(b.cumulative_count());
            line("_bucket", Labels(m.label(), "le", b.upper_bound()), c,
                 b.has_exemplar() ? ExemplarText(b.exemplar()) : "");
          }
          // A classic histogram must end with an infinite bucket. If the last bucket on the page
          // is finite, or there is none, one is added with the total count as its value. A page
          // with the single bound 0.5 therefore gives two _bucket series.
          if (h.bucket_size() == 0 || !std::isinf(h.bucket(h.bucket_size() - 1).upper_bound())) {
            line("_bucket", Labels(m.label(), "le", HUGE_VAL), count);
          }
          break;
        }
      }
    }
  }
  // The text ends with EOF unconditionally, so a page that the parser refuses cannot compare
  // equal.
  return out + "EOF\n";
}

void AddLabel(pb::Metric* m, const std::string& name, const std::string& value) {
  auto* l = m->add_label();
  l->set_name(name);
  l->set_value(value);
}

// Builds the families of one page from a seed. The draws share one generator, so adding or
// removing one shifts the values after it and changes the pages of existing seeds, including seeds
// 7 and 11 that the truncation test uses.
std::vector<pb::MetricFamily> RandomFamilies(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  auto real = [&]() {
    static const double kSpecial[] = {0, -0.0, 1, 0.1, 1e-300, 1e300, HUGE_VAL, -HUGE_VAL};
    // About one value in three comes from the special list, which has both zeros and both
    // infinities. The others are 32-bit integers scaled by a power of two from -20 to 19.
    return pick(3) == 0 ? kSpecial[pick(8)] : std::ldexp(static_cast<double>(rng()), pick(40) - 20);
  };
  std::vector<pb::MetricFamily> out;
  int families = 1 + pick(4);
  for (int fi = 0; fi < families; ++fi) {
    pb::MetricFamily f;
    // The seed and the index keep names distinct within a page and also between pages of different
    // seeds that are joined together.
    f.set_name("family_" + std::to_string(seed) + "_" + std::to_string(fi));
    // Covers three cases: no help, help that is set but empty, and help with quotes and a newline
    // that has to be escaped.
    if (pick(2) != 0) f.set_help(pick(2) != 0 ? "help \"text\"\nline" : "");
    f.set_type(static_cast<pb::MetricType>(pick(6)));
    // Zero is possible, and such a family gives its TYPE entry, and HELP if set, but no samples.
    int metrics = pick(4);
    for (int mi = 0; mi < metrics; ++mi) {
      pb::Metric* m = f.add_metric();
      // The names count down, as in l3, l2, l1, so the labels are not in sorted order and a parser
      // that sorted them would fail the comparison. The values are either empty or contain a
      // two-byte UTF-8 character.
      for (int li = pick(4); li > 0; --li) AddLabel(m, "l" + std::to_string(li), pick(2) ? "v\xc3\xa9" : "");
      if (pick(2) != 0) m->set_timestamp_ms(static_cast<int64_t>(rng()) * (pick(2) ? 1 : -1000));
      auto exemplar = [&](pb::Exemplar* ex) {
        ex->set_value(real());
        auto* l = ex->add_label();
        l->set_name("trace_id");
        l->set_value(std::to_string(rng()));
        if (pick(2) != 0) {
          ex->mutable_timestamp()->set_seconds(static_cast<int64_t>(rng()));
          // Stays below one second, as a Timestamp requires. Most draws are not whole
          // milliseconds, which exercises the rounding down in ExemplarText.
          ex->mutable_timestamp()->set_nanos(static_cast<int32_t>(rng() % 1000000000));
        }
      };
      switch (f.type()) {
        case pb::COUNTER:
          m->mutable_counter()->set_value(real());
          if (pick(2) != 0) exemplar(m->mutable_counter()->mutable_exemplar());
          break;
        case pb::GAUGE: m->mutable_gauge()->set_value(real()); break;
        case pb::UNTYPED: m->mutable_untyped()->set_value(real()); break;
        case pb::SUMMARY: {
          auto* s = m->mutable_summary();
          s->set_sample_count(rng());
          s->set_sample_sum(real());
          for (int q = pick(4); q > 0; --q) {
            auto* qq = s->add_quantile();
            qq->set_quantile(q * 0.25);
            qq->set_value(real());
          }
          break;
        }
        // Takes both histogram types, which share the same message.
        default: {
          auto* h = m->mutable_histogram();
          h->set_sample_sum(real());
          if (pick(2) != 0) {
            // Native: spans that cover the buckets given.
            h->set_schema(pick(13) - 4);
            h->set_zero_threshold(pick(2) ? 1e-128 : 0);
            bool fl = pick(2) != 0;
            if (fl) {
              // At least 1, so that Expected sees a float histogram even when the zero count is 0
              // and there are no buckets.
              h->set_sample_count_float(1 + pick(100));
              h->set_zero_count_float(pick(5));
            } else {
              h->set_sample_count(1 + pick(100));
              h->set_zero_count(pick(5));
            }
            for (int side = 0; side < 2; ++side) {
              for (int sp = pick(3), first = 1; sp > 0; --sp, first = 0) {
                auto* span = side == 0 ? h->add_positive_span() : h->add_negative_span();
                // The first span may start at -2 to 2 and later ones have offsets of 0 to 4,
                // because a negative offset is accepted only on the first span.
                span->set_offset(pick(5) - 2 * first);
                span->set_length(pick(4));
                // Adds exactly one value for each bucket the span covers. The parser refuses a
                // side whose span lengths do not add up to the number of its values. A length of 0
                // adds none.
                for (uint32_t b = 0; b < span->length(); ++b) {
                  if (fl) {
                    side == 0 ? h->add_positive_count(pick(10)) : h->add_negative_count(pick(10));
                  } else {
                    side == 0 ? h->add_positive_delta(pick(10) - 5) : h->add_negative_delta(pick(10) - 5);
                  }
                }
              }
            }
            // An empty span marks the histogram as native. Without it, a draw of schema 0 with no
            // zero threshold and no zero count would be read as a classic histogram without
            // buckets.
            if (h->positive_span_size() == 0 && h->negative_span_size() == 0) h->add_positive_span();
          } else {
            h->set_sample_count(rng());
            // Sometimes sets the float count beside the integer one, to check that the float one
            // wins.
            if (pick(3) == 0) h->set_sample_count_float(0.5 + pick(9));
            double ub = -1;
            for (int b = pick(4); b > 0; --b) {
              auto* bk = h->add_bucket();
              // The step is at least 0.25, so the bounds strictly increase from their start at -1.
              ub += 0.25 + pick(4);
              // Only the last bucket, where b is 1, may be infinite. This gives pages that carry
              // their own infinite bucket as well as pages where the parser has to add it.
              bk->set_upper_bound(b == 1 && pick(2) ? HUGE_VAL : ub);
              bk->set_cumulative_count(rng() % 1000);
              if (pick(4) == 0) bk->set_cumulative_count_float(0.5 + pick(5));
              if (pick(3) == 0) exemplar(bk->mutable_exemplar());
            }
          }
        }
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

TEST(ProtoParser, MatchesLibprotobufOnRandomPages) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    // Both sides read the same bytes. Expected works from the page as libprotobuf reads it back,
    // not from the generated objects, and the seed in the message is enough to build a failing
    // page again.
    std::string page = Delimited(RandomFamilies(seed));
    ASSERT_EQ(Canonical(Format::PrometheusProto, page), Expected(ReadDelimited(page))) << "seed " << seed;
  }
}

// Fields newer than the metrics.proto of the oracle: the family's unit, the
// created timestamps of counters, summaries and histograms, and the
// exemplars of native histograms. libprotobuf writes them as unknown fields.
TEST(ProtoParser, ReadsNewerFields) {
  google::protobuf::Timestamp created;
  created.set_seconds(1700000000);
  // 250,000,000 ns are 250 ms, so the created timestamp is expected as 1700000000250.
  created.set_nanos(250000000);
  std::string created_bytes = created.SerializeAsString();
  pb::Exemplar ex;
  ex.set_value(3);
  ex.add_label();
  ex.mutable_label(0)->set_name("trace_id");
  ex.mutable_label(0)->set_value("abc");
  ex.mutable_timestamp()->set_seconds(5);

  std::vector<pb::MetricFamily> fams(3);
  fams[0].set_name("requests_total");
  fams[0].set_type(pb::COUNTER);
  // The first argument is the field number on the wire, and it differs by message: the created
  // timestamp is field 3 in a counter, 4 in a summary and 15 in a histogram.
  fams[0].mutable_unknown_fields()->AddLengthDelimited(5, "requests");
  auto* c = fams[0].add_metric();
  c->mutable_counter()->set_value(7);
  c->mutable_counter()->mutable_unknown_fields()->AddLengthDelimited(3, created_bytes);
  fams[1].set_name("rpc_seconds");
  fams[1].set_type(pb::SUMMARY);
  auto* s = fams[1].add_metric();
  s->mutable_summary()->set_sample_count(2);
  s->mutable_summary()->mutable_unknown_fields()->AddLengthDelimited(4, created_bytes);
  fams[2].set_name("lat");
  fams[2].set_type(pb::HISTOGRAM);
  auto* h = fams[2].add_metric()->mutable_histogram();
  h->set_schema(3);
  h->set_sample_count(1);
  h->add_positive_span()->set_length(1);
  h->add_positive_delta(1);
  h->mutable_unknown_fields()->AddLengthDelimited(15, created_bytes);
  h->mutable_unknown_fields()->AddLengthDelimited(16, ex.SerializeAsString());

  // The dump fixes the order as well as the content: UNIT follows TYPE, the created timestamp is
  // repeated on both the _count and the _sum series, and the native histogram's exemplar comes
  // after it. Sums that were never set read as 0.
  EXPECT_EQ(testing::Dump(Format::PrometheusProto, Delimited(fams)),
            "TYPE requests_total counter\n"
            "UNIT requests_total requests\n"
            "S requests_total{} 7 ct=1700000000250\n"
            "TYPE rpc_seconds summary\n"
            "S rpc_seconds_count{} 2 ct=1700000000250\n"
            "S rpc_seconds_sum{} 0 ct=1700000000250\n"
            "TYPE lat histogram\n"
            "H lat{} schema=3 count=1 sum=0 zero=0/0 pos=0+1,:1, neg=: ct=1700000000250 # {trace_id=\"abc\"} 3 @5000\n"
            "EOF\n");
}

// One refused histogram. The name becomes part of the test's name, so it must be unique and use
// only letters, digits and underscores. The build member is a plain function pointer, which means
// its lambdas cannot capture. The message need only be a part of the error text.
struct BadHistogramCase {
  const char* name;
  void (*build)(pb::Histogram*);
  std::string message;
};

class ProtoBadHistogramTest : public ::testing::TestWithParam<BadHistogramCase> {};

// Native histograms whose spans claim more (or fewer) buckets than they
// carry are refused instead of being handed on for a reader to walk past
// the bucket values.
TEST_P(ProtoBadHistogramTest, Refused) {
  const BadHistogramCase& c = GetParam();
  pb::MetricFamily f;
  f.set_name("h");
  f.set_type(pb::HISTOGRAM);
  pb::Histogram* h = f.add_metric()->mutable_histogram();
  // A schema other than 0 makes the histogram native whatever build adds, so the native checks are
  // reached. It is set before build runs, which lets a case replace it.
  h->set_schema(1);
  c.build(h);
  std::string dump = testing::Dump(Format::PrometheusProto, Delimited({f}));
  EXPECT_NE(dump.find("ERR 0:"), std::string::npos) << dump;
  EXPECT_NE(dump.find(c.message), std::string::npos) << dump;
  // The error alone is not enough: no H entry may have been handed out before it.
  EXPECT_EQ(dump.find("H h"), std::string::npos) << dump;
}

INSTANTIATE_TEST_SUITE_P(
    All, ProtoBadHistogramTest,
    ::testing::Values(BadHistogramCase{"span_longer_than_deltas",
                                       [](pb::Histogram* h) {
                                         h->add_positive_span()->set_length(3);
                                         h->add_positive_delta(1);
                                       },
                                       "native histogram positive spans cover more buckets than the 1 it carries"},
                      BadHistogramCase{"huge_span",
                                       [](pb::Histogram* h) {
                                         // The largest 32-bit length, for a check that must not
                                         // overflow when it adds lengths. It also covers the
                                         // negative side.
                                         h->add_negative_span()->set_length(0xFFFFFFFFu);
                                         h->add_negative_delta(1);
                                       },
                                       "native histogram negative spans cover more buckets than the 1 it carries"},
                      BadHistogramCase{"spans_summing_past_the_counts",
                                       [](pb::Histogram* h) {
                                         // The lengths add up to 6,442,450,944. In 32 bits the
                                         // first two alone would wrap round to 0, so the sum needs
                                         // a wider type or a check after each span.
                                         for (int i = 0; i < 3; ++i) h->add_positive_span()->set_length(0x80000000u);
                                         h->add_positive_count(1);
                                       },
                                       "native histogram positive spans cover more buckets than the 1 it carries"},
                      BadHistogramCase{"span_shorter_than_counts",
                                       [](pb::Histogram* h) {
                                         // The opposite mismatch: the spans cover one bucket and a
                                         // second value is left over.
                                         h->add_positive_span()->set_length(1);
                                         h->add_positive_count(1);
                                         h->add_positive_count(2);
                                       },
                                       "native histogram positive spans cover 1 buckets, it carries 2"},
                      BadHistogramCase{"offsets_past_the_index_range",
                                       [](pb::Histogram* h) {
                                         // The lengths match the two deltas, so only the offsets
                                         // are at fault. The first bucket has index 2,147,483,647,
                                         // the largest 32-bit signed value, and the second span
                                         // would start far beyond it.
                                         for (int i = 0; i < 2; ++i) {
                                           auto* s = h->add_positive_span();
                                           s->set_offset(0x7FFFFFFF);
                                           s->set_length(1);
                                           h->add_positive_delta(1);
                                         }
                                       },
                                       "native histogram positive spans cover more buckets"},
                      BadHistogramCase{"negative_later_offset",
                                       [](pb::Histogram* h) {
                                         // The first span covers index 0. An offset of -2 from the
                                         // next index, 1, would put the second span at -1, before
                                         // the first one. The message numbers spans from 0, so
                                         // this is span 1.
                                         h->add_positive_span()->set_length(1);
                                         auto* s = h->add_positive_span();
                                         s->set_offset(-2);
                                         s->set_length(1);
                                         h->add_positive_delta(1);
                                         h->add_positive_delta(1);
                                       },
                                       "native histogram positive span 1 has a negative offset"},
                      BadHistogramCase{"mixed_counts",
                                       [](pb::Histogram* h) {
                                         h->add_positive_span()->set_length(2);
                                         h->add_positive_delta(1);
                                         h->add_positive_count(1);
                                       },
                                       "native histogram has both integer and float bucket counts"},
                      BadHistogramCase{"schema_out_of_range", [](pb::Histogram* h) { h->set_schema(9); },
                                       "native histogram schema 9 is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a page is read without touching a byte past its end (each
// prefix sits in a buffer of exactly its size, for AddressSanitizer), and
// ends in Invalid unless it ends at a message boundary.
TEST(ProtoParser, TruncatedPagesAreRefusedWithoutReadingPastTheEnd) {
  // Two delimited pages joined together are again a valid page, as there is no header or trailer.
  std::string page = Delimited(RandomFamilies(7)) + Delimited(RandomFamilies(11));
  // Offset 0 is a boundary because an empty page is valid and ends in Eof.
  std::vector<size_t> boundaries{0};
  for (const auto& f : ReadDelimited(page)) {
    size_t n = f.ByteSizeLong();
    // Works out how many bytes the varint length takes, at 7 bits a byte. For n = 300, 300 >> 7 is
    // 2 and 300 >> 14 is 0, so it takes 2 bytes. A length of 0 still takes 1.
    size_t prefix = 1;
    while (n >> (7 * prefix)) ++prefix;
    boundaries.push_back(boundaries.back() + prefix + n);
  }
  // Checks the boundaries themselves before they are used: they must add up to the whole page.
  ASSERT_EQ(boundaries.back(), page.size());
  for (size_t len = 0; len <= page.size(); ++len) {
    std::unique_ptr<char[]> buf(new char[len + 1]);
    std::memcpy(buf.get(), page.data(), len);
    auto p = NewParser(Format::PrometheusProto, std::string_view(buf.get(), len));
    Entry e;
    do e = p->Next();
    while (e != Entry::Eof && e != Entry::Invalid);
    bool boundary = std::find(boundaries.begin(), boundaries.end(), len) != boundaries.end();
    // A prefix that stops between two families is just a shorter page and must end in Eof. A cut
    // anywhere else must give Invalid.
    EXPECT_EQ(e == Entry::Eof, boundary) << "prefix " << len << ": " << p->Error().Text();
  }
}

TEST(ProtoParser, CountsExpandedSamplesAgainstTheLimit) {
  pb::MetricFamily f;
  f.set_name("s");
  f.set_type(pb::SUMMARY);
  // Each metric expands into three samples: _count, _sum and one quantile.
  for (int i = 0; i < 100; ++i) {
    auto* m = f.add_metric();
    AddLabel(m, "i", std::to_string(i));
    m->mutable_summary()->add_quantile()->set_quantile(0.5);
  }
  std::string page = Delimited({f});
  auto p = NewParser(Format::PrometheusProto, page, Limits{.sample_limit = 4, .label_limit = 0});
  size_t series = 0;
  Entry e;
  while ((e = p->Next()) != Entry::Invalid && e != Entry::Eof) series += e == Entry::Series;
  EXPECT_EQ(e, Entry::Invalid);
  // The limit applies to expanded samples, not to metrics. The first metric gives three and the
  // second its _count, and the _sum that follows is refused. The refused sample is not counted in
  // Samples().
  EXPECT_EQ(series, 4u);
  EXPECT_EQ(p->Samples(), 4u);
  EXPECT_EQ(p->Error().message, "sample limit exceeded (limit 4)");

  // The quantile label counts with the page's label and the name.
  auto q = NewParser(Format::PrometheusProto, page, Limits{.label_limit = 2});
  EXPECT_EQ(q->Next(), Entry::Type);
  EXPECT_EQ(q->Next(), Entry::Series);  // s_count{i}
  EXPECT_EQ(q->Next(), Entry::Series);  // s_sum{i}
  EXPECT_EQ(q->Next(), Entry::Invalid);
  EXPECT_EQ(q->Error().message, "label limit exceeded (limit 2)");
  EXPECT_EQ(q->Samples(), 2u);
}

// An entry shows only its own views: the Type entry after a Help entry has
// no text, a series no family name.
// The "quantile" and "le" labels that summaries and classic histograms add
// are held to the label length limits like the page's own labels.
TEST(ProtoParser, AddedBoundLabelsCountAgainstTheLengthLimits) {
  pb::MetricFamily summary;
  summary.set_name("s");
  summary.set_type(pb::SUMMARY);
  // Gives four series: _count, _sum and the quantiles 0.5 and 0.99.
  auto* q = summary.add_metric()->mutable_summary();
  q->add_quantile()->set_quantile(0.5);
  q->add_quantile()->set_quantile(0.99);
  pb::MetricFamily histogram;
  histogram.set_name("h");
  histogram.set_type(pb::HISTOGRAM);
  histogram.add_metric()->mutable_histogram()->add_bucket()->set_upper_bound(0.5);  // and "+Inf"
  // The limits are inclusive. With a value limit of 3, "0.5" fits and "0.99" does not, so three
  // series come first; "+Inf" fails in the same way for the histogram. The name "quantile" has 8
  // characters, so a name limit of 7 stops after _count and _sum. The metric name is not held to
  // the value limit: "s_count" passes a limit of 3.
  struct {
    const char* name;
    const pb::MetricFamily& family;
    Limits limits;
    size_t series;  // before the refusal; every series with no refusal
    std::string message;
  } cases[] = {
      {"quantile_value", summary, Limits{.label_value_length_limit = 3}, 3,
       "label value length limit exceeded (limit 3)"},
      {"quantile_name", summary, Limits{.label_name_length_limit = 7}, 2, "label name length limit exceeded (limit 7)"},
      {"quantile_fits", summary, Limits{.label_name_length_limit = 8, .label_value_length_limit = 4}, 4, ""},
      {"le_value", histogram, Limits{.label_value_length_limit = 3}, 3, "label value length limit exceeded (limit 3)"},
      {"le_fits", histogram, Limits{.label_name_length_limit = 2, .label_value_length_limit = 4}, 4, ""},
  };
  for (const auto& c : cases) {
    std::string page = Delimited({c.family});
    auto p = NewParser(Format::PrometheusProto, page, c.limits);
    size_t series = 0;
    Entry e;
    while ((e = p->Next()) != Entry::Invalid && e != Entry::Eof) series += e == Entry::Series;
    EXPECT_EQ(series, c.series) << c.name;
    // An empty message in a case stands for no refusal: the page must reach Eof and the parser's
    // error text must stay empty.
    EXPECT_EQ(e == Entry::Invalid, !c.message.empty()) << c.name;
    EXPECT_EQ(p->Error().message, c.message) << c.name;
  }
}

TEST(ProtoParser, EntriesShowNoViewOfAnEarlierEntry) {
  pb::MetricFamily f;
  f.set_name("g");
  f.set_help("the help");
  f.set_type(pb::GAUGE);
  f.add_metric()->mutable_gauge()->set_value(1);
  std::string page = Delimited({f});
  auto p = NewParser(Format::PrometheusProto, page);
  // The entries must be read in this order, since each check is about what the entry before it
  // could have left behind. The family name "g" is also the metric name, so FamilyName() being
  // empty on the series shows that the two are kept apart.
  ASSERT_EQ(p->Next(), Entry::Help);
  EXPECT_EQ(p->Text(), "the help");
  ASSERT_EQ(p->Next(), Entry::Type);
  EXPECT_EQ(p->FamilyName(), "g");
  EXPECT_EQ(p->Text(), "");
  ASSERT_EQ(p->Next(), Entry::Series);
  EXPECT_EQ(p->MetricName(), "g");
  EXPECT_EQ(p->FamilyName(), "");
  EXPECT_EQ(p->Text(), "");
}

TEST(ProtoParser, RefusesMalformedFamilies) {
  // Pairs a malformed page with its exact error text. The lengths are given explicitly so that a
  // page's size does not depend on where a NUL byte stands.
  struct {
    const char* name;
    std::string page;
    std::string message;
  } cases[] = {
      {"no_name", std::string("\x02\x18\x01", 3), "metric family without a name"},
      {"bad_type", std::string("\x05\x0a\x01x\x18\x09", 6), "unknown metric type 9"},
      {"length_past_end", std::string("\x7f\x0a\x01x", 4), "truncated metric family"},
      {"group_wire_type", std::string("\x05\x0a\x01x\x23\x24", 6), "truncated field 4 of a metric family"},
      {"overlong_varint", std::string("\x0e\x0a\x01x\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 15),
       "truncated field 3 of a metric family"},
      {"label_invalid_utf8", std::string("\x0d\x0a\x01x\x22\x08\x0a\x06\x0a\x01l\x12\x01\xff", 14),
       "invalid UTF-8 in label"},
  };
  for (const auto& c : cases) {
    auto p = NewParser(Format::PrometheusProto, c.page);
    Entry e;
    // A refusal may come after some entries, so the page is read to its end. Stopping at Eof too
    // lets a page that is wrongly accepted fail the check below.
    while ((e = p->Next()) != Entry::Invalid && e != Entry::Eof) {
    }
    EXPECT_EQ(e, Entry::Invalid) << c.name;
    EXPECT_EQ(p->Error().message, c.message) << c.name;
  }
}

// A real protobuf page of prometheus-node-exporter, started on loopback,
// asked for with our Accept header.
TEST(ProtoParser, NodeExporterPageMatchesLibprotobuf) {
  testing::NodeExporter exporter;
  if (!exporter.Started()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  if (!testing::OracleAvailable()) GTEST_SKIP() << "python3-prometheus-client (the test's HTTP fetch) is not installed";
  fstest::TempDir dir("textparse-proto");
  std::string path = dir.Path() + "/metrics";
  // Protobuf is listed first and the text format second, so the answer may be in either format.
  // The Content-Type decides which one it is.
  const ScrapeProtocol protocols[] = {ScrapeProtocol::PrometheusProto, ScrapeProtocol::PrometheusText004};
  std::string content_type = exporter.Fetch(AcceptHeader(protocols), path);
  std::string error;
  auto choice = FormatForContentType(content_type, std::nullopt, &error);
  ASSERT_TRUE(choice.has_value()) << error;
  // Has to hold before ReadDelimited is called, which would make no sense of a text page.
  ASSERT_EQ(choice->format, Format::PrometheusProto) << content_type;
  std::string page = testing::ReadFile(path);
  std::vector<pb::MetricFamily> families = ReadDelimited(page);
  // Guards against a comparison that proves nothing: for an empty page both sides would be just
  // "EOF".
  ASSERT_GT(families.size(), 10u);
  EXPECT_EQ(Canonical(Format::PrometheusProto, page), Expected(families));
}

}  // namespace
}  // namespace quarnel::promengine::textparse
