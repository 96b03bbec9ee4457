// The protobuf parser: a page of io.prometheus.client.MetricFamily messages,
// each after its length as a varint. A hand-written reader of the wire
// format; every length is checked against what is left of its message, so
// no input is read past its end.
//
// Each family yields Help (when it has help), Type, Unit (when it has a
// unit), then its metrics: counters, gauges and untyped metrics one Series
// named after the family; summaries "<name>_count", "<name>_sum" and one
// "<name>" series per quantile (label "quantile"); classic histograms
// "<name>_count", "<name>_sum" ("_gcount", "_gsum" for gauge histograms) and
// one "<name>_bucket" series per bucket (label "le"), with a "+Inf" bucket
// holding the count when the page has none; native histograms one Histogram
// entry named after the family. Synthesized bounds are written in the
// shortest form that reads back to the same double ("+Inf", "-Inf", "NaN").
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/text.h"

namespace quarnel::promengine::textparse {
namespace {

// The low three bits of a field's tag. They tell how long the field is, so a field can be passed
// over without knowing its meaning.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// The reader's steps run for every field of every metric: inlined, the
// position stays in a register.
#define QUARNEL_PROTO_INLINE [[gnu::always_inline]] inline

// A cursor over one message. A read that would pass `end` returns false, perhaps after moving `p`,
// so callers give up on the message and note a field's start beforehand when they report it. A
// nested message gets a Reader of its own, which keeps a wrong inner length from reaching the
// bytes of the outer one.
struct Reader {
  const char* p;
  const char* end;

  bool Done() const { return p >= end; }

  // Seven bits a byte, lowest first, with the top bit saying that more follow: AC 02 gives 0x2C +
  // (2 << 7) = 300.
  QUARNEL_PROTO_INLINE bool Varint(uint64_t& v) {
    // Tags and most lengths take one byte.
    if (p < end && (static_cast<unsigned char>(*p) & 0x80) == 0) {
      v = static_cast<unsigned char>(*p++);
      return true;
    }
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) return false;
      auto b = static_cast<unsigned char>(*p++);
      // The tenth byte has room for bit 63 alone; a larger value would lose bits or ask for an
      // eleventh byte.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  QUARNEL_PROTO_INLINE bool Fixed64(uint64_t& v) {
    if (end - p < 8) return false;
    // memcpy because `p` may have any alignment. The wire is little-endian and the bytes are taken
    // as they are, so this relies on a little-endian host.
    std::memcpy(&v, p, 8);
    p += 8;
    return true;
  }
  QUARNEL_PROTO_INLINE bool Double(double& v) {
    uint64_t bits;
    if (!Fixed64(bits)) return false;
    std::memcpy(&v, &bits, 8);
    return true;
  }
  QUARNEL_PROTO_INLINE bool Bytes(std::string_view& out) {
    uint64_t n;
    // Compares the length with the bytes left after it, rather than p + n with `end`: a huge n
    // would overflow the pointer before the test.
    if (!Varint(n) || n > static_cast<uint64_t>(end - p)) return false;
    out = std::string_view(p, n);
    p += n;
    return true;
  }
  // A tag is the field number shifted left by three, plus the wire type: 0x12 gives field 2, wire
  // type 2 (kLen). Field number 0 is invalid in protobuf and is refused.
  QUARNEL_PROTO_INLINE bool Tag(uint32_t& field, uint32_t& wire) {
    uint64_t t;
    if (!Varint(t) || t > 0xFFFFFFFFULL) return false;
    field = static_cast<uint32_t>(t >> 3);
    wire = static_cast<uint32_t>(t & 7);
    return field != 0;
  }
  // Passes over one field's value. The readers send unknown fields here, and most known ones that
  // come with an unexpected wire type, so a page with additional fields still parses.
  bool Skip(uint32_t wire) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case kVarint: return Varint(v);
      case kFixed64: return Fixed64(v);
      case kLen: return Bytes(s);
      case kFixed32:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default: return false;  // groups are not part of these messages
    }
  }
};

// Whether none of the n bytes at u has its top bit set.
inline bool AsciiBytes(const unsigned char* u, size_t n) {
  uint64_t acc = 0, w = 0;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) acc |= u[i];
  } else {
    // Eight bytes at a time, the last eight overlapping the ones before.
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, u + i, 8);
      acc |= w;
    }
    // With n = 11 the loop reads bytes 0 to 7 and this reads 3 to 10. It needs n >= 8, or it would
    // start before `u`.
    std::memcpy(&w, u + n - 8, 8);
    acc |= w;
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// ValidUtf8, with the usual all-ASCII text checked inline.
inline bool Utf8Text(std::string_view s) {
  return AsciiBytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()) || ValidUtf8(s);
}

Reader ReaderOf(std::string_view s) { return Reader{s.data(), s.data() + s.size()}; }

