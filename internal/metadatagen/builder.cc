#include "internal/metadatagen/builder.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>

#include "component/filter/filter.h"
#include "internal/base/log.h"
#include "internal/base/plain.h"
#include "tdata/tcommon/held_text.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::metadatagen {

namespace {

PointKeyFunc g_point_key = nullptr;

// Up to this many points of one metric, a record finds the point it merges
// with by comparing (a resource's few points: no key, no index); beyond it,
// through the key index.
constexpr size_t kBuilderScanPoints = 16;

// Once a metric's index outgrows the core's cache (kProbeAheadSlots slots),
// a record queues its point and prefetches the index slot of its key; the
// point is looked up kProbeAhead records of its metric later, when the slot
// is in the cache (a scrape of many new points otherwise waits on one cache
// miss per point). Queued points are looked up in record order, each
// against every point recorded before it, so merges and point order are
// those of an immediate lookup. A smaller index is looked up at once: its
// slots are cached, and the queue would only add copies.
constexpr size_t kProbeAhead = 8;
constexpr size_t kProbeAheadSlots = size_t{1} << 15;

// A text of the member's tables (static storage, alive as long as the
// program): the batch's text points at it instead of holding a copy; a
// later write copies it first, as for every borrowed text.
void BorrowTableText(tdata::Text& t, std::string_view v) { t.Borrow(v.data(), v.size()); }

enum class Strategy : uint8_t { Sum, Avg, Min, Max };

Strategy StrategyOf(std::string_view s) {
  if (s == "avg") return Strategy::Avg;
  if (s == "min") return Strategy::Min;
  if (s == "max") return Strategy::Max;
  return Strategy::Sum;
}

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A growable array of trivially copyable values whose append is inlined
// (a record appends a point, its attributes and their texts; the library
// vector's append is an out-of-line call per value). Its memory is kept by
// clear, so a holder allocates nothing once it has grown.
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buffer() = default;
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void Clear() { size_ = 0; }
  // Only ever shrinks (the kept points after stale ones are dropped).
  void Truncate(size_t n) { size_ = std::min(size_, n); }
  void swap(Buffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }
  void Reserve(size_t n) {
    if (n > cap_) Grow(n);
  }

  [[gnu::always_inline]] void PushBack(const T& v) {
    if (size_ == cap_) [[unlikely]]
      Grow(size_ + 1);
    data_[size_++] = v;
  }
  // Room for n more values, counted as appended: the caller writes them.
  [[gnu::always_inline]] T* Extend(size_t n) {
    if (cap_ - size_ < n) [[unlikely]]
      Grow(size_ + n);
    T* out = data() + size_;
    size_ += n;
    return out;
  }
  void Append(const T* v, size_t n) {
    if (n != 0) std::memcpy(Extend(n), v, n * sizeof(T));
  }

