// The scrape loop of one target: a task that scrapes the target every
// interval, at its own offset into the interval, and writes each scrape
// through one appender. Loops run on the workers of a Scheduler that many
// loops share (LoopOptions::scheduler), not on a thread of their own.
//
// A scrape asks with the job's Accept header (and gzip unless the job turns
// compression off), gives up after the target's timeout, reads at most the
// job's body limit of inflated bytes (config::kMaxInflatedBodyBytes when
// the job sets none), parses with the job's sample and label limits counted
// while parsing, and appends every sample with the target's labels merged
// in and metric relabelling applied. Then, in the same appender:
//   - a stale marker (textparse::StaleNaN) for every series of the last
//     scrape that this one did not write; a failed scrape writes none of the
//     page's series, so every series of the last scrape goes stale;
//   - the report series up, scrape_duration_seconds, scrape_samples_scraped,
//     scrape_samples_post_metric_relabeling and scrape_series_added (a
//     scrape given up reports none of its samples as written).
// Samples with a timestamp of their own get no stale markers unless the job
// sets track_timestamps_staleness. The series remembered for stale markers
// are bounded (LoopOptions::max_tracked_series); series past the bound are
// written but not remembered.
//
// Failure texts (the target's last error and the log):
//   "Get \"<url>\": <transport error>"        the request failed or timed out
//   "server returned HTTP status <code>"
//   "body size limit exceeded"
//   "<content type error>"                     textparse::FormatForContentType
//   "<line and column>: <parser message>"      a refused page or a passed limit
//   the appender's error
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/loss_log.h"
#include "internal/promengine/config/config.h"
#include "internal/promengine/scrape/lookups.h"
#include "internal/promengine/scrape/scheduler.h"
#include "internal/promengine/scrape/scrape.h"

namespace quarnel::nethttp {
class RoundTripper;
}

namespace quarnel::promengine::scrape {

// The series one loop remembers for stale markers, at most.
inline constexpr size_t kMaxTrackedSeries = size_t{1} << 20;

struct LoopOptions {
  std::shared_ptr<nethttp::RoundTripper> client{};
  std::shared_ptr<Appendable> appendable{};
  Logger logger{};
  // Where a refused commit is logged, shared by the loops of a manager
  // (one record a second with the sums); logger's warning when unset.
  std::shared_ptr<LossLog> losses{};
  std::shared_ptr<const config::ScrapeConfig> job{};
  // Sent as User-Agent when not empty.
  std::string user_agent{};
  // Put the target's metadata store into every appender's context.
  bool pass_metadata = true;
  // Hand each series' created timestamp to the appender as its start, and
  // write a zero sample at that start before a series' first sample after
  // it (a zero histogram of the same schema for a native histogram).
  bool start_timestamps = false;
  // Mixed into every target's offset.
  uint64_t jitter_seed = 0;
  // Scrape at once instead of at the target's offset.
  bool skip_offsetting = false;
  // When set, the first scrape comes this long after the start instead of
  // at the target's offset.
  std::optional<std::chrono::milliseconds> initial_offset{};
  size_t max_tracked_series = kMaxTrackedSeries;
  // Runs the loop's scrapes; when unset, the loop makes one of its own with
  // a single worker.
  std::shared_ptr<Scheduler> scheduler{};
  // Where the client looks names up (its LookedUp taken first), when it
  // does: a scheduled scrape of a target named so waits for the lookup
  // there before it asks, holding no worker meanwhile.
  std::shared_ptr<Lookups> lookups{};
};

// What one scrape did.
struct ScrapeResult {
  Error error{};
  size_t samples = 0;        // samples the page held, as far as it was read
  size_t post_relabel = 0;   // samples appended after metric relabelling (0 when given up)
  size_t series_added = 0;   // of those, series the last scrape did not write
  size_t stale_markers = 0;  // series of the last scrape marked stale
  std::chrono::nanoseconds duration{0};
};

class Loop final : private Scheduler::Task {
 public:
  Loop(std::shared_ptr<Target> target, LoopOptions opts);
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the loop's task: its first scrape is at the target's offset.
  // Fails when the scheduler cannot start a thread (the loop is then not
  // running, and may be started again).
  Error Start();
  bool Running() const { return started_; }
  // Asks the task to stop (an ongoing scrape is abandoned) without waiting.
  void RequestStop();
  // Stops the task and waits for it; then, when asked, scrapes once more
  // and writes stale markers for every series the loop wrote last (the
  // report series included), as for a target that went away.
  void Stop(bool final_scrape, bool stale_markers);

  // One scrape at `now` on the caller's task (while the loop's own task is
  // not running).
  ScrapeResult ScrapeOnce(std::chrono::system_clock::time_point now);

  const std::shared_ptr<Target>& GetTarget() const { return target_; }
  // Until cleared (with an empty error) every scrape fails with err without
  // asking the target.
  void SetForcedError(Error err);
  // Takes over what a stopped loop of the same target wrote last, so that
  // its series still go stale when they vanish.
  void InheritSeries(Loop& stopped);