// Maps 0, 1, 2, 3 to 0, -1, 1, -2, the encoding that keeps small negative numbers short.
int64_t ZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// A repeated scalar field, packed or not: `one` reads one element.
template <typename F>
bool Repeated(Reader& r, uint32_t wire, uint32_t element_wire, F one) {
  // An unpacked field comes here once per element, and a packed one may be split over several
  // fields, so `one` has to append and not replace.
  if (wire == element_wire) return one(r);
  if (wire != kLen) return false;
  std::string_view packed;
  if (!r.Bytes(packed)) return false;
  Reader pr = ReaderOf(packed);
  while (!pr.Done()) {
    if (!one(pr)) return false;
  }
  return true;
}

// google.protobuf.Timestamp to milliseconds.
bool TimestampMs(std::string_view msg, int64_t& ms) {
  Reader r = ReaderOf(msg);
  int64_t seconds = 0, nanos = 0;
  while (!r.Done()) {
    uint32_t f, w;
    uint64_t v;
    if (!r.Tag(f, w)) return false;
    if ((f == 1 || f == 2) && w == kVarint) {
      if (!r.Varint(v)) return false;
      if (f == 1) seconds = static_cast<int64_t>(v);
      // A negative int32 travels as a sign-extended 64-bit varint; the cast takes its low 32 bits
      // back.
      if (f == 2) nanos = static_cast<int32_t>(v);
    } else if (!r.Skip(w)) {
      return false;
    }
  }
  // 12 seconds and 345678901 nanoseconds give 12000 + 345 = 12345. Seconds can be any 64-bit
  // number, so both steps are checked for overflow.
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(ms, nanos / 1000000, &ms)) return false;
  return true;
}

// One classic bucket. Its counts include those of the lower buckets, and the exemplar stays an
// undecoded message until NextSample reaches the bucket.
struct Bucket {
  uint64_t cumulative = 0;
  double cumulative_float = 0;
  double upper_bound = 0;
  std::string_view exemplar;
};

// The numbers are those of the wire. ReadFamily also uses them as indexes into kTypes, so the two
// must keep the same order.
enum ProtoType : uint64_t { kCounter = 0, kGauge = 1, kSummary = 2, kUntyped = 3, kHistogram = 4, kGaugeHistogram = 5 };

// A state machine over one family at a time. ReadFamily splits the family into views, ReadMetric
// decodes one metric into the members, and NextSample hands that metric out sample by sample. A
// family with broken framing therefore fails before its first entry, while a fault inside a metric
// shows only when its turn comes, after the entries before it.
class ProtoParser final : public Parser {
 public:
  ProtoParser(std::string_view page, const Limits& limits, bool classic_histograms)
      : Parser(limits), page_(page), classic_histograms_(classic_histograms) {}

  Entry Next() override {
    if (done_) return terminal_;
    family_name_ = {};
    text_ = {};
    for (;;) {
      switch (stage_) {
        case Stage::Family: {
          // An empty page ends here at once, as does a page whose last family is used up.
          if (pos_ >= page_.size()) return Finish(Entry::Eof);
          if (!ReadFamily()) return Fail(fail_at_, std::move(fail_));
          stage_ = Stage::Help;
          break;
        }
        case Stage::Help:
          // The stage moves on before any return, so the next call resumes after this entry. A
          // stage with nothing to yield breaks out of the switch and the loop tries the next one.
          stage_ = Stage::Type;
          if (has_help_) {
            family_name_ = name_;
            text_ = help_;
            return Entry::Help;
          }
          break;
        case Stage::Type:
          stage_ = Stage::Unit;
          family_name_ = name_;
          type_ = family_type_;
          return Entry::Type;
        case Stage::Unit:
          stage_ = Stage::Metric;
          metric_index_ = 0;
          if (!unit_.empty()) {
            family_name_ = name_;
            text_ = unit_;
            return Entry::Unit;
          }
          break;
        case Stage::Metric: {
          if (metric_index_ >= metrics_.size()) {
            stage_ = Stage::Family;
            break;
          }
          // Decodes the metric whole before its first sample is yielded, so a fault in it costs
          // all its samples. Exemplars of classic buckets are the exception: they are read with
          // their bucket.
          if (!ReadMetric(metrics_[metric_index_++])) return Fail(fail_at_, std::move(fail_));
          sub_ = 0;
          stage_ = Stage::Samples;
          break;
        }
        case Stage::Samples: {
          Entry e;
          if (!NextSample(e)) {
            stage_ = Stage::Metric;
            break;
          }
          // NextSample returns true here too, because its false means that the metric has no more
          // samples and would hide the fault.
          if (e == Entry::Invalid) return Fail(fail_at_, std::move(fail_));
          // The "quantile" or "le" label the sample adds counts as the page's do.
          if (labels_.size() > base_labels_ && !CheckLabelLengths(labels_.back().name, labels_.back().value)) {
            // Fail takes the message by value, so the text has left error_ before Fail assigns it
            // back.
            return Fail(metric_at_, std::move(error_.message));
          }
          // Comes after the length check, so a sample refused there is not counted. labels_
          // already holds an added "le" or "quantile", which therefore counts towards the label
          // limit.
          if (!CountSample()) return Fail(metric_at_, std::move(error_.message));
          return e;
        }
      }
    }
  }

