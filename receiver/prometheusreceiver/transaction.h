// The append target of the receiver's scrape engine: one Transaction per
// scrape of one target, which sorts the scrape's samples into metric
// families per resource (one per job/instance pair) and scope, and on
// Commit hands them to the next consumer as one batch.
//
// Append errors (the engine then rolls the scrape back): "transaction
// aborted", "metricName not found from labels", "job or instance cannot be
// found from labels", "unable to find target in context", "unable to find
// MetricMetadataStore in context". Samples that cannot be added are logged
// ("failed to add datapoint", "failed to add histogram datapoint") and the
// append still succeeds. Commit fails with "there's no data to build" when a
// resource was made but no family was, else with the consumer's error.
//
// The ref Append returns points into a cache of the target's series (kept
// in a slot of the target's metadata store, one transaction at a time):
// what Append derives from a series' labels alone, taken from there when
// the next scrape passes the ref back with the same labels. Any other ref
// counts as none; nothing in the cache depends on the target's metadata.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "consumer/consumer.h"
#include "internal/base/line_limit.h"
#include "internal/base/log.h"
#include "internal/promengine/scrape/scrape.h"
#include "receiver/prometheusreceiver/family.h"

namespace quarnel::receiverhelper {
class ObsReport;
}

namespace quarnel::prometheusreceiver {

// The name of the scope of metrics that carry no otel_scope_ labels.
inline constexpr std::string_view kDefaultScopeName = "quarnel/prometheusreceiver";

struct AppendableSettings {
  std::shared_ptr<consumer::Metrics> sink{};
  // Take type, help and unit from the target's metadata store.
  bool use_metadata = true;
  labels::Labels external_labels{};
  bool trim_suffixes = false;
  Logger logger{};
  std::string build_version{};
  // Reports each hand-over (transport "http"); may be null.
  std::shared_ptr<receiverhelper::ObsReport> obsrecv{};
};

// Families of finished transactions, kept (up to kMaxPooledFamilies of
// them, holding at most kMaxPooledGroups groups in all) so that the next
// transactions reuse their buffers instead of allocating anew.
class FamilyPool {
 public:
  static constexpr size_t kMaxPooledFamilies = 4096;
  static constexpr size_t kMaxPooledGroups = 16384;
  std::vector<std::unique_ptr<MetricFamily>> Take();
  // Keeps what fits; families is left empty.
  void Give(std::vector<std::unique_ptr<MetricFamily>>& families);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<MetricFamily>> free_;
  size_t groups_ = 0;  // GroupCapacity() of free_ in all
};

// Memory for the batches of an appendable's transactions: chunks that
// earlier batches were written in, given to a new batch once nothing refers
// to them any more (the pool then holds their only reference), so that a
// steady scrape writes its batch into memory already mapped instead of
// growing a new arena chunk by chunk. A batch starts in a chunk of the size
// the last batch of the same target took.
class BatchMemory {
 public:
  static constexpr size_t kMaxChunks = 64;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  static constexpr size_t kMaxTargets = 4096;  // sizes noted; then forgotten at once
  BatchMemory() = default;
  BatchMemory(const BatchMemory&) = delete;
  BatchMemory& operator=(const BatchMemory&) = delete;
  ~BatchMemory();

  // Starts md's memory in a free chunk sized for the last batch of key
  // (nothing when there was none).
  void Start(const void* key, const tmetric::Metrics& md);
  // Notes what md's memory took, for the next batch of key.
  void Note(const void* key, const tmetric::Metrics& md);

  // Chunks pooled, and those of them no batch refers to; for tests.
  size_t ChunkCount();
  size_t FreeChunkCount();

 private:
  // A chunk of at least n bytes that nothing else refers to, with a
  // reference for the caller.
  tdata::Chunk* Take(size_t n);

