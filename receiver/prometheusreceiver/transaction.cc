#include "receiver/prometheusreceiver/transaction.h"

#include <arpa/inet.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "internal/promengine/scrape/lookups.h"
#include "receiver/receiverhelper/obsreport.h"

namespace quarnel::prometheusreceiver {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKubernetesLabelAttributes{{
    {"__meta_kubernetes_pod_name", "k8s.pod.name"},
    {"__meta_kubernetes_pod_uid", "k8s.pod.uid"},
    {"__meta_kubernetes_pod_container_name", "k8s.container.name"},
    {"__meta_kubernetes_namespace", "k8s.namespace.name"},
    {"__meta_kubernetes_pod_node_name", "k8s.node.name"},
    {"__meta_kubernetes_node_name", "k8s.node.name"},
    {"__meta_kubernetes_endpoint_node_name", "k8s.node.name"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kControllerKinds{{
    {"Job", "k8s.job.name"},
    {"CronJob", "k8s.cronjob.name"},
    {"DaemonSet", "k8s.daemonset.name"},
    {"ReplicaSet", "k8s.replicaset.name"},
    {"StatefulSet", "k8s.statefulset.name"},
}};

void Put(std::vector<labels::Label>& attrs, std::string_view key, std::string_view value) {
  for (labels::Label& l : attrs) {
    if (l.name == key) {
      l.value = value;
      return;
    }
  }
  attrs.push_back({std::string(key), std::string(value)});
}

// host:port, [v6]:port; false when there is no port to split off.
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

bool IsDiscernibleHost(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return a != 0 && (a >> 24) != 127;
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      const uint8_t* b = v6.s6_addr;
      return !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) && b[12] != 127;
    }
    return true;
  }
  return host != "localhost";
}

// Each series cache its own generation, so that refs of another cache
// (another target's, or this target's before its cache was emptied) are
// told apart at once.
uint32_t NextSeriesCacheGeneration() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct Transaction::SeriesInfo {
  // The labels as appended, at packed_at in the cache's packed labels: each
  // pair as its name's and value's sizes (four bytes each) and their bytes.
  // A ref counts only with the same labels.
  size_t packed_at = 0;
  size_t count = 0;       // of pairs
  labels::Labels merged;  // with the external labels, when there are any
  bool external = false;
  uint64_t ref = 0;  // what Append returns for it; 0 outside a cache
  // Positions in Labels() of the metric name, job and instance (-1: none).
  int name_at = -1, job_at = -1, instance_at = -1;
  size_t name_hash = 0;  // NameHash's of the metric name
  // Among the cache's series, the same number for the same job and
  // instance, both given (-1 for a series without either, or past
  // kMaxResources of them).
  int resource = -1;
  std::unique_ptr<ScopeID> scope;  // none for the default scope
  bool has_scope_labels = false;
  // The grouping hash per SkippedLabels kind, those computed marked in hashed.
  std::array<uint64_t, 3> hashes{};
  uint8_t hashed = 0;
  GroupHint group;  // where the series last made its group

  // series: the labels appended with it.
  const labels::Labels& Labels(const labels::Labels& series) const { return external ? merged : series; }
  const ScopeID& Scope() const {
    static const ScopeID kNone;
    return scope != nullptr ? *scope : kNone;
  }
};

// A target's series by ref: (generation << 32) | (index + 1). Entries are
// never changed once derived but for their group hint, and go all at once when the cache is full or holds more
// than kSpareFactor times the series the largest of the last kRecent
// transactions appended, plus kSpareSeries (the dead series of a target
// whose series churn). The largest, not the last: a failed scrape appends
// only the report series, and the next good one should not have to derive
// every series again.
struct Transaction::SeriesCache final : scrape::AppenderState {
  static constexpr size_t kMaxSeries = size_t{1} << 17;
  static constexpr size_t kMaxResources = 64;
  static constexpr size_t kSpareFactor = 2;
  static constexpr size_t kSpareSeries = 256;
  static constexpr size_t kRecent = 4;
  // The families of the largest family map of the last transaction: the
  // next one's first map is made that large at once.
  size_t families = 0;
  // The settings the entries were derived with (a weak pointer: no later
  // appendable can pass for this one).
  std::weak_ptr<const AppendableSettings> owner;
  uint32_t generation = NextSeriesCacheGeneration();
  // In the order they were derived, mostly that of the target's page, as
  // their packed labels: a scrape walks both from start to end. An entry is
  // only held during one append (a new one may move them all).
  std::vector<SeriesInfo> series;
  std::string packed;
  std::vector<std::pair<std::string, std::string>> resources;  // job and instance by SeriesInfo::resource
  // The series the last transactions appended, the last at recent[ended % kRecent].
  std::array<size_t, kRecent> recent{};
  size_t ended = 0;