  std::optional<int64_t> CreatedTimestamp() override {
    // Outside the Samples stage has_created_ may still describe an earlier metric, so a Help or
    // Type entry must not show it.
    if (done_ || stage_ != Stage::Samples || !has_created_) return std::nullopt;
    return created_ms_;
  }

 private:
  enum class Stage : uint8_t { Family, Help, Type, Unit, Metric, Samples };

  Entry Finish(Entry e) {
    done_ = true;
    terminal_ = e;
    return e;
  }
  Entry Fail(size_t at, std::string message) {
    error_.line = 0;
    error_.column = at;
    error_.message = std::move(message);
    return Finish(Entry::Invalid);
  }
  // Notes a fault and returns false, so that a reader can write `return Bad(...)`; the page ends
  // only when Next() hands the fault to Fail. `at` must point into the page, as the offset is
  // counted from its start. A non-empty fail_ also tells the outer readers that an inner one has
  // already named the fault.
  bool Bad(const char* at, std::string message) {
    fail_at_ = static_cast<size_t>(at - page_.data());
    fail_ = std::move(message);
    return false;
  }

  bool ReadFamily() {
    Reader page = Reader{page_.data() + pos_, page_.data() + page_.size()};
    std::string_view msg;
    const char* at = page.p;
    if (!page.Bytes(msg)) return Bad(at, "truncated metric family");
    // From here on the next family's start is known, and nothing in this family's body can move
    // it.
    pos_ = static_cast<size_t>(page.p - page_.data());
    name_ = {};
    help_ = {};
    unit_ = {};
    has_help_ = false;
    uint64_t type = kUntyped;
    bool has_type = false;
    metrics_.clear();
    Reader r = ReaderOf(msg);
    while (!r.Done()) {
      uint32_t f, w;
      at = r.p;
      if (!r.Tag(f, w)) return Bad(at, "invalid field tag");
      bool ok = true;
      if (f == 1 && w == kLen) {
        ok = r.Bytes(name_);
      } else if (f == 2 && w == kLen) {
        ok = r.Bytes(help_);
        has_help_ = true;
      } else if (f == 3 && w == kVarint) {
        ok = r.Varint(type);
        has_type = true;
      } else if (f == 4 && w == kLen) {
        std::string_view m;
        ok = r.Bytes(m);
        // Kept undecoded: fields may come in any order, and which message of a metric matters
        // depends on the family's type, known for certain only after the loop.
        metrics_.emplace_back(m.data(), m.size());
      } else if (f == 5 && w == kLen) {
        ok = r.Bytes(unit_);
      } else {
        ok = r.Skip(w);
      }
      if (!ok) return Bad(at, "truncated field " + std::to_string(f) + " of a metric family");
    }
    family_at_ = msg.data();
    if (name_.empty()) return Bad(family_at_, "metric family without a name");
    if (!Utf8Text(name_) || !Utf8Text(help_) || !Utf8Text(unit_)) return Bad(family_at_, "invalid UTF-8");
    // Proto2 reads the default COUNTER when the field is absent.
    if (!has_type) type = kCounter;
    static constexpr MetricType kTypes[] = {MetricType::Counter, MetricType::Gauge,     MetricType::Summary,
                                            MetricType::Unknown, MetricType::Histogram, MetricType::GaugeHistogram};
    // Must come before the lookup: kTypes has entries for 0 to 5 only.
    if (type > kGaugeHistogram) return Bad(family_at_, "unknown metric type " + std::to_string(type));
    proto_type_ = type;
    family_type_ = kTypes[type];
    return true;
  }

  QUARNEL_PROTO_INLINE bool ReadLabelPair(std::string_view msg, std::vector<Label>& out) {
    // The usual encoding: name then value, each under 128 bytes, all ASCII
    // (so valid UTF-8, and no byte of the lengths has its top bit set).
    const auto* u = reinterpret_cast<const unsigned char*>(msg.data());
    const size_t size = msg.size();
    // The tests run in this order to stay inside the message: size >= 4 allows reading u[1], and
    // u[1] + 4 <= size allows the reads at u[1] + 2 and u[1] + 3. For job="api" the bytes are 0A
    // 03 job 12 03 api: u[1] is 3, u[5] is 0x12, u[6] is 3, and 3 + 3 + 4 equals the size of 10.
    // The value then starts at byte 7.
    if (size >= 4 && u[0] == 0x0A && u[1] >= 1 && size_t{u[1]} + 4 <= size && u[u[1] + 2] == 0x12 &&
        size_t{u[1]} + size_t{u[u[1] + 3]} + 4 == size && AsciiBytes(u, size)) {
      Label& l = out.emplace_back();
      l.name = std::string_view(msg.data() + 2, u[1]);
      l.value = std::string_view(msg.data() + u[1] + 4, size - u[1] - 4);
      return true;
    }
    return ReadLabelPairFields(msg, out);
  }