 private:
  [[gnu::noinline]] void Grow(size_t need) {
    const size_t cap = std::max({need, cap_ * 2, size_t{16}});
    std::unique_ptr<T[]> next(new T[cap]);
    if (size_ != 0) std::memcpy(next.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(next);
    cap_ = cap;
  }

  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A kept attribute of a point: a number, or a text in the holder's text
// buffer (one buffer per metric, reused from scrape to scrape, so a point
// allocates nothing once the buffers have grown).
struct StoredAttr {
  uint32_t off = 0;
  uint32_t len = 0;
  int64_t num = 0;
  bool is_int = false;
  bool absent = false;
};

struct Point {
  uint64_t start = 0;
  uint64_t ts = 0;
  int64_t i = 0;
  double d = 0;
  int64_t count = 1;
  uint64_t key = 0;  // set while the holder is indexed
  uint32_t gen = 0;
};

// A point waiting for its lookup, with its kept attributes' texts (the
// record's views do not outlive the record).
struct Queued {
  Point point;
  bool is_double = false;
  std::string text;
};

struct Holder {
  const MetricDef* def = nullptr;
  bool enabled = false;
  bool has_attributes = false;
  bool append = false;
  Strategy strategy = Strategy::Sum;
  std::vector<size_t> kept;                 // indices into def->attributes, record order
  std::vector<std::string_view> kept_keys;  // their keys (the table's texts)
  bool keeps_all = false;                   // kept is every attribute, in order
  Buffer<Point> points;
  Buffer<StoredAttr> attrs;  // kept.size() per point
  Buffer<char> text;         // the texts of attrs
  // Open addressing over the points' keys: 0 is free, else the key's high
  // 32 bits over point + 1 (most probes end without reading the point).
  // Only while indexed; its memory is kept from scrape to scrape.
  std::vector<uint64_t> slots;
  size_t used = 0;
  bool indexed = false;  // points.size() > kBuilderScanPoints
  // The points recorded but not yet looked up: a ring of kProbeAhead
  // entries (while indexed), their attributes kept.size() per entry, the
  // offsets into the entry's text.
  std::vector<Queued> queue;
  std::vector<StoredAttr> queue_attrs;
  size_t queue_head = 0;
  size_t queued = 0;
  std::vector<AttrValue> probe_view;

  std::string_view Str(const StoredAttr& a) const { return {text.data() + a.off, a.len}; }

  bool Equals(const StoredAttr& a, const AttrValue& v) const {
    return a.absent == v.absent && a.is_int == v.is_int && (a.is_int ? a.num == v.num : SameText(a, v.str));
  }

  // Texts of up to 16 bytes (most attribute values) compared in place:
  // two loads each, overlapping, instead of a library call.
  bool SameText(const StoredAttr& a, std::string_view v) const {
    const size_t n = v.size();
    if (a.len != n) return false;
    const char* x = text.data() + a.off;
    const char* y = v.data();
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) return ((Load64(x) ^ Load64(y)) | (Load64(x + n - 8) ^ Load64(y + n - 8))) == 0;
    if (n >= 4) return ((Load32(x) ^ Load32(y)) | (Load32(x + n - 4) ^ Load32(y + n - 4))) == 0;
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }

  StoredAttr Store(const AttrValue& a) {
    StoredAttr s{.num = a.num, .is_int = a.is_int, .absent = a.absent};
    if (!a.is_int && !a.str.empty()) {
      s.off = static_cast<uint32_t>(text.size());
      s.len = static_cast<uint32_t>(a.str.size());
      text.Append(a.str.data(), a.str.size());
    }
    return s;
  }

  // Appends a point that merges with none recorded before it.
  [[gnu::always_inline]] void AppendPoint(const Point& p, std::span<const AttrValue> kept_attrs) {
    points.PushBack(p);
    StoredAttr* out = attrs.Extend(kept_attrs.size());
    for (size_t k = 0; k < kept_attrs.size(); ++k) out[k] = Store(kept_attrs[k]);
  }

  // Equal kept attributes, start and timestamp.
  [[gnu::always_inline]] bool SamePoint(uint32_t p, std::span<const AttrValue> kept_attrs, uint64_t start,
                                        uint64_t ts) const {
    const Point& e = points[p];
    if (e.start != start || e.ts != ts) return false;
    const StoredAttr* stored = attrs.data() + static_cast<size_t>(p) * kept.size();
    for (size_t k = 0; k < kept_attrs.size(); ++k) {
      if (!Equals(stored[k], kept_attrs[k])) return false;
    }
    return true;
  }

  // The point with this key, attributes, start and timestamp, or -1.
  // With none, *free_slot is the free slot the probe ended on.
  int64_t Find(uint64_t key, std::span<const AttrValue> kept_attrs, uint64_t start, uint64_t ts,
               size_t* free_slot) const {
    const size_t mask = slots.size() - 1;
    const uint64_t tag = key & 0xffffffff00000000ULL;
    size_t i = key & mask;
    for (; slots[i] != 0; i = (i + 1) & mask) {
      if ((slots[i] & 0xffffffff00000000ULL) != tag) continue;
      const uint32_t p = static_cast<uint32_t>(slots[i]) - 1;
      if (points[p].key == key && SamePoint(p, kept_attrs, start, ts)) return p;
    }
    *free_slot = i;
    return -1;
  }

  void Insert(uint32_t p) {
    if ((used + 1) * 2 > slots.size()) {
      slots.assign(std::max<size_t>(64, slots.size() * 2), 0);
      used = 0;
      for (uint32_t q = 0; q < p; ++q) Place(q);
    }
    Place(p);
  }

  // Inserts p at the free slot its failed Find ended on, unless the index
  // has to grow first.
  void InsertAt(uint32_t p, size_t free_slot) {
    if ((used + 1) * 2 > slots.size()) {
      Insert(p);
      return;
    }
    slots[free_slot] = (points[p].key & 0xffffffff00000000ULL) | (p + 1);
    ++used;
  }

  void Place(uint32_t p) {
    const size_t mask = slots.size() - 1;
    size_t i = points[p].key & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (points[p].key & 0xffffffff00000000ULL) | (p + 1);
    ++used;
  }

  template <class V>
  void MergeInto(Point& e, V v) {
    if constexpr (std::is_same_v<V, double>) {
      Merge(strategy, e.d, v);
    } else {
      Merge(strategy, e.i, v);
    }
    if (strategy == Strategy::Sum || strategy == Strategy::Avg) ++e.count;
  }

  // Queues an indexed point (p.key set) behind the ones still waiting,
  // looking up the oldest first when the ring is full.
  void Enqueue(const Point& p, bool is_double, std::span<const AttrValue> kept_attrs) {
    __builtin_prefetch(slots.data() + (p.key & (slots.size() - 1)));
    if (queue.empty()) {
      queue.resize(kProbeAhead);
      queue_attrs.resize(kProbeAhead * kept.size());
    }
    if (queued == kProbeAhead) ProbeOldest();
    const size_t at = (queue_head + queued) % kProbeAhead;
    Queued& q = queue[at];
    q.point = p;
    q.is_double = is_double;
    q.text.clear();
    StoredAttr* stored = queue_attrs.data() + at * kept.size();
    for (size_t k = 0; k < kept_attrs.size(); ++k) {
      const AttrValue& a = kept_attrs[k];
      stored[k] = StoredAttr{.num = a.num, .is_int = a.is_int, .absent = a.absent};
      if (!a.is_int && !a.str.empty()) {
        stored[k].off = static_cast<uint32_t>(q.text.size());
        stored[k].len = static_cast<uint32_t>(a.str.size());
        q.text.append(a.str);
      }
    }
    ++queued;
  }

  // Looks up the oldest queued point: merges it into its equal or appends
  // it as a point of its own.
  void ProbeOldest() {
    const Queued& q = queue[queue_head];
    const StoredAttr* stored = queue_attrs.data() + queue_head * kept.size();
    probe_view.resize(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
      const StoredAttr& a = stored[k];
      probe_view[k] = AttrValue{
          .str = std::string_view(q.text).substr(a.off, a.len), .num = a.num, .is_int = a.is_int, .absent = a.absent};
    }
    size_t free_slot = 0;
    if (const int64_t e = Find(q.point.key, probe_view, q.point.start, q.point.ts, &free_slot); e >= 0) {
      Point& into = points[static_cast<size_t>(e)];
      if (q.is_double) {
        MergeInto(into, q.point.d);
      } else {
        MergeInto(into, q.point.i);
      }
    } else {
      AppendPoint(q.point, probe_view);
      InsertAt(static_cast<uint32_t>(points.size() - 1), free_slot);
    }
    queue_head = (queue_head + 1) % kProbeAhead;
    --queued;
  }

  // Looks up every queued point; before points are read or dropped.
  void Flush() {
    while (queued != 0) ProbeOldest();
    queue_head = 0;
  }

  void ClearIndex() {
    if (used != 0) std::fill(slots.begin(), slots.end(), 0);
    used = 0;
    indexed = false;
  }

  void RebuildIndex() {
    ClearIndex();
    indexed = points.size() > kBuilderScanPoints;
    if (!indexed) return;
    std::vector<AttrValue> view(kept.size());
    const PointKeyFunc keyf = g_point_key != nullptr ? g_point_key : DefaultPointKey;
    for (uint32_t p = 0; p < points.size(); ++p) {
      for (size_t k = 0; k < kept.size(); ++k) {
        const StoredAttr& a = attrs[p * kept.size() + k];
        view[k] = AttrValue{.str = Str(a), .num = a.num, .is_int = a.is_int, .absent = a.absent};
      }
      points[p].key = keyf(view, points[p].start, points[p].ts);
      Insert(p);
    }
  }

  // Drops the texts no kept point refers to (after points were dropped).
  void CompactText() {
    Buffer<char> kept_text;
    kept_text.Reserve(text.size());
    for (StoredAttr& a : attrs) {
      if (a.len == 0) continue;
      const uint32_t off = static_cast<uint32_t>(kept_text.size());
      kept_text.Append(text.data() + a.off, a.len);
      a.off = off;
    }
    text.swap(kept_text);
  }
};

template <class V>
void Merge(Strategy s, V& existing, V v) {
  switch (s) {
    case Strategy::Sum:
    case Strategy::Avg: existing += v; break;
    case Strategy::Max:
      if (v > existing) existing = v;
      break;
    case Strategy::Min:
      if (v < existing) existing = v;
      break;
  }
}

// The point key, inlined into the record. XXH3's construction for short
// inputs: every field (start and timestamp, each kept attribute) folded on
// its own with secrets of its position (a 64-by-64-bit product, its halves
// xored), the folds added and the sum avalanched. Texts longer than 16
// bytes are hashed by XXH3 with the position's secret as seed. The fields
// do not wait on one another, where a chain of seeded hashes would.
constexpr uint64_t kKeySecrets[16] = {
    0xbe4ba423396cfeb8ULL, 0x1cad21f72c81017cULL, 0xdb979083e96dd4deULL, 0x1f67b3b7a4a44072ULL,
    0x78e5c0cc4ee679cbULL, 0x2172ffcc7dd05a82ULL, 0x8e2443f7744608b8ULL, 0x4c263a81e69035e0ULL,
    0xcb00c391bb52283cULL, 0xa32e531b8b65d088ULL, 0x4ef90da297486471ULL, 0xd8acdea946ef1938ULL,
    0x3f349ce33f76faa8ULL, 0x1d4f0bc7c7bbdcf9ULL, 0x3159b4cd4be0518aULL, 0x647378d9c97e9fc8ULL};

inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

inline uint64_t TextFold(std::string_view s, uint64_t sa, uint64_t sb) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t lo = 0;
  uint64_t hi = 0;
  if (n > 16) [[unlikely]] {
    return XXH3_64bits_withSeed(p, n, sa);
  } else if (n > 8) {
    lo = Load64(p);
    hi = Load64(p + n - 8);
  } else if (n >= 4) {
    lo = Load32(p);
    hi = Load32(p + n - 4);
  } else if (n > 0) {
    lo = static_cast<uint8_t>(p[0]) | uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8 |
         uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
  }
  return Fold(lo ^ sa, hi ^ sb) + n;
}