  int ResourceOf(std::string_view job, std::string_view instance) {
    if (job.empty() || instance.empty()) return -1;
    for (size_t i = 0; i < resources.size(); ++i) {
      if (resources[i].first == job && resources[i].second == instance) return static_cast<int>(i);
    }
    if (resources.size() >= kMaxResources) return -1;
    resources.emplace_back(job, instance);
    return static_cast<int>(resources.size() - 1);
  }
  // Empties the cache, under a new generation.
  void Clear() {
    series.clear();
    series.shrink_to_fit();
    packed.clear();
    packed.shrink_to_fit();
    resources.clear();
    generation = NextSeriesCacheGeneration();
  }
  // At the end of a transaction that appended `appended` samples.
  void Bound(size_t appended) {
    recent[++ended % kRecent] = appended;
    const size_t live = *std::max_element(recent.begin(), recent.end());
    if (series.size() > kSpareFactor * live + kSpareSeries) Clear();
  }
};

namespace {

// Whether n bytes at p and q are the same; inline for the short texts of
// label names and values.
[[gnu::always_inline]] inline bool SameSeriesBytes(const char* p, const char* q, size_t n) {
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 8), std::memcpy(&y0, q, 8);
    std::memcpy(&x1, p + n - 8, 8), std::memcpy(&y1, q + n - 8, 8);
    return x0 == y0 && x1 == y1;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 4), std::memcpy(&y0, q, 4);
    std::memcpy(&x1, p + n - 4, 4), std::memcpy(&y1, q + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// The value of the at-th label of ls ("" for -1).
std::string_view SeriesValue(const labels::Labels& ls, int at) {
  return at < 0 ? std::string_view() : std::string_view((ls.begin() + at)->value);
}

// Appends ls to out.
void PackSeriesLabels(const labels::Labels& ls, std::string& out) {
  for (const labels::Label& l : ls) {
    const auto sizes = std::array{static_cast<uint32_t>(l.name.size()), static_cast<uint32_t>(l.value.size())};
    out.append(reinterpret_cast<const char*>(sizes.data()), sizeof sizes);
    out += l.name;
    out += l.value;
  }
}

// Whether ls holds the count pairs PackSeriesLabels packed.
bool SamePackedLabels(const char* p, size_t count, const labels::Labels& ls) {
  if (ls.size() != count) return false;
  for (const labels::Label& l : ls) {
    uint32_t sizes[2];
    std::memcpy(sizes, p, sizeof sizes);
    p += sizeof sizes;
    if (sizes[0] != l.name.size() || sizes[1] != l.value.size()) return false;
    if (!SameSeriesBytes(p, l.name.data(), sizes[0])) return false;
    p += sizes[0];
    if (!SameSeriesBytes(p, l.value.data(), sizes[1])) return false;
    p += sizes[1];
  }
  return true;
}

}  // namespace

std::vector<labels::Label> CreateResource(std::string_view job, std::string_view instance,
                                          const labels::Labels& discovered) {
  std::string_view host = instance, port;
  if (!SplitHostPort(instance, host, port)) host = instance, port = {};
  std::vector<labels::Label> attrs;
  attrs.reserve(8);
  Put(attrs, "service.name", job);
  if (IsDiscernibleHost(host)) Put(attrs, "server.address", host);
  Put(attrs, "service.instance.id", instance);
  Put(attrs, "server.port", port);
  Put(attrs, "url.scheme", discovered.Get(labels::kSchemeLabel));
  for (const auto& [label, attr] : kKubernetesLabelAttributes) {
    std::string_view v = discovered.Get(label);
    if (!v.empty()) Put(attrs, attr, v);
  }
  std::string_view kind = discovered.Get("__meta_kubernetes_pod_controller_kind");
  std::string_view name = discovered.Get("__meta_kubernetes_pod_controller_name");
  if (!kind.empty() && !name.empty()) {
    for (const auto& [k, attr] : kControllerKinds) {
      if (k == kind) Put(attrs, attr, name);
    }
  }
  return attrs;
}

std::vector<std::unique_ptr<MetricFamily>> FamilyPool::Take() {
  std::lock_guard lock(mu_);
  groups_ = 0;
  return std::exchange(free_, {});
}

void FamilyPool::Give(std::vector<std::unique_ptr<MetricFamily>>& families) {
  {
    std::lock_guard lock(mu_);
    for (std::unique_ptr<MetricFamily>& f : families) {
      const size_t groups = f->GroupCapacity();
      if (free_.size() >= kMaxPooledFamilies || groups_ + groups > kMaxPooledGroups) continue;
      groups_ += groups;
      free_.push_back(std::move(f));
    }
  }
  families.clear();  // what did not fit goes, outside the lock
}

BatchMemory::~BatchMemory() {
  for (tdata::Chunk* c : chunks_) c->Unref();
}

size_t BatchMemory::ChunkCount() {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

size_t BatchMemory::FreeChunkCount() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(chunks_.begin(), chunks_.end(), [](tdata::Chunk* c) { return c->Unique(); }));
}