  // Takes what the short form does not: fields in another order, longer or non-ASCII text, unknown
  // fields. A label without a value gets an empty one; a label without a name is refused.
  bool ReadLabelPairFields(std::string_view msg, std::vector<Label>& out) {
    Reader r = ReaderOf(msg);
    Label l;
    while (!r.Done()) {
      uint32_t f, w;
      if (!r.Tag(f, w)) return Bad(msg.data(), "invalid label");
      bool ok = (f == 1 && w == kLen) ? r.Bytes(l.name) : (f == 2 && w == kLen) ? r.Bytes(l.value) : r.Skip(w);
      if (!ok) return Bad(msg.data(), "truncated label");
    }
    if (l.name.empty()) return Bad(msg.data(), "label without a name");
    if (!ValidUtf8(l.name) || !ValidUtf8(l.value)) return Bad(msg.data(), "invalid UTF-8 in label");
    // Filled in place: copying `l`, just stored through references, would stall.
    Label& kept = out.emplace_back();
    kept.name = l.name;
    kept.value = l.value;
    return true;
  }

  // One Exemplar message: its labels go to ex_labels_; the caller makes the
  // spans once every exemplar of the sample is read.
  bool ReadExemplar(std::string_view msg) {
    Reader r = ReaderOf(msg);
    Exemplar ex;
    // An index and not a pointer, since ex_labels_ may move its storage as it grows.
    size_t first = ex_labels_.size();
    while (!r.Done()) {
      uint32_t f, w;
      if (!r.Tag(f, w)) return Bad(msg.data(), "invalid exemplar");
      bool ok = true;
      std::string_view s;
      if (f == 1 && w == kLen) {
        ok = r.Bytes(s) && ReadLabelPair(s, ex_labels_);
        // ReadLabelPair has recorded the exact fault; the general message below would overwrite
        // it. This relies on ReadMetric having cleared fail_.
        if (!ok && !fail_.empty()) return false;
      } else if (f == 2 && w == kFixed64) {
        ok = r.Double(ex.value);
      } else if (f == 3 && w == kLen) {
        ok = r.Bytes(s) && TimestampMs(s, ex.timestamp_ms);
        ex.has_timestamp = ok;
      } else {
        ok = r.Skip(w);
      }
      if (!ok) return Bad(msg.data(), "truncated exemplar");
    }
    exemplar_starts_.push_back(first);
    exemplars_.push_back(ex);
    return true;
  }

  // Needs exemplar_starts_ to run parallel to exemplars_. With starts 0 and 2 and three labels in
  // all, the first exemplar gets labels 0 and 1, the second label 2. Must run after the last label
  // is added: growth of ex_labels_ would leave earlier spans pointing at freed storage.
  void SealExemplars() {
    for (size_t k = 0; k < exemplars_.size(); ++k) {
      size_t b = exemplar_starts_[k];
      size_t e = k + 1 < exemplars_.size() ? exemplar_starts_[k + 1] : ex_labels_.size();
      exemplars_[k].labels = std::span<const Label>(ex_labels_).subspan(b, e - b);
    }
  }

  // Reads one span message and appends one span; the caller comes here once per span field. An
  // offset or length that the message leaves out is 0.
  bool ReadSpans(std::string_view msg, std::vector<BucketSpan>& out) {
    Reader r = ReaderOf(msg);
    BucketSpan s;
    while (!r.Done()) {
      uint32_t f, w;
      uint64_t v;
      if (!r.Tag(f, w)) return Bad(msg.data(), "invalid bucket span");
      bool ok = true;
      if ((f == 1 || f == 2) && w == kVarint) {
        ok = r.Varint(v);
        if (f == 1) {
          int64_t o = ZigZag(v);
          // Checked in 64 bits before narrowing, or a large offset would wrap into a plausible
          // one.
          if (o < INT32_MIN || o > INT32_MAX) return Bad(msg.data(), "bucket span offset out of range");
          s.offset = static_cast<int32_t>(o);
        } else {
          if (v > UINT32_MAX) return Bad(msg.data(), "bucket span length out of range");
          s.length = static_cast<uint32_t>(v);
        }
      } else {
        ok = r.Skip(w);
      }
      if (!ok) return Bad(msg.data(), "truncated bucket span");
    }
    out.push_back(s);
    return true;
  }