[[gnu::always_inline]] inline uint64_t PointKey(std::span<const AttrValue> kept, uint64_t start, uint64_t ts) {
  uint64_t h = Fold(start ^ kKeySecrets[0], ts ^ kKeySecrets[1]);
  for (size_t k = 0; k < kept.size(); ++k) {
    const AttrValue& a = kept[k];
    const size_t at = 2 + 2 * (k % 7);
    const uint64_t sa = kKeySecrets[at] + k;
    const uint64_t sb = kKeySecrets[at + 1];
    if (a.is_int) {
      const auto w = static_cast<uint64_t>(a.num);
      h += Fold(w ^ sa, w ^ sb) + 8;
    } else {
      h += TextFold(a.str, sa, sb);
    }
  }
  h ^= h >> 37;
  h *= 0x165667919e3779f9ULL;
  return h ^ (h >> 32);
}

}  // namespace

uint64_t DefaultPointKey(std::span<const AttrValue> kept, uint64_t start, uint64_t ts) {
  return PointKey(kept, start, ts);
}

struct Builder::Impl {
  const MemberDef* member = nullptr;
  std::string version;
  uint64_t start_time = 0;
  size_t metrics_capacity = 0;
  uint32_t gen = 0;
  std::vector<Holder> holders;
  // Read on every record and emit without touching the (large) holders.
  std::vector<uint8_t> enabled;  // one per metric
  // The metrics that may hold points: every metric with points is here,
  // so an emit visits only what was recorded.
  std::vector<uint32_t> touched;
  tmetric::Metrics buffer = tmetric::NewMetrics();
  std::vector<uint32_t> buffer_gens;  // one per resource entry of buffer
  struct ResourceFilter {
    std::string key;
    bool include = false;
    std::shared_ptr<const filter::Filter> f;
  };
  std::vector<ResourceFilter> filters;
  std::vector<AttrValue> scratch;
  std::string_view held_version;  // version, on buffer's memory