tdata::Chunk* BatchMemory::Take(size_t n) {
  std::lock_guard lock(mu_);
  tdata::Chunk* best = nullptr;
  for (tdata::Chunk* c : chunks_) {
    if (c->Size() >= n && c->Unique() && (best == nullptr || c->Size() < best->Size())) best = c;
  }
  if (best != nullptr) {
    best->Ref();  // under the lock: no other Take sees it free now
    return best;
  }
  // Room for a new one: free chunks too small for this batch go first.
  for (size_t i = chunks_.size(); i-- > 0 && (chunks_.size() >= kMaxChunks || bytes_ + n > kMaxBytes);) {
    tdata::Chunk* c = chunks_[i];
    if (!c->Unique()) continue;
    bytes_ -= c->Size();
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
    c->Unref();
  }
  tdata::Chunk* made = tdata::Chunk::Make(n);
  if (chunks_.size() < kMaxChunks && bytes_ + made->Size() <= kMaxBytes) {
    made->Ref();
    chunks_.push_back(made);
    bytes_ += made->Size();
  }
  return made;
}

void BatchMemory::Start(const void* key, const tmetric::Metrics& md) {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sizes_.find(key);
    if (it != sizes_.end()) n = it->second;
  }
  if (n == 0) return;
  struct Release {
    tdata::Chunk* c;
    ~Release() { c->Unref(); }  // the batch holds it now (or never took it)
  } taken{Take(n)};
  md.GetState()->GetArena().StartIn(taken.c);
}

void BatchMemory::Note(const void* key, const tmetric::Metrics& md) {
  const size_t used = md.GetState()->GetArena().BytesBumped();
  // A little room over the last size, rounded up within a quarter: a
  // target's batches vary a little from scrape to scrape.
  const size_t n = used > 0 && used < kMaxBytes / 4 ? tdata::Arena::BlockSize(used + used / 16) : 0;
  std::lock_guard lock(mu_);
  if (sizes_.size() >= kMaxTargets && !sizes_.contains(key)) sizes_.clear();
  sizes_[key] = n;
}

std::unique_ptr<scrape::Appender> Appendable::NewAppender(const Context& ctx) {
  return std::make_unique<Transaction>(ctx, settings_, pool_, memory_, warnings_);
}

bool WarnLimiter::Allow(std::string_view key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(std::string(key));
  if (it != last_.end()) {
    if (now - it->second < kPeriod) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kMaxKeys) {
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kPeriod; });
    if (last_.size() >= kMaxKeys) last_.clear();
  }
  last_.emplace(std::string(key), now);
  return true;
}

MetricFamily* Transaction::FamilyMap::Find(std::string_view name, size_t hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.at == 0) return nullptr;
    if (s.hash == hash && s.name == name) return order_[s.at - 1];
  }
}

void Transaction::FamilyMap::Put(MetricFamily* fam, size_t hash) {
  if (2 * (order_.size() + 1) > slots_.size()) Grow(std::max<size_t>(32, 2 * slots_.size()));
  const std::string_view name = fam->Name();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.at == 0) {
      order_.push_back(fam);
      s = {.hash = hash, .name = name, .at = static_cast<uint32_t>(order_.size())};
      return;
    }
    if (s.hash == hash && s.name == name) {
      order_[s.at - 1] = fam;
      s.name = name;  // the new family's own text
      return;
    }
  }
}

void Transaction::FamilyMap::Reserve(size_t n) {
  if (2 * n > slots_.size()) Grow(std::bit_ceil(2 * n));
}