  std::mutex mu_;
  std::vector<tdata::Chunk*> chunks_;  // one reference each
  size_t bytes_ = 0;                   // their sizes in all
  std::unordered_map<const void*, size_t> sizes_;
};

// Lets a warning through once per key (a target and a family) a period:
// a target that keeps serving the same fault is named once a minute, not at
// every scrape. Remembers at most kMaxKeys keys; past that it forgets them.
class WarnLimiter {
 public:
  static constexpr size_t kMaxKeys = 4096;
  static constexpr std::chrono::seconds kPeriod{60};
  bool Allow(std::string_view key, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The warnings of scrapes that failed because no lookup of their name was
  // started, or it was waited for only briefly (scrape::ErrLookupNotStarted:
  // thousands of names a DNS server never answers fail so every interval):
  // the first at once, then one a second for all targets, with how many were
  // left out since.
  bool AllowUnstartedLookup(int64_t& left_out) { return unstarted_lookups_.Allow(left_out); }

 private:
  LineLimit unstarted_lookups_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

class Appendable final : public scrape::Appendable {
 public:
  explicit Appendable(AppendableSettings s) : settings_(std::make_shared<const AppendableSettings>(std::move(s))) {}
  std::unique_ptr<scrape::Appender> NewAppender(const Context& ctx) override;

 private:
  std::shared_ptr<const AppendableSettings> settings_;
  std::shared_ptr<FamilyPool> pool_ = std::make_shared<FamilyPool>();
  std::shared_ptr<BatchMemory> memory_ = std::make_shared<BatchMemory>();
  std::shared_ptr<WarnLimiter> warnings_ = std::make_shared<WarnLimiter>();
};

// Resource attributes of a target: service.name, server.address (a host
// that is not loopback, unspecified or "localhost"), service.instance.id,
// server.port, url.scheme and the Kubernetes attributes of its discovered
// labels.
std::vector<labels::Label> CreateResource(std::string_view job, std::string_view instance,
                                          const labels::Labels& discovered);

class Transaction final : public scrape::Appender {
 public:
  // pool, when given, lends the families and takes them back at the end;
  // memory, when given, the memory the batch is written in; warnings, when
  // given, limits the warnings of dropped points (else each is logged).
  Transaction(const Context& ctx, std::shared_ptr<const AppendableSettings> settings,
              std::shared_ptr<FamilyPool> pool = nullptr, std::shared_ptr<BatchMemory> memory = nullptr,
              std::shared_ptr<WarnLimiter> warnings = nullptr);
  ~Transaction() override;

  Result<uint64_t> Append(uint64_t ref, const labels::Labels& series, int64_t start_ms, int64_t timestamp_ms,
                          double value, const scrape::NativeHistogram* histogram,
                          const scrape::AppendOptions& opts) override;
  Error Commit() override;
  Error Rollback() override { return {}; }

  // The batch of what was appended ("there's no data to build" when
  // nothing was).
  Result<tmetric::Metrics> GetMetrics();

  // The series cached for target's next transaction (none while a
  // transaction holds the cache); for tests.
  static size_t CachedSeries(const scrape::Target& target);

 private:
  struct ResourceKey {
    std::string job, instance;
    friend auto operator<=>(const ResourceKey&, const ResourceKey&) = default;
  };
  struct ScopeID {
    std::string name, version, schema_url;
    std::vector<labels::Label> attributes;
    friend bool operator==(const ScopeID&, const ScopeID&) = default;
    bool operator<(const ScopeID& b) const;
  };
  // A name with its hash (NameHash's), for a lookup that knows it already.
  struct HashedName {
    std::string_view name;
    size_t hash;
    friend bool operator==(std::string_view a, const HashedName& b) { return a == b.name; }
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(const HashedName& s) const { return s.hash; }
  };
  // Families keyed by their own names (the families are in owned_), in
  // open addressing on NameHash's hash, and in the order they were put: the
  // batch lists them so, whatever the table's size.
  class FamilyMap {
   public:
    MetricFamily* Find(std::string_view name, size_t hash) const;
    MetricFamily* Find(std::string_view name) const { return Find(name, NameHash{}(name)); }
    // Keys fam by its name (hash: its hash), in the place of the family
    // the name keyed before, if any.
    void Put(MetricFamily* fam, size_t hash);
    const std::vector<MetricFamily*>& InOrder() const { return order_; }
    // Room for n families without growing.
    void Reserve(size_t n);
    size_t size() const { return order_.size(); }

   private:
    struct Slot {
      size_t hash = 0;
      std::string_view name{};
      uint32_t at = 0;  // in order_, plus one; 0: a free slot
    };
    void Grow(size_t slots);
    std::vector<Slot> slots_;  // a power of two of them, at most half used
    std::vector<MetricFamily*> order_;
  };
  // By family name: those made for float samples, those for native
  // histograms.
  struct Families {
    FamilyMap classic, native;
    FamilyMap& Of(bool is_native) { return is_native ? native : classic; }
  };

  // What Append derives from a series' labels; kept per target from one
  // transaction to the next and found again by the ref Append returned.
  struct SeriesInfo;
  struct SeriesCache;

  // The target's series cache, taken from its store's slot on the first
  // append (none without a target).
  SeriesCache* Cache();
  // The entry of ref when it holds exactly these labels, else null.
  SeriesInfo* FindSeries(uint64_t ref, const labels::Labels& series);
  // A new entry of the cache (or scratch_ when there is no cache).
  SeriesInfo& DeriveSeries(const labels::Labels& series);
  // The series' grouping hash (ls: its labels) for a family of type type.
  uint64_t SeriesRefOf(SeriesInfo& info, const labels::Labels& ls, tmetric::MetricType type);

  // Sets cur_ to the sample's job and instance (its labels' values).
  Error InitTransaction(std::string_view job, std::string_view instance);
  // default_scope: scope == ScopeID{}.
  Families& FamiliesFor(const ResourceKey& rk, const ScopeID& scope, bool default_scope);
  MetricFamily* GetOrCreateMetricFamily(const ResourceKey& rk, const ScopeID& scope, bool default_scope,
                                        HashedName name);
  MetricFamily* FindOrCreateFamily(Families& fams, HashedName name);
  // A pooled family (or a new one) for name, whose metadata the caller
  // assigns before it starts it.
  std::unique_ptr<MetricFamily> TakeFamily(std::string_view name);
  uint64_t SeriesRef(const labels::Labels& ls, tmetric::MetricType type, bool has_scope_labels);
  ScopeID GetScopeID(const labels::Labels& ls, bool& has_scope_labels) const;
  void AddTargetInfo(const ResourceKey& rk, const labels::Labels& ls);
  // The warning of the points fam dropped as invalid, rate limited.
  void WarnInvalidPoints(const MetricFamily& fam);
  bool DetectNativeHistogramStaleness(const ResourceKey& rk, const ScopeID& scope, std::string_view name,
                                      const labels::Labels& ls, int64_t t_ms);

  Context ctx_;
  std::shared_ptr<const AppendableSettings> settings_;
  bool is_new_ = true;
  bool adding_native_histogram_ = false;
  const scrape::MetadataStore* mc_ = nullptr;
  std::map<ResourceKey, std::map<ScopeID, Families>> families_;
  std::map<ResourceKey, std::vector<labels::Label>> node_resources_;
  std::string buf_;
  // Every family made, in creation order (a family a later one of the same
  // name took the place of in the maps too: its name may key them).
  std::vector<std::unique_ptr<MetricFamily>> owned_;
  std::shared_ptr<FamilyPool> pool_;
  std::vector<std::unique_ptr<MetricFamily>> spare_;  // taken from pool_, not yet used
  std::shared_ptr<BatchMemory> memory_;
  std::shared_ptr<WarnLimiter> warnings_;
  bool took_ = false;
  // What consecutive samples mostly share: their resource, the families of
  // its default scope, and the family of the last sample.
  ResourceKey cur_;
  Families* cur_default_families_ = nullptr;
  const Families* last_families_ = nullptr;
  std::string last_name_;
  bool last_native_ = false;
  MetricFamily* last_family_ = nullptr;
  std::unique_ptr<SeriesCache> cache_;
  bool reserved_ = false;  // the first family map made room for the families the target's last had
  bool cache_taken_ = false;
  size_t appended_ = 0;                  // Append calls that got past the abort check
  std::unique_ptr<SeriesInfo> scratch_;  // the series of this append, when not cached
  // The SeriesInfo::resource cur_ was last set for (-1: none known).
  int cur_resource_ = -1;
};

}  // namespace quarnel::prometheusreceiver