  template <class V>
  void Record(size_t metric, uint64_t ts, V v, std::span<const AttrValue> attrs) {
    if (enabled[metric] == 0) return;
    Holder& h = holders[metric];
    Point p{.start = start_time, .ts = ts, .gen = gen};
    if constexpr (std::is_same_v<V, double>) {
      p.d = v;
    } else {
      p.i = v;
    }
    if (h.points.empty()) touched.push_back(static_cast<uint32_t>(metric));
    if (!h.has_attributes) {
      h.points.PushBack(p);
      return;
    }
    std::span<const AttrValue> kept;
    if (h.keeps_all && attrs.size() >= h.kept.size()) {
      kept = attrs.first(h.kept.size());
    } else {
      scratch.clear();
      for (size_t k : h.kept) scratch.push_back(k < attrs.size() ? attrs[k] : AttrValue{});
      kept = scratch;
    }
    if (h.append) {
      h.AppendPoint(p, kept);
      return;
    }
    size_t free_slot = 0;
    if (h.indexed) {
      p.key = g_point_key != nullptr ? g_point_key(kept, p.start, p.ts) : PointKey(kept, p.start, p.ts);
      if (h.slots.size() >= kProbeAheadSlots) {
        h.Enqueue(p, std::is_same_v<V, double>, kept);
        return;
      }
      h.Flush();
      if (const int64_t e = h.Find(p.key, kept, p.start, p.ts, &free_slot); e >= 0) {
        h.MergeInto(h.points[static_cast<size_t>(e)], v);
        return;
      }
    } else {
      for (uint32_t e = 0; e < h.points.size(); ++e) {
        if (!h.SamePoint(e, kept, p.start, p.ts)) continue;
        h.MergeInto(h.points[e], v);
        return;
      }
    }
    h.AppendPoint(p, kept);
    if (h.indexed) {
      h.InsertAt(static_cast<uint32_t>(h.points.size() - 1), free_slot);
    } else if (h.points.size() > kBuilderScanPoints) {
      h.RebuildIndex();
    }
  }

