// The scrape engine's targets and the append interface that every scrape
// writes through.
//
// Each scrape of a target opens one Appender from the Appendable, appends
// the page's samples (their labels final: the target's merged in, metric
// relabelling applied), then the report series (up, scrape_duration_seconds
// ...) and stale markers, and ends it with Commit. When an append fails, the
// scrape's samples are given up with Rollback and a fresh appender takes the
// report series and stale markers alone.
//
// The context an appender is opened with carries the target (TargetOf) and,
// when the engine passes metadata, the target's metadata store
// (MetadataOf): type, help and unit per family as the target's pages gave
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text_hash.h"
#include "internal/promengine/labels/labels.h"
#include "internal/promengine/textparse/parser.h"

namespace quarnel::promengine::scrape {

using textparse::MetricType;
using NativeHistogram = textparse::NativeHistogram;

struct Metadata {
  MetricType type = MetricType::Unknown;
  std::string help{};
  std::string unit{};
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// What an appender keeps about one target from one scrape to the next
// (see MetadataStore::TakeAppenderState).
class AppenderState {
 public:
  virtual ~AppenderState() = default;
};

// The metadata of one target's families, by family name. Written by the
// target's scrape loop, read by appenders and the API at the same time.
class MetadataStore {
 public:
  std::optional<Metadata> Get(std::string_view family) const;
  bool Has(std::string_view family) const;
  // The family's type, without copying its texts.
  std::optional<MetricType> TypeOf(std::string_view family) const;
  // Calls f(const Metadata&) under the store's lock when the family is
  // known; f must not call the store.
  template <class F>
  bool With(std::string_view family, F&& f) const {
    std::lock_guard lock(mu_);
    auto it = families_.find(family);
    if (it == families_.end()) return false;
    f(it->second.meta);
    return true;
  }
  // Calls f(bool first_known, const Metadata&) under the store's lock for
  // the first of two names the store knows: `first`, else second() (asked
  // only then); false when it knows neither. f must not call the store.
  template <class S, class F>
  bool WithEither(std::string_view first, S&& second, F&& f) const {
    std::lock_guard lock(mu_);
    const Element* e = Find(first);
    const bool first_known = e != nullptr;
    if (!first_known) {
      const std::string_view other = second();
      if (other == first) return false;
      e = Find(other);
      if (e == nullptr) return false;
    }
    f(first_known, e->second.meta);
    return true;
  }
  // Every family in name order.
  std::vector<std::pair<std::string, Metadata>> List() const;
  size_t size() const;

  void Set(std::string_view family, const Metadata& m);

  // The families of one page replace those of the page before, line by
  // line as the target's loop reads them: a family's first TYPE, HELP or
  // UNIT line of the page starts it anew, then edit(Metadata&) applies the
  // line (under the store's lock). Gives the family's name and metadata as
  // stored, valid until EndPage; only the loop writes them.
  void BeginPage();
  template <class F>
  std::pair<std::string_view, const Metadata*> Declare(std::string_view family, F&& edit) {
    std::lock_guard lock(mu_);
    // A family's lines mostly follow each other: the one declared last is
    // not searched for again; and a page mostly declares the families of
    // the page before in the same order: the one that came next then is
    // compared before a search.
    if (declared_ == nullptr || declared_->first != family) {
      Element* e = nullptr;
      if (cursor_ < last_order_.size() && last_order_[cursor_]->first == family) {
        e = last_order_[cursor_++];
      } else if (auto it = families_.find(family); it != families_.end()) {
        e = &*it;
        // The page left the last one's order here: expect what followed
        // this family then.
        if (e->second.pos < last_order_.size() && last_order_[e->second.pos] == e) cursor_ = e->second.pos + 1;
      } else {
        e = &*families_.emplace(std::string(family), Entry{.meta = {}, .generation = generation_ - 1}).first;
      }
      if (e->second.generation != generation_) {
        Metadata& m = e->second.meta;  // emptied, its texts' buffers kept
        m.type = MetricType::Unknown;
        m.help.clear();
        m.unit.clear();
        e->second.generation = generation_;
        e->second.pos = next_order_.size();
        next_order_.push_back(e);
      }
      declared_ = e;
    }
    edit(declared_->second.meta);
    return {declared_->first, &declared_->second.meta};
  }
  // The page was read to its end: the families it did not declare go.
  void EndPage();

  // A slot where the target's appender keeps what it learnt about the
  // target's series from one scrape to the next; it goes with the store,
  // that is with the target. One holder at a time: Take leaves the slot
  // empty until Give.
  std::unique_ptr<AppenderState> TakeAppenderState();
  void GiveAppenderState(std::unique_ptr<AppenderState> state);

