/*
 * Keeps what a target's pages said about its metric families, and the target's identity, status
 * and place in the interval. A page is read as BeginPage, then Declare per line, then EndPage; the
 * generation number marks which families the current page declared, and EndPage drops the rest.
 * WithTarget puts the target and its store into a context, from which TargetOf and MetadataOf read
 * them back.
 */
#include <xxhash.h>

#include <algorithm>
#include <utility>

#include "internal/promengine/scrape/scrape.h"

namespace quarnel::promengine::scrape {
namespace {

// A type of its own, because the context looks values up by type. The shared_ptr shares ownership
// of the target, while TargetOf hands out a bare pointer that owns nothing.
struct TargetValue {
  std::shared_ptr<const Target> target;
};
struct MetadataValue {
  std::shared_ptr<const MetadataStore> store;
};

}  // namespace

std::optional<Metadata> MetadataStore::Get(std::string_view family) const {
  std::lock_guard lock(mu_);
  auto it = families_.find(family);
  if (it == families_.end()) return std::nullopt;
  return it->second.meta;
}

bool MetadataStore::Has(std::string_view family) const {
  std::lock_guard lock(mu_);
  return families_.find(family) != families_.end();
}

std::optional<MetricType> MetadataStore::TypeOf(std::string_view family) const {
  std::lock_guard lock(mu_);
  auto it = families_.find(family);
  if (it == families_.end()) return std::nullopt;
  return it->second.meta.type;
}

// Copies under the lock and sorts after it, so that the sort does not hold up the scrape loop. The
// map has no order of its own.
std::vector<std::pair<std::string, Metadata>> MetadataStore::List() const {
  std::vector<std::pair<std::string, Metadata>> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(families_.size());
    for (const auto& [name, e] : families_) out.emplace_back(name, e.meta);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

size_t MetadataStore::size() const {
  std::lock_guard lock(mu_);
  return families_.size();
}

// A new family takes the current generation: set during page 5, it outlives that page's EndPage,
// but goes at the end of page 6 unless page 6 declares it. A known family keeps its generation.
void MetadataStore::Set(std::string_view family, const Metadata& m) {
  std::lock_guard lock(mu_);
  auto it = families_.find(family);
  if (it == families_.end()) {
    families_.emplace(std::string(family), Entry{.meta = m, .generation = generation_});
  } else {
    it->second.meta = m;
  }
}

// Raising the generation makes every family count as undeclared. last_order_ stays as the guess
// for this page, while clearing next_order_ drops what a page that never reached EndPage had
// gathered.
void MetadataStore::BeginPage() {
  std::lock_guard lock(mu_);
  ++generation_;
  declared_ = nullptr;
  next_order_.clear();
  cursor_ = 0;
}

void MetadataStore::EndPage() {
  std::lock_guard lock(mu_);
  // Reset before the erase below, which may free the element it points to.
  declared_ = nullptr;
  // next_order_ holds each family the page declared once: when that is
  // all of them, none goes, and they need not be walked.
  if (next_order_.size() != families_.size()) {
    // With 3 families stored and 2 declared, the sizes differ and the walk erases the one with an
    // older generation.
    std::erase_if(families_, [this](const auto& kv) { return kv.second.generation != generation_; });
  }
  // Every family left was declared by this page: its order is the next
  // page's guess.
  last_order_.swap(next_order_);
  // After the swap this holds the page before's pointers, some perhaps to erased families;
  // clearing does not follow them.
  next_order_.clear();
  cursor_ = 0;
}

std::unique_ptr<AppenderState> MetadataStore::TakeAppenderState() {
  std::lock_guard lock(state_mu_);
  return std::exchange(appender_state_, nullptr);
}

void MetadataStore::GiveAppenderState(std::unique_ptr<AppenderState> state) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::unique_ptr<AppenderState> old;  // released outside the lock
  std::lock_guard lock(state_mu_);
  old = std::exchange(appender_state_, std::move(state));
}

std::string_view HealthName(Health h) {
  switch (h) {
    case Health::Up: return "up";
    case Health::Down: return "down";
    case Health::Unknown: break;
  }
  return "unknown";
}

Target::Target(labels::Labels labels, labels::Labels discovered, std::string url, std::chrono::milliseconds interval,
               std::chrono::milliseconds timeout)
    : labels_(std::move(labels)),
      discovered_(std::move(discovered)),
      url_(std::move(url)),
      interval_(interval),
      timeout_(timeout) {
  const uint64_t h = labels_.Hash();
  // The labels' hash seeds the URL's, so a change in either gives another identity. It reads url_,
  // as the parameter url has been moved from.
  hash_ = XXH64(url_.data(), url_.size(), h);
}

std::chrono::nanoseconds Target::Offset(uint64_t seed) const {
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  // Also keeps the modulo below from dividing by zero.
  if (interval <= 0) return std::chrono::nanoseconds(0);
  // For a 15 s interval, a mixed hash of 40,000,000,000 leaves 10,000,000,000 ns, so the target is
  // scraped 10 s into each interval.
  return std::chrono::nanoseconds(static_cast<int64_t>((hash_ ^ seed) % static_cast<uint64_t>(interval)));
}

ScrapeStatus Target::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Target::SetStatus(ScrapeStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

const Target* TargetOf(const Context& ctx) {
  const TargetValue* v = ctx.Value<TargetValue>();
  return v == nullptr ? nullptr : v->target.get();
}

const MetadataStore* MetadataOf(const Context& ctx) {
  const MetadataValue* v = ctx.Value<MetadataValue>();
  return v == nullptr ? nullptr : v->store.get();
}

Context WithTarget(const Context& ctx, std::shared_ptr<const Target> target, bool pass_metadata) {
  // Fetched before target is moved from on the next line. The target must not be null.
  std::shared_ptr<const MetadataStore> store = target->Metadata();
  Context out = ctx.WithValue(TargetValue{std::move(target)});
  if (pass_metadata) out = out.WithValue(MetadataValue{std::move(store)});
  return out;
}

}  // namespace quarnel::promengine::scrape