  void EmitMetric(Holder& h, const tmetric::MetricSlice& out) {
    h.Flush();
    if (!h.enabled || h.points.empty()) return;
    const MetricDef& def = *h.def;
    tmetric::Metric m = out.AppendEmpty();
    BorrowTableText(m.GetOrig()->Name, def.name);
    BorrowTableText(m.GetOrig()->Description, def.description);
    BorrowTableText(m.GetOrig()->Unit, def.unit);
    tmetric::NumberDataPointSlice dps;
    if (def.sum) {
      tmetric::Sum s = m.SetEmptySum();
      s.SetIsMonotonic(def.monotonic);
      s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
      dps = s.DataPoints();
    } else {
      dps = m.SetEmptyGauge().DataPoints();
    }
    dps.EnsureCapacity(static_cast<int>(h.points.size()));
    const bool avg = h.has_attributes && h.strategy == Strategy::Avg;
    tdata::State* state = dps.GetState();
    tdata::Arena* arena = &state->GetArena();
    auto* list_orig = dps.GetOrig();
    // The points' attribute texts go onto the batch in one copy for the
    // metric, and every text value points into it (as a held text: a later
    // write copies it first) instead of each value copying its own.
    char* held = tcommon::HoldRoom(state, h.text.size());
    if (held != nullptr && !h.text.empty()) std::memcpy(held, h.text.data(), h.text.size());
    const size_t n = h.kept.size();
    for (size_t p = 0; p < h.points.size(); ++p) {
      const Point& pt = h.points[p];
      // Appended and written into directly: the batch's state was checked
      // writable by EnsureCapacity, and the record is not yet shared.
      list_orig->push_back(tdata::Box<tdata::NumberDataPoint>::Make(arena), arena);
      tdata::NumberDataPoint& dp = *list_orig->back();
      dp.StartTimeUnixNano = pt.start;
      dp.TimeUnixNano = pt.ts;
      if (def.value == ValueKind::Double) {
        dp.Value.emplace<tdata::NumberDataPoint::kAsDouble>(avg ? pt.d / static_cast<double>(pt.count) : pt.d);
      } else {
        dp.Value.emplace<tdata::NumberDataPoint::kAsInt>(avg ? pt.i / pt.count : pt.i);
      }
      if (n == 0) continue;
      // The keys of one metric differ, so each is appended without a
      // lookup; they borrow the table's texts. The list grows and is
      // marked changed once per point.
      auto& list = dp.Attributes;
      list.reserve(n, arena);
      const StoredAttr* stored = h.attrs.data() + p * n;
      for (size_t k = 0; k < n; ++k) {
        const StoredAttr& a = stored[k];
        if (a.absent) continue;
        const std::string_view key = h.kept_keys[k];
        tdata::KeyValue& kv = list.emplace_back(arena);
        kv.Key.Borrow(key.data(), key.size());
        if (a.is_int) {
          kv.Value.Value.emplace<tdata::AnyValue::kIntValue>(a.num);
        } else {
          kv.Value.Value.emplace<tdata::AnyValue::kStringValue>().Borrow(a.len == 0 ? nullptr : held + a.off, a.len);
        }
      }
      list.Touch();
    }
    h.points.Clear();
    h.attrs.Clear();
    h.text.Clear();
    if (h.indexed) h.ClearIndex();
  }
};