 private:
  struct Entry {
    Metadata meta;
    uint64_t generation = 0;  // the page that declared it last
    size_t pos = 0;           // where in that page's order of families
  };
  using Element = std::pair<const std::string, Entry>;
  // The family's element, or null; under the lock. The samples of a page
  // mostly follow their family's lines: the family declared last is
  // compared before a search.
  const Element* Find(std::string_view family) const {
    if (declared_ != nullptr && declared_->first == family) return declared_;
    auto it = families_.find(family);
    return it != families_.end() ? &*it : nullptr;
  }
  // The families in the order the last page read to its end declared them,
  // and those of the page being read so far (elements of families_, which
  // only EndPage erases); the family expected next is last_order_[cursor_].
  std::vector<Element*> last_order_;
  std::vector<Element*> next_order_;
  size_t cursor_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> families_;
  uint64_t generation_ = 0;
  // The family Declare gave last during this page (an element of families_).
  std::pair<const std::string, Entry>* declared_ = nullptr;
  std::mutex state_mu_;
  std::unique_ptr<AppenderState> appender_state_;
};

enum class Health : uint8_t { Unknown, Up, Down };
// "unknown", "up", "down".
std::string_view HealthName(Health h);

// What the last scrape of a target left.
struct ScrapeStatus {
  Health health = Health::Unknown;
  Error last_error{};
  std::chrono::system_clock::time_point last_scrape{};
  std::chrono::nanoseconds last_duration{0};
};

// One scrape target: its labels and URL fixed when it is made, its status
// written by its loop. Shared by the loop, the pool and readers.
class Target {
 public:
  Target(labels::Labels labels, labels::Labels discovered, std::string url, std::chrono::milliseconds interval,
         std::chrono::milliseconds timeout);

  const labels::Labels& Labels() const { return labels_; }
  const labels::Labels& DiscoveredLabels() const { return discovered_; }
  const std::string& URL() const { return url_; }
  std::chrono::milliseconds Interval() const { return interval_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  // Stable for the same labels and URL: the target's identity in its pool.
  uint64_t Hash() const { return hash_; }

  // How far into each interval the target is scraped: the hash, mixed with
  // the engine's seed, modulo the interval, so that the targets of a pool
  // spread over the interval and each keeps its place across restarts.
  std::chrono::nanoseconds Offset(uint64_t seed) const;

  ScrapeStatus Status() const;
  void SetStatus(ScrapeStatus status);

  const std::shared_ptr<MetadataStore>& Metadata() const { return metadata_; }

 private:
  labels::Labels labels_;
  labels::Labels discovered_;
  std::string url_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  uint64_t hash_;
  std::shared_ptr<MetadataStore> metadata_ = std::make_shared<MetadataStore>();
  mutable std::mutex mu_;
  ScrapeStatus status_;
};

struct Exemplar {
  labels::Labels labels{};
  double value = 0;
  std::optional<int64_t> timestamp_ms{};
};

struct AppendOptions {
  // The family the sample belongs to as the page declared it ("" when the
  // page gave no TYPE, HELP or UNIT for it), with its metadata.
  std::string_view metric_family_name{};
  const Metadata* metadata = nullptr;
  std::span<const Exemplar> exemplars{};
};

// One scrape's transaction, used by one task.
class Appender {
 public:
  virtual ~Appender() = default;
  // ref: the series reference this appendable returned for the same series
  // (the same labels) at an earlier append, or 0. It is a hint: any value
  // may come, stale or made up, and a ref the appender cannot vouch for
  // counts as 0. start_ms: the series' start (created) time in milliseconds, 0 when
  // unknown. histogram: null for a float sample (value), else the native
  // histogram (float_counts tells the two kinds apart). Returns the series
  // reference to pass next time.
  virtual Result<uint64_t> Append(uint64_t ref, const labels::Labels& series, int64_t start_ms, int64_t timestamp_ms,
                                  double value, const NativeHistogram* histogram, const AppendOptions& opts) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

class Appendable {
 public:
  virtual ~Appendable() = default;
  // A fresh transaction for one scrape; ctx carries the target.
  virtual std::unique_ptr<Appender> NewAppender(const Context& ctx) = 0;
};

// The target and metadata store an appender's context carries; null when
// absent.
const Target* TargetOf(const Context& ctx);
const MetadataStore* MetadataOf(const Context& ctx);
// ctx with the target and (when pass_metadata) its metadata store.
Context WithTarget(const Context& ctx, std::shared_ptr<const Target> target, bool pass_metadata);

}  // namespace quarnel::promengine::scrape