  // `counter` turns on the exemplar and the created timestamp, fields 2 and 3; for other kinds
  // they are skipped. A message without a value leaves the 0 that ReadMetric set.
  bool ReadSimpleValue(std::string_view msg, double& value, bool counter) {
    Reader r = ReaderOf(msg);
    while (!r.Done()) {
      uint32_t f, w;
      if (!r.Tag(f, w)) return Bad(msg.data(), "invalid field tag");
      bool ok = true;
      std::string_view s;
      if (f == 1 && w == kFixed64) {
        ok = r.Double(value);
      } else if (counter && f == 2 && w == kLen) {
        ok = r.Bytes(s) && ReadExemplar(s);
        if (!ok && !fail_.empty()) return false;
      } else if (counter && f == 3 && w == kLen) {
        ok = r.Bytes(s) && TimestampMs(s, created_ms_);
        has_created_ = ok;
      } else {
        ok = r.Skip(w);
      }
      if (!ok) return Bad(msg.data(), "truncated value");
    }
    return true;
  }

  bool ReadSummary(std::string_view msg) {
    Reader r = ReaderOf(msg);
    while (!r.Done()) {
      uint32_t f, w;
      if (!r.Tag(f, w)) return Bad(msg.data(), "invalid field tag");
      bool ok = true;
      std::string_view s;
      if (f == 1 && w == kVarint) {
        ok = r.Varint(count_);
      } else if (f == 2 && w == kFixed64) {
        ok = r.Double(sum_);
      } else if (f == 3 && w == kLen) {
        ok = r.Bytes(s);
        if (ok) {
          Reader q = ReaderOf(s);
          // The quantile, then its value. Either one missing from the message stays 0, and the
          // pairs keep page order.
          std::pair<double, double> qv{0, 0};
          while (ok && !q.Done()) {
            uint32_t qf, qw;
            if (!q.Tag(qf, qw)) return Bad(s.data(), "invalid quantile");
            ok = (qf == 1 && qw == kFixed64)   ? q.Double(qv.first)
                 : (qf == 2 && qw == kFixed64) ? q.Double(qv.second)
                                               : q.Skip(qw);
          }
          quantiles_.push_back(qv);
        }
      } else if (f == 4 && w == kLen) {
        ok = r.Bytes(s) && TimestampMs(s, created_ms_);
        has_created_ = ok;
      } else {
        ok = r.Skip(w);
      }
      if (!ok) return Bad(msg.data(), "truncated summary");
    }
    return true;
  }

  // Keeps both the integer and the float count; NextSample chooses between them.
  bool ReadBucket(std::string_view msg) {
    Reader r = ReaderOf(msg);
    Bucket b;
    while (!r.Done()) {
      uint32_t f, w;
      if (!r.Tag(f, w)) return Bad(msg.data(), "invalid bucket");
      bool ok = (f == 1 && w == kVarint)    ? r.Varint(b.cumulative)
                : (f == 4 && w == kFixed64) ? r.Double(b.cumulative_float)
                : (f == 2 && w == kFixed64) ? r.Double(b.upper_bound)
                : (f == 3 && w == kLen)     ? r.Bytes(b.exemplar)
                                            : r.Skip(w);
      if (!ok) return Bad(msg.data(), "truncated bucket");
    }
    buckets_.push_back(b);
    return true;
  }