void Transaction::FamilyMap::Grow(size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.at == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].at != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool Transaction::ScopeID::operator<(const ScopeID& b) const {
  auto key = [](const ScopeID& s) { return std::tie(s.name, s.version, s.schema_url); };
  if (key(*this) != key(b)) return key(*this) < key(b);
  return std::lexicographical_compare(attributes.begin(), attributes.end(), b.attributes.begin(), b.attributes.end(),
                                      [](const labels::Label& x, const labels::Label& y) {
                                        return std::tie(x.name, x.value) < std::tie(y.name, y.value);
                                      });
}

Transaction::Transaction(const Context& ctx, std::shared_ptr<const AppendableSettings> settings,
                         std::shared_ptr<FamilyPool> pool, std::shared_ptr<BatchMemory> memory,
                         std::shared_ptr<WarnLimiter> warnings)
    : ctx_(ctx),
      settings_(std::move(settings)),
      pool_(std::move(pool)),
      memory_(std::move(memory)),
      warnings_(std::move(warnings)) {
  buf_.reserve(1024);
}

Transaction::~Transaction() {
  if (cache_ != nullptr) {
    if (const scrape::Target* target = scrape::TargetOf(ctx_); target != nullptr && target->Metadata() != nullptr) {
      cache_->Bound(appended_);
      size_t families = 0;
      for (const auto& [rk, scopes] : families_) {
        for (const auto& [scope, fams] : scopes)
          families = std::max({families, fams.classic.size(), fams.native.size()});
      }
      cache_->families = std::min<size_t>(families, size_t{1} << 16);
      target->Metadata()->GiveAppenderState(std::move(cache_));
    }
  }
  if (pool_ == nullptr) return;
  // The next transaction takes them from the back: in the order this one
  // made them, so that a page's families mostly meet their own buffers.
  families_.clear();
  spare_.insert(spare_.end(), std::make_move_iterator(owned_.rbegin()), std::make_move_iterator(owned_.rend()));
  pool_->Give(spare_);
}

std::unique_ptr<MetricFamily> Transaction::TakeFamily(std::string_view name) {
  if (pool_ != nullptr && !took_) {
    spare_ = pool_->Take();
    took_ = true;
  }
  if (spare_.empty()) return std::make_unique<MetricFamily>(name, nullptr, settings_->logger, adding_native_histogram_);
  std::unique_ptr<MetricFamily> fam = std::move(spare_.back());
  spare_.pop_back();
  return fam;
}

Transaction::SeriesCache* Transaction::Cache() {
  if (cache_taken_) return cache_.get();
  cache_taken_ = true;
  const scrape::Target* target = scrape::TargetOf(ctx_);
  if (target == nullptr || target->Metadata() == nullptr) return nullptr;
  std::unique_ptr<scrape::AppenderState> state = target->Metadata()->TakeAppenderState();
  if (auto* c = dynamic_cast<SeriesCache*>(state.get());
      c != nullptr && !c->owner.owner_before(settings_) && !settings_.owner_before(c->owner)) {
    cache_.reset(c);
    (void)state.release();
  } else {
    cache_ = std::make_unique<SeriesCache>();
    cache_->owner = settings_;
  }
  return cache_.get();
}

size_t Transaction::CachedSeries(const scrape::Target& target) {
  if (target.Metadata() == nullptr) return 0;
  std::unique_ptr<scrape::AppenderState> state = target.Metadata()->TakeAppenderState();
  const auto* c = dynamic_cast<const SeriesCache*>(state.get());
  const size_t n = c != nullptr ? c->series.size() : 0;
  target.Metadata()->GiveAppenderState(std::move(state));
  return n;
}

Transaction::SeriesInfo* Transaction::FindSeries(uint64_t ref, const labels::Labels& series) {
  SeriesCache* c = Cache();
  if (ref == 0 || c == nullptr || (ref >> 32) != c->generation) return nullptr;
  const uint64_t index = (ref & 0xffffffffU) - 1;  // a low half of 0 wraps past every index
  if (index >= c->series.size()) return nullptr;
  SeriesInfo& info = c->series[index];
  return SamePackedLabels(c->packed.data() + info.packed_at, info.count, series) ? &info : nullptr;
}