Builder::Builder(const MemberDef& member, std::vector<HolderConfig> configs, std::vector<bool> resource_enabled,
                 const Logger& logger, std::string version)
    : impl_(std::make_unique<Impl>()) {
  impl_->member = &member;
  impl_->version = std::move(version);
  impl_->start_time = NowUnixNanos();
  for (size_t i = 0; i < member.metrics.size(); ++i) {
    const MetricDef& def = *member.metrics[i];
    const HolderConfig cfg = i < configs.size() ? configs[i] : HolderConfig{};
    if (cfg.enabled && !def.deprecation.empty()) {
      logger.Warn("[WARNING] `" + std::string(def.name) + "` should not be enabled: " + std::string(def.deprecation));
    }
    Holder h;
    h.def = &def;
    h.enabled = cfg.enabled;
    h.has_attributes = !def.attributes.empty();
    h.strategy = StrategyOf(cfg.strategy);
    h.append = cfg.append;
    const size_t selectable = def.Selectable().size();
    for (size_t a = 0; a < def.attributes.size(); ++a) {
      const bool selected = cfg.attributes != nullptr && std::find(cfg.attributes->begin(), cfg.attributes->end(),
                                                                   def.attributes[a]->key) != cfg.attributes->end();
      if (cfg.append || a >= selectable || selected) {
        h.kept.push_back(a);
        h.kept_keys.push_back(def.attributes[a]->key);
      }
    }
    h.keeps_all = h.kept.size() == def.attributes.size();
    impl_->enabled.push_back(h.enabled ? 1 : 0);
    impl_->holders.push_back(std::move(h));
  }
  for (size_t i = 0; i < member.resource_attributes.size() && i < resource_enabled.size(); ++i) {
    const ResourceAttributeDef& def = *member.resource_attributes[i];
    if (resource_enabled[i] && !def.deprecation.empty()) {
      logger.Warn("[WARNING] `" + std::string(def.key) + "` should not be enabled: " + std::string(def.deprecation));
    }
  }
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

bool Builder::Enabled(size_t metric) const { return impl_->holders[metric].enabled; }

void Builder::RecordInt(size_t metric, uint64_t ts, int64_t v, std::span<const AttrValue> attrs) {
  impl_->Record(metric, ts, v, attrs);
}

void Builder::RecordDouble(size_t metric, uint64_t ts, double v, std::span<const AttrValue> attrs) {
  impl_->Record(metric, ts, v, attrs);
}

void Builder::BeginScrape() {
  Impl& im = *impl_;
  ++im.gen;
  // Keep the previous scrape's points (generation gen - 1), drop older ones.
  auto stale = [&](uint32_t g) { return g + 1 < im.gen; };
  for (Holder& h : im.holders) {
    h.Flush();
    if (std::none_of(h.points.begin(), h.points.end(), [&](const Point& p) { return stale(p.gen); })) continue;
    size_t w = 0;
    const size_t n = h.kept.size();
    for (size_t r = 0; r < h.points.size(); ++r) {
      if (stale(h.points[r].gen)) continue;
      h.points[w] = h.points[r];
      for (size_t k = 0; k < n; ++k) h.attrs[w * n + k] = h.attrs[r * n + k];
      ++w;
    }
    h.points.Truncate(w);
    h.attrs.Truncate(w * n);
    h.CompactText();
    if (h.has_attributes) h.RebuildIndex();
  }
  std::erase_if(im.touched, [&](uint32_t m) { return im.holders[m].points.empty(); });
  if (std::any_of(im.buffer_gens.begin(), im.buffer_gens.end(), stale)) {
    size_t i = 0;
    im.buffer.ResourceMetrics().RemoveIf([&](const tmetric::ResourceMetrics&) { return stale(im.buffer_gens[i++]); });
    std::erase_if(im.buffer_gens, stale);
  }
}

void Builder::EmitForResource(std::span<const ResourceMetricsOption> opts) {
  Impl& im = *impl_;
  tmetric::ResourceMetricsSlice entries = im.buffer.ResourceMetrics();
  tmetric::ResourceMetrics rm = entries.AppendEmpty();
  if (!im.member->schema_url.empty()) BorrowTableText(rm.GetOrig()->SchemaUrl, im.member->schema_url);
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  BorrowTableText(sm.Scope().GetOrig()->Name, im.member->scope_name);
  // The version is the builder's: held once by the batch, which may outlive
  // the builder, and borrowed by each entry.
  if (im.held_version.size() != im.version.size()) {
    im.held_version = tcommon::HoldText(im.buffer.GetState(), im.version);
  }
  sm.Scope().GetOrig()->Version.Borrow(im.held_version.data(), im.held_version.size());
  tmetric::MetricSlice ms = sm.Metrics();
  ms.EnsureCapacity(static_cast<int>(im.metrics_capacity));
  // The table's order; a scrape records into few metrics of a resource.
  std::sort(im.touched.begin(), im.touched.end());
  for (uint32_t metric : im.touched) im.EmitMetric(im.holders[metric], ms);
  im.touched.clear();
  for (const ResourceMetricsOption& opt : opts) opt(rm);
  bool keep = ms.Len() > 0;
  for (int pass = 0; pass < 2 && keep; ++pass) {
    for (const Impl::ResourceFilter& f : im.filters) {
      if (f.include != (pass == 0)) continue;
      auto [v, found] = rm.Resource().Attributes().Get(f.key);
      if (!found) continue;
      const bool matches = f.f->Matches(Plain(v.AsString()));
      if (f.include ? !matches : matches) keep = false;
    }
  }
  if (!keep) {
    const int last = entries.Len() - 1;
    int i = 0;
    entries.RemoveIf([&](const tmetric::ResourceMetrics&) { return i++ == last; });
    return;
  }
  im.metrics_capacity = std::max(im.metrics_capacity, static_cast<size_t>(ms.Len()));
  im.buffer_gens.push_back(im.gen);
}

tmetric::Metrics Builder::Emit(std::span<const ResourceMetricsOption> opts) {
  EmitForResource(opts);
  tmetric::Metrics out = impl_->buffer;
  impl_->buffer = tmetric::NewMetrics();
  impl_->held_version = {};
  impl_->buffer_gens.clear();
  return out;
}

uint64_t Builder::StartTime() const { return impl_->start_time; }
void Builder::SetStartTime(uint64_t unix_nanos) { impl_->start_time = unix_nanos; }

void Builder::AddResourceFilter(std::string key, bool include, std::shared_ptr<const filter::Filter> f) {
  impl_->filters.push_back({std::move(key), include, std::move(f)});
}

void Builder::SetPointKeyForTesting(PointKeyFunc f) { g_point_key = f; }

BuilderOption WithStartTime(uint64_t unix_nanos) {
  return [unix_nanos](Builder& b) { b.SetStartTime(unix_nanos); };
}

ResourceMetricsOption WithResource(const tcommon::Resource& res) {
  tcommon::Resource r = res;
  return [r](const tmetric::ResourceMetrics& rm) { r.CopyTo(rm.Resource()); };
}

ResourceMetricsOption WithKeptResource(const tcommon::Resource& res) {
  tcommon::Resource r = res;
  return [r](const tmetric::ResourceMetrics& rm) {
    const tdata::Resource& src = *r.GetOrig();
    tcommon::Resource dst = rm.Resource();
    const bool strings = std::all_of(src.Attributes.begin(), src.Attributes.end(), [](const tdata::KeyValue& kv) {
      return kv.Value.Value.index() == tdata::AnyValue::kStringValue;
    });
    if (!strings || !src.EntityRefs.empty() || dst.Attributes().Len() != 0 || !dst.GetOrig()->EntityRefs.empty()) {
      r.CopyTo(dst);
      return;
    }
    rm.GetState()->GetArena().Adopt(r.GetState()->GetArena());
    tcommon::Map attrs = dst.Attributes();
    attrs.EnsureCapacity(static_cast<int>(src.Attributes.size()));
    for (const tdata::KeyValue& kv : src.Attributes) tcommon::AppendHeldStr(attrs, kv.Key, kv.Value.GetStringValue());
    dst.SetDroppedAttributesCount(src.DroppedAttributesCount);
  };
}

ResourceMetricsOption WithStartTimeOverride(uint64_t unix_nanos) {
  return [unix_nanos](const tmetric::ResourceMetrics& rm) {
    if (rm.ScopeMetrics().Len() == 0) return;
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int i = 0; i < ms.Len(); ++i) {
      tmetric::Metric m = ms.At(i);
      tmetric::NumberDataPointSlice dps;
      if (m.Type() == tmetric::MetricTypeSum) {
        dps = m.Sum().DataPoints();
      } else if (m.Type() == tmetric::MetricTypeGauge) {
        dps = m.Gauge().DataPoints();
      } else {
        continue;
      }
      for (int j = 0; j < dps.Len(); ++j) dps.At(j).SetStartTimestamp(tcommon::Timestamp(unix_nanos));
    }
  };
}

void ApplyOptions(Builder& b, std::span<const BuilderOption> opts) {
  for (const BuilderOption& o : opts) o(b);
}

uint64_t NowUnixNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace quarnel::metadatagen