  bool ReadHistogram(std::string_view msg) {
    Reader r = ReaderOf(msg);
    NativeHistogram& h = histogram_;
    // Set before the first field, so that the next ReadMetric empties histogram_. Its vectors are
    // appended to below and would otherwise carry buckets from one metric into the next.
    histogram_read_ = true;
    bool native_marks = false;
    while (!r.Done()) {
      uint32_t f, w;
      const char* at = r.p;
      if (!r.Tag(f, w)) return Bad(at, "invalid field tag");
      bool ok = true;
      uint64_t v;
      std::string_view s;
      switch (f) {
        case 1: ok = w == kVarint ? r.Varint(h.count) : r.Skip(w); break;
        case 2: ok = w == kFixed64 ? r.Double(h.sum) : r.Skip(w); break;
        case 3: ok = w == kLen ? r.Bytes(s) && ReadBucket(s) : r.Skip(w); break;
        case 4: ok = w == kFixed64 ? r.Double(h.count_float) : r.Skip(w); break;
        case 5:
          if (w == kVarint) {
            ok = r.Varint(v);
            int64_t schema = ZigZag(v);
            if (schema < INT32_MIN || schema > INT32_MAX) return Bad(at, "native histogram schema out of range");
            h.schema = static_cast<int32_t>(schema);
            // Schema 0 is also what an absent field reads as, so it does not mark the histogram as
            // native.
            native_marks = native_marks || h.schema != 0;
          } else {
            ok = r.Skip(w);
          }
          break;
        case 6: ok = w == kFixed64 ? r.Double(h.zero_threshold) : r.Skip(w); break;
        case 7: ok = w == kVarint ? r.Varint(h.zero_count) : r.Skip(w); break;
        case 8: ok = w == kFixed64 ? r.Double(h.zero_count_float) : r.Skip(w); break;
        case 9:
        case 12:
          // The mere presence of a span marks the histogram as native, even with length 0. That
          // lets a native histogram without observations be told from a classic one: such a span
          // covers 0 buckets and passes CheckSide.
          native_marks = true;
          ok = w == kLen ? r.Bytes(s) && ReadSpans(s, f == 9 ? h.negative_spans : h.positive_spans) : r.Skip(w);
          break;
        case 10:
        case 13: {
          auto& out = f == 10 ? h.negative_deltas : h.positive_deltas;
          ok = Repeated(r, w, kVarint, [&](Reader& e) {
            uint64_t d;
            if (!e.Varint(d)) return false;
            // Bucket counts 3, 5, 4 are the deltas 3, 2, -1 and arrive as 6, 4, 1. They are stored
            // as deltas, not summed.
            out.push_back(ZigZag(d));
            return true;
          });
          break;
        }
        case 11:
        case 14: {
          auto& out = f == 11 ? h.negative_counts : h.positive_counts;
          ok = Repeated(r, w, kFixed64, [&](Reader& e) {
            double d;
            if (!e.Double(d)) return false;
            out.push_back(d);
            return true;
          });
          break;
        }
        case 15:
          ok = w == kLen ? r.Bytes(s) && TimestampMs(s, created_ms_) : r.Skip(w);
          has_created_ = has_created_ || (ok && w == kLen);
          break;
        case 16:
          ok = w == kLen ? r.Bytes(s) && ReadExemplar(s) : r.Skip(w);
          if (!ok && !fail_.empty()) return false;
          break;
        default: ok = r.Skip(w);
      }
      if (!ok) {
        // A bucket, span or exemplar reader that failed has left its own message, which is kept.
        if (!fail_.empty()) return false;
        return Bad(at, "truncated field " + std::to_string(f) + " of a histogram");
      }
    }
    // Any one of these signs makes the histogram native; with none it is classic and its spans are
    // not checked. The check waits for the end of the message because spans and counts may come in
    // any order.
    native_ = native_marks || h.zero_count != 0 || h.zero_count_float > 0 || h.zero_threshold > 0;
    if (native_) return CheckNative(msg.data());
    return true;
  }