Transaction::SeriesInfo& Transaction::DeriveSeries(const labels::Labels& series) {
  SeriesInfo* info = nullptr;
  if (SeriesCache* c = Cache()) {
    if (c->series.size() >= SeriesCache::kMaxSeries) c->Clear();
    info = &c->series.emplace_back();
    info->ref = (uint64_t{c->generation} << 32) | c->series.size();
    info->packed_at = c->packed.size();
    PackSeriesLabels(series, c->packed);
    info->count = series.size();
  } else {
    if (scratch_ == nullptr) scratch_ = std::make_unique<SeriesInfo>();
    info = scratch_.get();
    *info = SeriesInfo{};
  }
  if (!settings_->external_labels.empty()) {
    labels::Builder b(series);
    for (const labels::Label& l : settings_->external_labels) b.Set(l.name, l.value);
    info->merged = b.Take();
    info->external = true;
  }
  const labels::Labels& ls = info->Labels(series);
  // The three labels every sample is sorted by, in one walk.
  int at = 0;
  for (const labels::Label& l : ls) {
    const std::string_view name = l.name;
    if (name == labels::kMetricName) {
      info->name_at = at;
    } else if (name == labels::kJobLabel) {
      info->job_at = at;
    } else if (name == labels::kInstanceLabel) {
      info->instance_at = at;
    }
    ++at;
  }
  info->name_hash = NameHash{}(SeriesValue(ls, info->name_at));
  if (cache_ != nullptr) {
    info->resource = cache_->ResourceOf(SeriesValue(ls, info->job_at), SeriesValue(ls, info->instance_at));
  }
  ScopeID scope = GetScopeID(ls, info->has_scope_labels);
  if (!(scope == ScopeID{})) info->scope = std::make_unique<ScopeID>(std::move(scope));
  return *info;
}

uint64_t Transaction::SeriesRefOf(SeriesInfo& info, const labels::Labels& ls, tmetric::MetricType type) {
  const int kind = type == tmetric::MetricTypeHistogram ? 1 : type == tmetric::MetricTypeSummary ? 2 : 0;
  const auto bit = static_cast<uint8_t>(1U << kind);
  if ((info.hashed & bit) == 0) {
    info.hashes[kind] = SeriesRef(ls, type, info.has_scope_labels);
    info.hashed |= bit;
  }
  return info.hashes[kind];
}

Error Transaction::InitTransaction(std::string_view job, std::string_view instance) {
  const scrape::Target* target = scrape::TargetOf(ctx_);
  if ((job.empty() || instance.empty()) && target != nullptr) {
    if (job.empty()) job = target->Labels().Get(labels::kJobLabel);
    if (instance.empty()) instance = target->Labels().Get(labels::kInstanceLabel);
  }
  if (job.empty() || instance.empty()) return Error::New("job or instance cannot be found from labels");
  if (!is_new_ && job == cur_.job && instance == cur_.instance) return {};
  ResourceKey rk{std::string(job), std::string(instance)};
  if (!is_new_ && node_resources_.contains(rk)) {
    cur_ = std::move(rk);
    cur_default_families_ = nullptr;
    return {};
  }
  if (target == nullptr) return Error::New("unable to find target in context");
  if (settings_->use_metadata) {
    mc_ = scrape::MetadataOf(ctx_);
    if (mc_ == nullptr) return Error::New("unable to find MetricMetadataStore in context");
  }
  node_resources_[rk] = CreateResource(job, instance, target->DiscoveredLabels());
  cur_ = std::move(rk);
  cur_default_families_ = nullptr;
  is_new_ = false;
  return {};
}

Transaction::Families& Transaction::FamiliesFor(const ResourceKey& rk, const ScopeID& scope, bool default_scope) {
  if (default_scope && &rk == &cur_ && cur_default_families_ != nullptr) return *cur_default_families_;
  Families& fams = families_[rk][scope];
  if (default_scope && &rk == &cur_) cur_default_families_ = &fams;
  return fams;
}

Transaction::ScopeID Transaction::GetScopeID(const labels::Labels& ls, bool& has_scope_labels) const {
  ScopeID id;
  has_scope_labels = false;
  for (const labels::Label& l : ls) {
    if (!l.name.starts_with(kScopePrefix)) continue;
    has_scope_labels = true;
    if (l.name == "otel_scope_name") {
      id.name = l.value;
    } else if (l.name == "otel_scope_version") {
      id.version = l.value;
    } else if (l.name == "otel_scope_schema_url") {
      id.schema_url = l.value;
    } else {
      id.attributes.push_back({l.name.substr(kScopePrefix.size()), l.value});
    }
  }
  return id;
}