 private:
  struct Page;
  // One scheduled scrape; returns the time of the next one.
  std::optional<Scheduler::TimePoint> RunOnce() override;
  // One series by its final labels, as the last scrapes wrote it: every
  // text on a page whose labels come out the same shares it.
  struct Series {
    labels::Labels labels;
    uint64_t hash = 0;     // labels.Hash()
    uint64_t seen = 0;     // the scrape that wrote it last
    uint64_t before = 0;   // the one before that
    uint64_t counted = 0;  // the scrape that counted it as added
    uint64_t marked = 0;   // the scrape that wrote its stale marker
    uint64_t ref = 0;      // what the appender returned for it last
    int64_t created = 0;   // the start its zero sample was written for
    uint32_t texts = 0;    // entries of series_ that name it
    bool tracked = false;  // it gets a stale marker when it vanishes
  };
  // One series text of the page (its bytes as the parser gives them) as
  // the last scrapes saw it: its series (null when metric relabelling drops
  // it), and the scrape that met it last.
  struct Text {
    Series* series = nullptr;
    uint64_t seen = 0;  // the scrape that met it last
    size_t pos = 0;     // its place in the page order of scrape `seen`
  };
  using SeriesEntry = std::pair<const std::string, Text>;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct KeyHash {
    size_t operator()(uint64_t h) const { return static_cast<size_t>(h); }
  };

  // Wakes the loop's task when the lookup it waits for settles; a notice
  // of an earlier wait, or one after the loop ended, does nothing.
  struct Waker {
    std::mutex mu;
    Scheduler* scheduler = nullptr;  // null once the loop ends
    Scheduler::Task* task = nullptr;
    uint64_t waiting = 0;  // the wait it wakes the task for (0: none)
    void Wake(uint64_t wait);
  };
  // The scheduled scrape begun at `began`; false when it waits for its
  // lookup first (the task then runs again at `at` at the latest, or when
  // the lookup settles).
  bool BeginLookup(Scheduler::TimePoint began, Scheduler::TimePoint& at, std::optional<LookedUp>& looked_up);
  ScrapeResult ScrapeAt(std::chrono::system_clock::time_point now, Scheduler::TimePoint start,
                        std::optional<LookedUp> looked_up);
  std::chrono::nanoseconds FirstWait() const;
  Error Fetch(const Context& ctx, Page& page);
  Error AppendPage(Appender& app, const Page& page, int64_t ts, ScrapeResult& res);
  // A text not remembered, of the parser's sample: its labels relabelled,
  // its series found or made (fresh holds it when no more are remembered),
  // the text remembered while there is room (entry then points at it).
  // Null when metric relabelling drops the sample.
  Series* AddText(const textparse::Parser& p, std::string_view key, Series& fresh, SeriesEntry*& entry);
  // Stale markers for the series the last scrape wrote and this one did
  // not (none of them when this one failed).
  void AppendStale(Appender& app, int64_t ts, bool failed, ScrapeResult& res);
  Error AppendReport(Appender& app, int64_t ts, const ScrapeResult& res, double value_of_up);
  void WriteStaleForAll(std::chrono::system_clock::time_point now);
  // Logs a commit of `samples` that the appender refused.
  void CommitFailed(int64_t samples, const Error& err) const;
  // The series whose final labels are `l` (hash h), or null.
  Series* FindSeries(uint64_t h, const labels::Labels& l);
  // Forgets one text of the last scrape; its series goes with its last text.
  void EraseText(SeriesEntry* entry);
  void ForgetAll();
  // A page given up halfway (the loop's stop cut it short): its marks go,
  // so that the last scrape's series are what the next comparison sees.
  void GiveUpPage();

  std::shared_ptr<Target> target_;
  LoopOptions opts_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<Scheduler> scheduler_;
  bool started_ = false;
  // When the scheduled scrape was due (the schedule's ticks).
  Scheduler::TimePoint next_{};
  // The name the scrapes look up ("" when none: an address, localhost, or
  // no LoopOptions::lookups), the scheduled scrape's wait for it, when the
  // scrape began, and how the waiting task is woken.
  std::string lookup_host_;
  Lookups::Wait lookup_wait_;
  Scheduler::TimePoint began_{};
  std::chrono::system_clock::time_point began_at_{};
  uint64_t waits_ = 0;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  // Touched only by the scraping task. Holds the series texts of the last
  // scrape (at most max_tracked_series), so that a series seen again reuses
  // its labels and a series gone gets its stale marker.
  std::unordered_map<std::string, Text, TextHash, std::equal_to<>> series_;
  // The series the texts name, by their final labels' hash: found only
  // when a text is new, so that two spellings of one label set are one
  // series.
  std::unordered_multimap<uint64_t, Series, KeyHash> by_labels_;
  // The remembered texts of the last scrape and of this one in page order
  // (entries of series_; every entry is in the last scrape's): a page
  // mostly repeats the last one's order, so the next text expected is
  // compared before series_ is searched.
  std::vector<SeriesEntry*> order_;
  std::vector<SeriesEntry*> next_order_;
  uint64_t scrape_ = 0;       // the current scrape's number
  uint64_t last_scrape_ = 0;  // the last scrape that wrote its page (0: none)
  // Series with stale markers the scrape wrote (of by_labels_): how many the
  // current page has written, how many the last one had, and how many of
  // those the current page wrote again. When all of them, no series needs
  // a marker.
  size_t tracked_now_ = 0;
  size_t tracked_last_ = 0;
  size_t tracked_again_ = 0;
  // Series a loop of the same target wrote last under other settings; they
  // go stale unless the next scrape writes them again.
  std::vector<labels::Labels> inherited_;
  std::unordered_set<uint64_t> written_;  // final label hashes, while inherited_ is not empty
  std::string text_;                      // scratch: a series' text where the parser gives none
  std::vector<labels::Labels> report_labels_;
  std::vector<uint64_t> report_refs_;  // what the appender returned for each
  std::unique_ptr<uint8_t[]> body_;    // the page being read and parsed
  size_t last_body_size_ = 0;          // the last page read whole, in bytes
  bool wrote_report_ = false;
  std::mutex forced_mu_;
  Error forced_;
};

}  // namespace quarnel::promengine::scrape