  // The spans of one side must cover exactly the buckets the side carries.
  bool CheckSide(const char* at, const std::vector<BucketSpan>& spans, size_t buckets, const char* side) {
    uint64_t covered = 0;
    int64_t position = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
      // The first offset says where the buckets start and may be negative. Later ones are gaps
      // after the previous span, and a negative gap would make spans overlap.
      if (k > 0 && spans[k].offset < 0) {
        return Bad(at,
                   std::string("native histogram ") + side + " span " + std::to_string(k) + " has a negative offset");
      }
      covered += spans[k].length;
      // `position` is the index just past the span. Spans (offset -2, length 3) and (1, 2) hold
      // buckets -2 to 0 and 2 to 3, so it goes 1, then 4, with 5 buckets covered.
      position += static_cast<int64_t>(spans[k].offset) + spans[k].length;
      // Tested after every span, so the 64-bit sums stop long before they could wrap, and bucket
      // indexes stay within int32.
      if (covered > buckets || position > INT32_MAX || position < INT32_MIN) {
        return Bad(at, std::string("native histogram ") + side + " spans cover more buckets than the " +
                           std::to_string(buckets) + " it carries");
      }
    }
    // More than `buckets` has been ruled out in the loop, so this finds spans that cover too few.
    if (covered != buckets) {
      return Bad(at, std::string("native histogram ") + side + " spans cover " + std::to_string(covered) +
                         " buckets, it carries " + std::to_string(buckets));
    }
    return true;
  }

  bool CheckNative(const char* at) {
    NativeHistogram& h = histogram_;
    if (h.schema < -4 || h.schema > 8) {
      return Bad(at, "native histogram schema " + std::to_string(h.schema) + " is not supported");
    }
    // Nothing in the message names the kind of counts, so it is inferred: a positive float count
    // or any absolute bucket count means float. A histogram with neither, such as an empty one, is
    // taken as an integer one.
    bool float_counts = h.count_float > 0 || h.zero_count_float > 0 || !h.positive_counts.empty() ||
                        !h.negative_counts.empty();
    if (float_counts && (!h.positive_deltas.empty() || !h.negative_deltas.empty())) {
      return Bad(at, "native histogram has both integer and float bucket counts");
    }
    h.float_counts = float_counts;
    size_t pos = float_counts ? h.positive_counts.size() : h.positive_deltas.size();
    size_t neg = float_counts ? h.negative_counts.size() : h.negative_deltas.size();
    return CheckSide(at, h.positive_spans, pos, "positive") && CheckSide(at, h.negative_spans, neg, "negative");
  }

  // Resets the state of the previous metric, splits the fields, checks the page's labels, then
  // decodes the message of the family's kind. The views and vectors filled here serve the samples
  // that NextSample yields until the next metric is read.
  bool ReadMetric(std::string_view msg) {
    metric_at_ = static_cast<size_t>(msg.data() - page_.data());
    labels_.clear();
    exemplars_.clear();
    ex_labels_.clear();
    exemplar_starts_.clear();
    quantiles_.clear();
    buckets_.clear();
    // Skips the reset when the last metric was no histogram, which spares families of other types
    // the work.
    if (histogram_read_) {
      histogram_ = {};
      histogram_read_ = false;
    }
    has_created_ = false;
    has_timestamp_ = false;
    native_ = false;
    count_ = 0;
    sum_ = 0;
    value_ = 0;
    // The nested readers take a non-empty fail_ as a fault of this metric, so nothing may be left
    // over.
    fail_.clear();
    Reader r = ReaderOf(msg);
    std::string_view kind_msg;
    bool has_kind = false;
    while (!r.Done()) {
      uint32_t f, w;
      const char* at = r.p;
      if (!r.Tag(f, w)) return Bad(at, "invalid field tag");
      bool ok = true;
      std::string_view s;
      uint64_t v;
      if (f == 1 && w == kLen) {
        ok = r.Bytes(s) && ReadLabelPair(s, labels_);
        if (!ok && !fail_.empty()) return false;
      } else if (f == 6 && w == kVarint) {
        ok = r.Varint(v);
        timestamp_ms_ = static_cast<int64_t>(v);
        has_timestamp_ = true;
      } else if (w == kLen && f == KindField()) {
        // Only noted here and decoded after the loop, so a label over its length limit is reported
        // before any fault inside this message.
        ok = r.Bytes(kind_msg);
        has_kind = true;
      } else {
        ok = r.Skip(w);
      }
      if (!ok) return Bad(at, "truncated field " + std::to_string(f) + " of a metric");
    }
    for (const Label& l : labels_) {
      if (!CheckLabelLengths(l.name, l.value)) return Bad(msg.data(), std::move(error_.message));
    }
    // How many labels came from the page. NextSample cuts labels_ back to this number to drop the
    // bound it added last.
    base_labels_ = labels_.size();
    // A metric without the message of its kind is read as an empty message: its values are 0.
    if (!has_kind) kind_msg = {};
    bool ok = true;
    switch (proto_type_) {
      case kCounter: ok = ReadSimpleValue(kind_msg, value_, true); break;
      case kGauge:
      case kUntyped: ok = ReadSimpleValue(kind_msg, value_, false); break;
      case kSummary: ok = ReadSummary(kind_msg); break;
      // Only the two histogram types are left, since ReadFamily has refused numbers above 5.
      default: ok = ReadHistogram(kind_msg); break;
    }
    if (!ok) return false;
    if (proto_type_ == kHistogram || proto_type_ == kGaugeHistogram) {
      // Classic buckets take the float counts when the page gives them.
      count_ = histogram_.count;
      sum_ = histogram_.sum;
      count_float_ = histogram_.count_float;
    }
    SealExemplars();
    return true;
  }

  // The field of a metric that holds the message for the family's type; both histogram types share
  // field 7. A message of another kind is skipped as an unknown field would be.
  uint32_t KindField() const {
    switch (proto_type_) {
      case kCounter: return 3;
      case kGauge: return 2;
      case kSummary: return 4;
      case kUntyped: return 5;
      default: return 7;
    }
  }

  // Without a suffix the name is a view into the page and nothing is copied. A suffixed name is
  // built in name_buf_, which overwrites the previous sample's name.
  void SetName(std::string_view suffix) {
    if (suffix.empty()) {
      metric_name_ = name_;
      return;
    }
    name_buf_.assign(name_);
    name_buf_.append(suffix);
    metric_name_ = name_buf_;
  }

  void AddBound(std::string_view label, double bound) {
    // Drops the previous bound label first, since its value is a view of the buffer about to be
    // rewritten.
    labels_.resize(base_labels_);
    char* b = bound_buf_;
    size_t n;
    // NaN and the infinities are written by hand because to_chars spells them "nan" and "inf".
    if (std::isnan(bound)) {
      n = 3;
      std::memcpy(b, "NaN", 3);
    } else if (std::isinf(bound)) {
      n = 4;
      std::memcpy(b, bound > 0 ? "+Inf" : "-Inf", 4);
    } else {
      // 0.5 becomes "0.5" and 1.0 becomes "1". The shortest form of a double takes at most 24
      // characters, so it fits the 32 bytes and the error code needs no test.
      n = static_cast<size_t>(std::to_chars(b, b + sizeof bound_buf_, bound).ptr - b);
    }
    labels_.push_back({label, std::string_view(b, n)});
  }

  // The next sample of the current metric; false when it has no more.
  bool NextSample(Entry& e) {
    // Counts the calls for this metric. Each value of k stands for one fixed sample, which lets
    // the method resume without other state.
    size_t k = sub_++;
    e = Entry::Series;
    labels_.resize(base_labels_);
    bool gauge_h = proto_type_ == kGaugeHistogram;
    switch (proto_type_) {
      case kCounter:
      case kGauge:
      case kUntyped:
        if (k > 0) return false;
        SetName("");
        return true;
      case kSummary:
        if (k == 0) {
          SetName("_count");
          value_ = static_cast<double>(count_);
        } else if (k == 1) {
          SetName("_sum");
          value_ = sum_;
        } else if (k - 2 < quantiles_.size()) {
          // k = 2 is the first quantile, after the count and the sum.
          SetName("");
          AddBound("quantile", quantiles_[k - 2].first);
          value_ = quantiles_[k - 2].second;
        } else {
          return false;
        }
        return true;
      default: break;
    }
    if (native_) {
      if (k == 0) {
        SetName("");
        // exemplars_ still holds what ReadMetric read from the histogram itself, and goes out with
        // this entry.
        e = Entry::Histogram;
        return true;
      }
      // The classic buckets the page carries as well, when asked for.
      if (!classic_histograms_ || buckets_.empty()) return false;
      // Call 0 was the native entry, so call 1 becomes 0 and yields the count, as for a purely
      // classic histogram.
      --k;
    }
    // Classic histogram: count, sum, buckets, then +Inf when missing. Only a
    // bucket's own exemplar goes with it.
    exemplars_.clear();
    // The float count wins when positive; otherwise the integer one is used, which also covers a
    // count of zero.
    double count = count_float_ > 0 ? count_float_ : static_cast<double>(count_);
    if (k == 0) {
      SetName(gauge_h ? "_gcount" : "_count");
      value_ = count;
      return true;
    }
    if (k == 1) {
      SetName(gauge_h ? "_gsum" : "_sum");
      value_ = sum_;
      return true;
    }
    size_t b = k - 2;
    if (b < buckets_.size()) {
      const Bucket& bk = buckets_[b];
      SetName("_bucket");
      AddBound("le", bk.upper_bound);
      value_ = bk.cumulative_float > 0 ? bk.cumulative_float : static_cast<double>(bk.cumulative);
      if (!bk.exemplar.empty()) {
        // exemplars_ is empty by now, so the labels and starts of earlier exemplars must go too:
        // SealExemplars would pair this exemplar with the first start left over.
        ex_labels_.clear();
        exemplar_starts_.clear();
        if (!ReadExemplar(bk.exemplar)) {
          e = Entry::Invalid;
          return true;
        }
        SealExemplars();
      }
      return true;
    }
    // Looks at the last bucket only. With bounds 0.5 and 1 it is false, so after count, sum and
    // two buckets k = 4 gives b = 2, the size, and the "+Inf" bucket follows. The next call has b
    // = 3 and ends the metric. A histogram without buckets gets its "+Inf" bucket at b = 0.
    bool has_inf = !buckets_.empty() && std::isinf(buckets_.back().upper_bound) && buckets_.back().upper_bound > 0;
    if (b == buckets_.size() && !has_inf) {
      SetName("_bucket");
      AddBound("le", HUGE_VAL);
      value_ = count;
      return true;
    }
    return false;
  }

  std::string_view page_;
  bool classic_histograms_ = false;
  size_t pos_ = 0;
  bool done_ = false;
  // What Next() repeats once done_ is set: Eof or Invalid.
  Entry terminal_ = Entry::Eof;
  Stage stage_ = Stage::Family;
  size_t fail_at_ = 0;
  // The pending fault set by Bad, with its offset in fail_at_; empty while a metric reads well.
  std::string fail_;
  // The family.
  const char* family_at_ = nullptr;
  // Views into the page, replaced by the next ReadFamily.
  std::string_view name_, help_, unit_;
  bool has_help_ = false;
  uint64_t proto_type_ = kUntyped;
  MetricType family_type_ = MetricType::Unknown;
  std::vector<std::string_view> metrics_;
  size_t metric_index_ = 0;
  // The metric.
  size_t metric_at_ = 0;
  size_t base_labels_ = 0;
  size_t sub_ = 0;
  bool native_ = false;
  uint64_t count_ = 0;
  double count_float_ = 0;
  double sum_ = 0;
  bool has_created_ = false;
  int64_t created_ms_ = 0;
  // Whether histogram_ holds anything of an earlier metric.
  bool histogram_read_ = false;
  std::vector<std::pair<double, double>> quantiles_;
  std::vector<Bucket> buckets_;
  std::vector<Label> ex_labels_;
  // For each entry of exemplars_, the index of its first label in ex_labels_.
  std::vector<size_t> exemplar_starts_;
  std::string name_buf_;
  char bound_buf_[32];
};

#undef QUARNEL_PROTO_INLINE

}  // namespace

// Reads nothing yet: even a page that is broken from its first byte gives a parser, and the fault
// comes from Next().
std::unique_ptr<Parser> NewProtoParser(std::string_view page, const Limits& limits, bool classic_histograms) {
  return std::make_unique<ProtoParser>(page, limits, classic_histograms);
}

}  // namespace quarnel::promengine::textparse