uint64_t Transaction::SeriesRef(const labels::Labels& ls, tmetric::MetricType type, bool has_scope_labels) {
  const SkippedLabels skip = type == tmetric::MetricTypeHistogram ? SkippedLabels::kHistogram
                             : type == tmetric::MetricTypeSummary ? SkippedLabels::kSummary
                                                                  : SkippedLabels::kDefault;
  buf_.clear();
  for (const labels::Label& l : ls) {
    if (IsSkippedLabel(skip, l.name)) continue;
    if (has_scope_labels && l.name.starts_with(kScopePrefix)) continue;
    buf_ += l.name;
    buf_ += '\xff';
    buf_ += l.value;
    buf_ += '\xff';
  }
  return XXH3_64bits(buf_.data(), buf_.size());
}

MetricFamily* Transaction::GetOrCreateMetricFamily(const ResourceKey& rk, const ScopeID& scope, bool default_scope,
                                                   HashedName name) {
  Families& fams = FamiliesFor(rk, scope, default_scope);
  if (&fams == last_families_ && adding_native_histogram_ == last_native_ && name.name == last_name_) {
    return last_family_;
  }
  MetricFamily* fam = FindOrCreateFamily(fams, name);
  last_families_ = &fams;
  last_native_ = adding_native_histogram_;
  last_name_ = name.name;
  last_family_ = fam;
  return fam;
}

MetricFamily* Transaction::FindOrCreateFamily(Families& families, HashedName hashed) {
  FamilyMap& fams = families.Of(adding_native_histogram_);
  if (MetricFamily* found = fams.Find(hashed.name, hashed.hash)) return found;
  if (!reserved_) {
    reserved_ = true;
    if (cache_ != nullptr) fams.Reserve(cache_->families);
  }
  const std::string_view name = hashed.name;
  // One store lookup, of the name and else of its family's name, gives
  // both the family the name may belong to and a new family's metadata.
  std::string_view stripped;  // asked for when the name itself is unknown
  auto strip = [&] { return stripped = StripFamilySuffix(name); };
  MetricFamily* existing = nullptr;
  std::unique_ptr<MetricFamily> fam;
  auto resolve = [&](bool name_known, const scrape::Metadata* m) {
    // The family the name belongs to, as MetricFamily names it.
    std::string_view family_name = name_known ? name : stripped;
    if (!name_known && m != nullptr && m->type == scrape::MetricType::Counter && name.ends_with("_created")) {
      buf_.assign(stripped);
      buf_ += "_total";
      family_name = buf_;
    }
    // The name itself was looked up already.
    MetricFamily* of = family_name == name ? nullptr : fams.Find(family_name);
    if (of != nullptr && of->IncludesMetric(name)) {
      existing = of;
    } else {
      fam = TakeFamily(name);
      fam->AssignMetadata(name, stripped, name_known, m);
    }
  };
  const bool known = mc_ != nullptr &&
                     mc_->WithEither(name, strip, [&](bool name_known, const auto& m) { resolve(name_known, &m); });
  if (!known) {
    strip();
    resolve(false, nullptr);
  }
  if (existing != nullptr) return existing;
  fam->Start(name, settings_->logger, adding_native_histogram_);
  MetricFamily* out = fam.get();
  fams.Put(out, out->Name() == name ? hashed.hash : NameHash{}(out->Name()));
  owned_.push_back(std::move(fam));
  return out;
}

void Transaction::AddTargetInfo(const ResourceKey& rk, const labels::Labels& ls) {
  adding_native_histogram_ = false;
  auto it = node_resources_.find(rk);
  if (it == node_resources_.end()) return;
  for (const labels::Label& l : ls) {
    if (l.name == labels::kJobLabel || l.name == labels::kInstanceLabel || l.name == labels::kMetricName) continue;
    Put(it->second, l.name, l.value);
  }
}

bool Transaction::DetectNativeHistogramStaleness(const ResourceKey& rk, const ScopeID& scope, std::string_view name,
                                                 const labels::Labels& ls, int64_t t_ms) {
  if (mc_ == nullptr || mc_->TypeOf(name) != scrape::MetricType::Histogram) return false;
  adding_native_histogram_ = true;
  MetricFamily* fam = GetOrCreateMetricFamily(rk, scope, scope == ScopeID{}, {name, NameHash{}(name)});
  uint64_t ref = SeriesRef(
      ls, fam->Type(),
      !scope.name.empty() || !scope.version.empty() || !scope.schema_url.empty() || !scope.attributes.empty());
  scrape::NativeHistogram stale;
  stale.sum = StaleNaN();
  (void)fam->AddExponentialHistogramSeries(ref, name, ls, t_ms, stale);
  return true;
}

Result<uint64_t> Transaction::Append(uint64_t ref, const labels::Labels& series, int64_t start_ms, int64_t timestamp_ms,
                                     double value, const scrape::NativeHistogram* histogram,
                                     const scrape::AppendOptions& opts) {
  if (ctx_.Err()) return Error::New("transaction aborted");
  ++appended_;
  SeriesInfo* found = FindSeries(ref, series);
  SeriesInfo& info = found != nullptr ? *found : DeriveSeries(series);
  const labels::Labels& ls = info.Labels(series);
  const std::string_view metric_name = SeriesValue(ls, info.name_at);
  const ScopeID& scope = info.Scope();
  // Consecutive series of one job and instance find the resource set.
  if (info.resource < 0 || info.resource != cur_resource_) {
    cur_resource_ = -1;
    if (Error err = InitTransaction(SeriesValue(ls, info.job_at), SeriesValue(ls, info.instance_at))) return err;
    cur_resource_ = info.resource;
  }
  if (metric_name.empty()) return Error::New("metricName not found from labels");
  // The zero sample the engine puts at a series' start (start-timestamp
  // zero ingestion) only says when the series started, which the sample
  // after it carries too. Added, it would take the series' group with the
  // start as its time, and the real sample would then be refused.
  if (start_ms != 0 && timestamp_ms == start_ms &&
      (histogram != nullptr ? histogram->count == 0 && histogram->count_float == 0 : value == 0)) {
    return info.ref;
  }
  const ResourceKey& rk = cur_;

  MetricFamily* fam = nullptr;
  uint64_t series_ref = 0;
  if (histogram != nullptr) {
    adding_native_histogram_ = true;
    fam = GetOrCreateMetricFamily(rk, scope, info.scope == nullptr, {metric_name, info.name_hash});
    series_ref = SeriesRefOf(info, ls, fam->Type());
    if (start_ms != 0) fam->AddCreationTimestamp(series_ref, ls, start_ms, timestamp_ms, &info.group);
    if (Error err = fam->AddExponentialHistogramSeries(series_ref, metric_name, ls, timestamp_ms, *histogram,
                                                       &info.group)) {
      settings_->logger.Warn("failed to add histogram datapoint",
                             {ErrorField(err), {"metric_name", std::string(metric_name)}, {"labels", ls.String()}});
      return info.ref;
    }
  } else {
    adding_native_histogram_ = false;
    if (metric_name == "up" && value != 1 && !IsStaleNaN(value)) {
      if (value != 0) {
        settings_->logger.Warn("The 'up' metric contains invalid value",
                               {{"value", value}, {"scrape_timestamp", timestamp_ms}, {"target_labels", ls.String()}});
      } else {
        const scrape::Target* target = scrape::TargetOf(ctx_);
        Error last = target != nullptr ? target->Status().last_error : Error();
        int64_t left_out = 0;
        if (last && warnings_ != nullptr && Is(last, scrape::ErrLookupNotStarted())) {
          if (warnings_->AllowUnstartedLookup(left_out)) {
            // Past the sampler: the count left out stays whole.
            settings_->logger.Unsampled().Warn("Failed to scrape Prometheus endpoint",
                                               {ErrorField(last),
                                                {"scrape_timestamp", timestamp_ms},
                                                {"target_labels", ls.String()},
                                                {"left_out", left_out}});
          }
        } else if (last) {
          settings_->logger.Warn(
              "Failed to scrape Prometheus endpoint",
              {ErrorField(last), {"scrape_timestamp", timestamp_ms}, {"target_labels", ls.String()}});
        } else {
          settings_->logger.Warn("Failed to scrape Prometheus endpoint",
                                 {{"scrape_timestamp", timestamp_ms}, {"target_labels", ls.String()}});
        }
      }
    }
    if (metric_name == "target_info") {
      AddTargetInfo(rk, ls);
      return info.ref;
    }
    if (IsStaleNaN(value) && DetectNativeHistogramStaleness(rk, scope, metric_name, ls, timestamp_ms)) {
      return info.ref;
    }
    fam = GetOrCreateMetricFamily(rk, scope, info.scope == nullptr, {metric_name, info.name_hash});
    series_ref = SeriesRefOf(info, ls, fam->Type());
    if (start_ms != 0) fam->AddCreationTimestamp(series_ref, ls, start_ms, timestamp_ms, &info.group);
    if (Error err = fam->AddSeries(series_ref, metric_name, ls, timestamp_ms, value, &info.group)) {
      settings_->logger.Warn("failed to add datapoint",
                             {ErrorField(err), {"metric_name", std::string(metric_name)}, {"labels", ls.String()}});
      return info.ref;
    }
  }
  for (const scrape::Exemplar& e : opts.exemplars) fam->AddExemplar(series_ref, e);
  return info.ref != 0 ? info.ref : series_ref;
}

Result<tmetric::Metrics> Transaction::GetMetrics() {
  if (families_.empty()) return Error::New("there's no data to build");
  tmetric::Metrics md = tmetric::NewMetrics();
  const void* memory_key = scrape::TargetOf(ctx_);
  if (memory_ != nullptr && memory_key != nullptr) memory_->Start(memory_key, md);
  tmetric::ResourceMetricsSlice rms = md.ResourceMetrics();
  AttributeKeys keys;
  for (auto& [rk, scopes] : families_) {
    auto res = node_resources_.find(rk);
    if (res == node_resources_.end()) continue;
    tmetric::ResourceMetrics rm = rms.AppendEmpty();
    tcommon::Map attrs = rm.Resource().Attributes();
    attrs.EnsureCapacity(static_cast<int>(res->second.size()));
    for (const labels::Label& l : res->second) attrs.PutStr(l.name, l.value);
    tmetric::ScopeMetricsSlice sms = rm.ScopeMetrics();
    for (auto& [scope, fams] : scopes) {
      tmetric::ScopeMetrics sm = sms.AppendEmpty();
      if (scope == ScopeID{}) {
        sm.Scope().SetName(kDefaultScopeName);
        sm.Scope().SetVersion(settings_->build_version);
      } else {
        sm.Scope().SetName(scope.name);
        sm.Scope().SetVersion(scope.version);
        if (!scope.schema_url.empty()) sm.SetSchemaUrl(scope.schema_url);
        for (const labels::Label& l : scope.attributes) sm.Scope().Attributes().PutStr(l.name, l.value);
      }
      tmetric::MetricSlice ms = sm.Metrics();
      ms.EnsureCapacity(static_cast<int>(fams.classic.size() + fams.native.size()));
      for (FamilyMap* m : {&fams.classic, &fams.native}) {
        for (MetricFamily* fam : m->InOrder()) {
          fam->AppendMetric(ms, settings_->trim_suffixes, &keys);
          if (fam->InvalidPoints() != 0) WarnInvalidPoints(*fam);
        }
      }
    }
  }
  rms.RemoveIf([](const tmetric::ResourceMetrics& rm) {
    tmetric::ScopeMetricsSlice sms = rm.ScopeMetrics();
    for (int i = 0; i < sms.Len(); ++i) {
      if (sms.At(i).Metrics().Len() > 0) return false;
    }
    return true;
  });
  if (memory_ != nullptr && memory_key != nullptr) memory_->Note(memory_key, md);
  return md;
}

void Transaction::WarnInvalidPoints(const MetricFamily& fam) {
  const scrape::Target* target = scrape::TargetOf(ctx_);
  const std::string url = target != nullptr ? target->URL() : std::string();
  if (warnings_ != nullptr && !warnings_->Allow(url + '\n' + fam.Name())) return;
  settings_->logger.Warn("Dropping invalid histogram data points",
                         {{"metric_name", fam.Name()},
                          {"target", url},
                          {"reason", std::string(fam.InvalidReason())},
                          {"dropped_points", static_cast<int64_t>(fam.InvalidPoints())}});
}

Error Transaction::Commit() {
  if (is_new_) return {};
  Context op = settings_->obsrecv ? settings_->obsrecv->StartMetricsOp(ctx_) : ctx_;
  Result<tmetric::Metrics> md = GetMetrics();
  if (!md.ok()) {
    if (settings_->obsrecv) settings_->obsrecv->EndMetricsOp(op, "prometheus", 0, md.error());
    return md.error();
  }
  int64_t points = md->DataPointCount();
  if (points == 0) return {};
  Error err = settings_->sink->ConsumeMetrics(op, *md);
  if (settings_->obsrecv) settings_->obsrecv->EndMetricsOp(op, "prometheus", points, err);
  return err;
}

}  // namespace quarnel::prometheusreceiver
