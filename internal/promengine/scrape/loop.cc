#include "internal/promengine/scrape/loop.h"

#include <arpa/inet.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "internal/base/ascii.h"
#include "internal/base/resolve.h"
#include "internal/compress/compress.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/relabel/target.h"
#include "internal/promengine/scrape/histogram.h"
#include "internal/promengine/textparse/negotiate.h"

namespace quarnel::promengine::scrape {
namespace {

using Clock = std::chrono::system_clock;

struct ReportSeries {
  std::string_view name;
  std::string_view help;
};
constexpr ReportSeries kReport[] = {
    {"up", "Health of the scrape target. 1 if the instance is reachable, or 0 if the scrape failed."},
    {"scrape_duration_seconds", "Duration of the scrape in seconds."},
    {"scrape_samples_scraped", "The number of samples the target exposed."},
    {"scrape_samples_post_metric_relabeling", "The number of samples remaining after metric relabeling was applied."},
    {"scrape_series_added", "The approximate number of new series in this scrape."},
};

int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Seconds(std::chrono::milliseconds d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(d.count()) / 1000.0);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// The family a sample of `name` belongs to when the page last declared
// `family`: the name itself or the name with one of the formats' suffixes.
bool InFamily(std::string_view name, std::string_view family) {
  if (family.empty() || name.size() < family.size() || name.substr(0, family.size()) != family) return false;
  const std::string_view rest = name.substr(family.size());
  switch (rest.size()) {
    case 0: return true;
    case 4: return rest == "_sum";
    case 5: return rest == "_info";
    case 6: return rest == "_count" || rest == "_total" || rest == "_gsum";
    case 7: return rest == "_bucket" || rest == "_gcount";
    case 8: return rest == "_created";
    default: return false;
  }
}

void AppendPart(std::string& out, std::string_view part) {
  const uint32_t n = static_cast<uint32_t>(part.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(part);
}

// The job the report series are labelled with: the target's labels win,
// and no metric relabelling applies.
const config::ScrapeConfig& ReportJob() {
  static const config::ScrapeConfig job{};
  return job;
}

// The name a scrape of url looks up: its host, unless that is an address,
// localhost or a name under it (the client looks none of them up).
std::string NameToLookUp(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return "";
  std::string_view authority = url.substr(at + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);
  if (authority.starts_with('[')) return "";  // an IPv6 address
  const std::string host = AsciiLower(authority.substr(0, authority.rfind(':')));
  in_addr v4{};
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") ||
      ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return "";
  }
  return host;
}

}  // namespace

void Loop::Waker::Wake(uint64_t wait) {
  std::lock_guard lock(mu);
  if (scheduler == nullptr || wait != waiting) return;
  waiting = 0;
  scheduler->Wake(task);
}

struct Loop::Page {
  std::string content_type;
  std::string_view body;
};

size_t Loop::TextHash::operator()(std::string_view s) const { return XXH3_64bits(s.data(), s.size()); }

Loop::Loop(std::shared_ptr<Target> target, LoopOptions opts)
    : target_(std::move(target)), opts_(std::move(opts)), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = ctx_.WithCancel();
  for (const ReportSeries& r : kReport) {
    labels::Labels name{{std::string(labels::kMetricName), std::string(r.name)}};
    report_labels_.push_back(*relabel::MutateSampleLabels(name, target_->Labels(), ReportJob()));
  }
  report_refs_.assign(report_labels_.size(), 0);
  if (opts_.lookups) lookup_host_ = NameToLookUp(target_->URL());
}

Loop::~Loop() {
  RequestStop();
  if (started_) scheduler_->Remove(this);
  std::lock_guard lock(waker_->mu);
  waker_->scheduler = nullptr;
}

void Loop::SetForcedError(Error err) {
  std::lock_guard lock(forced_mu_);
  forced_ = std::move(err);
}

void Loop::InheritSeries(Loop& stopped) {
  // The labels may come out differently under the new settings: only the
  // final labels written last are carried over.
  for (auto& [hash, s] : stopped.by_labels_) {
    if (s.tracked && stopped.last_scrape_ != 0 && s.seen == stopped.last_scrape_) {
      inherited_.push_back(std::move(s.labels));
    }
  }
  for (labels::Labels& l : stopped.inherited_) inherited_.push_back(std::move(l));
  wrote_report_ = stopped.wrote_report_;
  stopped.ForgetAll();
  stopped.inherited_.clear();
  stopped.wrote_report_ = false;
}

Error Loop::Start() {
  if (started_) return {};
  if (!scheduler_) {
    scheduler_ = opts_.scheduler
                     ? opts_.scheduler
                     : std::make_shared<Scheduler>(Scheduler::Options{.max_workers = 1, .logger = opts_.logger});
  }
  next_ = std::chrono::steady_clock::now() + FirstWait();
  if (Error err = scheduler_->Add(this, next_)) return err;
  started_ = true;
  return {};
}

void Loop::RequestStop() {
  if (cancel_) cancel_();
  if (started_) scheduler_->Remove(this, /*wait=*/false);
}

void Loop::Stop(bool final_scrape, bool stale_markers) {
  RequestStop();
  if (started_) scheduler_->Remove(this);
  started_ = false;
  lookup_wait_ = Lookups::Wait();  // the scrape that waited is given up
  // What follows runs under a context of its own: the loop's has ended.
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
  if (final_scrape) (void)ScrapeOnce(Clock::now());  // its outcome is in the target's status
  if (stale_markers) WriteStaleForAll(Clock::now());
}

std::chrono::nanoseconds Loop::FirstWait() const {
  if (opts_.skip_offsetting) return std::chrono::nanoseconds(0);
  if (opts_.initial_offset) return *opts_.initial_offset;
  const int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(target_->Interval()).count();
  if (interval <= 0) return std::chrono::nanoseconds(0);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const int64_t offset = target_->Offset(opts_.jitter_seed).count();
  return std::chrono::nanoseconds(((offset - now % interval) % interval + interval) % interval);
}

bool Loop::BeginLookup(Scheduler::TimePoint began, Scheduler::TimePoint& at, std::optional<LookedUp>& looked_up) {
  if (lookup_host_.empty() || target_->Timeout().count() <= 0) return true;
  {
    std::lock_guard lock(forced_mu_);
    if (forced_) return true;
  }
  const Scheduler::TimePoint deadline = began + target_->Timeout();
  auto [ctx, cancel] = ctx_.WithDeadline(deadline);
  Lookups::Wait wait = opts_.lookups->Begin(ctx, lookup_host_);
  if (wait.Pending()) {
    {
      std::lock_guard lock(waker_->mu);
      waker_->scheduler = scheduler_.get();
      waker_->task = this;
      waker_->waiting = ++waits_;
    }
    if (wait.Waited()->OnSettled([waker = waker_, id = waits_] { waker->Wake(id); })) {
      lookup_wait_ = std::move(wait);
      at = lookup_wait_.Until() ? std::min(*lookup_wait_.Until(), deadline) : deadline;
      cancel();
      return false;
    }
    std::lock_guard lock(waker_->mu);
    waker_->waiting = 0;
  }
  looked_up = LookedUp{.host = lookup_host_, .addresses = opts_.lookups->Finish(ctx, wait)};  // at hand
  cancel();
  return true;
}

std::optional<Scheduler::TimePoint> Loop::RunOnce() {
  if (ctx_.Done()) return std::nullopt;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(target_->Interval());
  std::optional<LookedUp> looked_up;
  if (lookup_wait_.Pending()) {
    // Woken, or the wait's time passed: the scrape goes on where it began.
    {
      std::lock_guard lock(waker_->mu);
      waker_->waiting = 0;
    }
    auto [ctx, cancel] = ctx_.WithDeadline(began_ + target_->Timeout());
    looked_up = LookedUp{.host = lookup_host_, .addresses = opts_.lookups->Finish(ctx, lookup_wait_)};
    cancel();
  } else {
    began_ = std::chrono::steady_clock::now();
    began_at_ = Clock::now();
    Scheduler::TimePoint at{};
    if (!BeginLookup(began_, at, looked_up)) return at;  // on no worker meanwhile
  }
  (void)ScrapeAt(began_at_, began_, std::move(looked_up));  // its outcome is in the target's status
  if (ctx_.Done()) return std::nullopt;
  next_ += interval;
  const auto now = std::chrono::steady_clock::now();
  // A scrape that took longer than the interval (or waited that long for
  // a worker) skips the ticks it missed.
  if (next_ <= now) next_ = now + interval - (now - next_) % interval;
  return next_;
}

Error Loop::Fetch(const Context& ctx, Page& page) {
  const config::ScrapeConfig& job = *opts_.job;
  std::vector<textparse::ScrapeProtocol> protocols;
  for (const std::string& p : job.scrape_protocols) {
    if (auto sp = textparse::ParseScrapeProtocol(p)) protocols.push_back(*sp);
  }
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = target_->URL()};
  req.header.Set("Accept", textparse::AcceptHeader(protocols));
  req.header.Set("Accept-Encoding", job.enable_compression ? "gzip" : "identity");
  if (!opts_.user_agent.empty()) req.header.Set("User-Agent", opts_.user_agent);
  req.header.Set("X-Prometheus-Scrape-Timeout-Seconds", Seconds(target_->Timeout()));
  Result<std::unique_ptr<nethttp::Response>> resp = opts_.client->RoundTrip(req);
  if (!resp.ok()) return Errorf("Get {}: {}", Quote(target_->URL()), resp.error());
  nethttp::Response& r = **resp;
  struct Closer {
    nethttp::Response& r;
    ~Closer() { (void)r.body->Close(); }  // nothing is left to read
  } closer{r};
  if (r.status_code != 200) return Errorf("server returned HTTP status {}", r.status_code);
  page.content_type = r.header.Get("Content-Type");

  const uint64_t limit = job.InflatedBodyLimit();
  // Room for a page as long as the last one, so that it is not moved while
  // it grows; the page is read straight into it, in the room it has (at
  // least 32 KiB at a time), and nothing is written there before.
  size_t cap = static_cast<size_t>(std::min<uint64_t>(last_body_size_ + last_body_size_ / 16, limit));
  body_ = std::make_unique_for_overwrite<uint8_t[]>(cap);
  Reader* src = r.body.get();
  std::optional<compress::InflateReader> gzip;
  std::string encoding = r.header.Get("Content-Encoding");
  if (encoding == "gzip") {
    gzip.emplace(compress::Deflate::kGzip);
    if (Error err = gzip->Reset(src)) return Errorf("Get {}: {}", Quote(target_->URL()), err);
    src = &*gzip;
  } else if (!encoding.empty() && encoding != "identity") {
    return Errorf("unsupported Content-Encoding {}", Quote(encoding));
  }
  size_t used = 0;
  for (;;) {
    if (used == cap) {
      const size_t grown = std::max<size_t>(cap * 2, used + 32768);
      std::unique_ptr<uint8_t[]> more = std::make_unique_for_overwrite<uint8_t[]>(grown);
      if (used != 0) std::memcpy(more.get(), body_.get(), used);
      body_ = std::move(more);
      cap = grown;
    }
    Result<size_t> n = src->Read(std::span<uint8_t>(body_.get() + used, cap - used));
    if (!n.ok()) return Errorf("Get {}: {}", Quote(target_->URL()), n.error());
    if (*n == 0) break;
    if (used + *n > limit) return Error::New("body size limit exceeded");
    used += *n;
  }
  page.body = std::string_view(reinterpret_cast<const char*>(body_.get()), used);
  last_body_size_ = used;
  return {};
}

namespace {

// The parser of a page by its content type (or the job's fallback format),
// with the job's limits.
Result<std::unique_ptr<textparse::Parser>> NewPageParser(const config::ScrapeConfig& job, std::string_view content_type,
                                                         std::string_view body) {
  std::optional<textparse::ScrapeProtocol> fallback = textparse::ParseScrapeProtocol(job.fallback_scrape_protocol);
  std::string type_error;
  std::optional<textparse::FormatChoice> choice = textparse::FormatForContentType(content_type, fallback, &type_error);
  if (!choice) return Error::New(type_error);
  const textparse::Limits limits{.sample_limit = job.limits.sample_limit,
                                 .label_limit = job.limits.label_limit,
                                 .label_name_length_limit = job.limits.label_name_length_limit,
                                 .label_value_length_limit = job.limits.label_value_length_limit};
  return textparse::NewParser(choice->format, body, limits, job.scrape_classic_histograms);
}

}  // namespace

Loop::Series* Loop::AddText(const textparse::Parser& p, std::string_view key, Series& fresh, SeriesEntry*& entry) {
  std::vector<labels::Label> pairs;
  pairs.push_back({std::string(labels::kMetricName), std::string(p.MetricName())});
  for (const textparse::Label& l : p.Labels()) pairs.push_back({std::string(l.name), std::string(l.value)});
  std::optional<labels::Labels> mutated = relabel::MutateSampleLabels(labels::Labels::FromPairs(std::move(pairs)),
                                                                      target_->Labels(), *opts_.job);
  const bool room = series_.size() < opts_.max_tracked_series;
  Series* series = nullptr;
  if (mutated) {
    // Another spelling of a series already met is that series.
    const uint64_t hash = mutated->Hash();
    series = FindSeries(hash, *mutated);
    if (series == nullptr) {
      Series s{.labels = std::move(*mutated), .hash = hash};
      if (room) {
        series = &by_labels_.emplace(hash, std::move(s))->second;
      } else {
        fresh = std::move(s);
        series = &fresh;
      }
    }
  }
  if (room) {
    entry = &*series_.emplace(key, Text{.series = series}).first;
    if (series != nullptr) ++series->texts;
  }
  return series;
}

Error Loop::AppendPage(Appender& app, const Page& page, int64_t ts, ScrapeResult& res) {
  const config::ScrapeConfig& job = *opts_.job;
  Result<std::unique_ptr<textparse::Parser>> parser = NewPageParser(job, page.content_type, page.body);
  if (!parser.ok()) return parser.error();
  std::unique_ptr<textparse::Parser> p = std::move(*parser);
  const int32_t max_schema = MaxSchemaForFactor(job.native_histogram_min_bucket_factor);
  const bool limit_histograms = job.native_histogram_bucket_limit > 0 || max_schema < 8;
  textparse::NativeHistogram limited;

  // Each TYPE, HELP and UNIT line goes into the target's store at once:
  // appenders of this scrape look the family up already.
  MetadataStore& store = *target_->Metadata();
  store.BeginPage();
  std::string_view family;  // the family declared last (the store's key)
  const Metadata* family_meta = nullptr;
  std::vector<Exemplar> exemplars;
  // Read once: the appender's calls would have them read again for each
  // sample.
  const bool track_explicit = job.track_timestamps_staleness;
  const bool honor_timestamps = job.honor_timestamps;
  const bool start_timestamps = opts_.start_timestamps;
  const bool note_written = !inherited_.empty();
  Series fresh;       // a series past the bound of remembered ones
  size_t cursor = 0;  // the series of order_ the page's next one should be
  next_order_.clear();
  tracked_now_ = 0;
  tracked_again_ = 0;

  for (;;) {
    const textparse::Entry e = p->Next();
    switch (e) {
      case textparse::Entry::Eof: store.EndPage(); return {};
      case textparse::Entry::Invalid: return Error::New(p->Error().Text());
      case textparse::Entry::Comment: continue;
      case textparse::Entry::Type:
      case textparse::Entry::Help:
      case textparse::Entry::Unit: {
        std::tie(family, family_meta) = store.Declare(p->FamilyName(), [&](Metadata& m) {
          if (e == textparse::Entry::Type) m.type = p->Type();
          if (e == textparse::Entry::Help) m.help.assign(p->Text());
          if (e == textparse::Entry::Unit) m.unit.assign(p->Text());
        });
        continue;
      }
      case textparse::Entry::Series:
      case textparse::Entry::Histogram: break;
    }
    ++res.samples;
    std::string_view key = p->SeriesText();
    if (key.empty()) {
      // Each part with its length first, after a byte that no page's text
      // starts with: no name or value can pass for another split of the
      // same bytes.
      text_.assign(1, '\0');
      AppendPart(text_, p->MetricName());
      for (const textparse::Label& l : p->Labels()) {
        AppendPart(text_, l.name);
        AppendPart(text_, l.value);
      }
      key = text_;
    }
    SeriesEntry* entry = nullptr;
    if (cursor < order_.size() && order_[cursor]->first == key) {
      entry = order_[cursor++];
    } else if (auto it = series_.find(key); it != series_.end()) {
      entry = &*it;
      // The page left the last one's order here: expect what followed
      // this text then.
      if (last_scrape_ != 0 && entry->second.seen == last_scrape_) cursor = entry->second.pos + 1;
    }
    Series* series = entry != nullptr ? entry->second.series : AddText(*p, key, fresh, entry);
    if (entry != nullptr && entry->second.seen != scrape_) {
      entry->second.seen = scrape_;
      entry->second.pos = next_order_.size();
      next_order_.push_back(entry);
    }
    if (series == nullptr) continue;  // dropped by metric relabelling
    Series& s = *series;
    const bool first_now = s.seen != scrape_;
    const bool written_last = last_scrape_ != 0 && (s.seen == last_scrape_ || (!first_now && s.before == last_scrape_));
    if (first_now) {
      if (last_scrape_ != 0 && s.seen == last_scrape_ && s.tracked) ++tracked_again_;
      s.before = s.seen;
      s.seen = scrape_;
    } else if (s.tracked) {
      --tracked_now_;  // counted again below as this text has it
    }

    const std::optional<int64_t> own_ts = honor_timestamps ? p->Timestamp() : std::nullopt;
    const int64_t start = start_timestamps ? p->CreatedTimestamp().value_or(0) : 0;
    exemplars.clear();
    for (const textparse::Exemplar& x : p->Exemplars()) {
      std::vector<labels::Label> xl;
      for (const textparse::Label& l : x.labels) xl.push_back({std::string(l.name), std::string(l.value)});
      exemplars.push_back({.labels = labels::Labels::FromPairs(std::move(xl)),
                           .value = x.value,
                           .timestamp_ms = x.has_timestamp ? std::optional<int64_t>(x.timestamp_ms) : std::nullopt});
    }
    const bool in_family = InFamily(p->MetricName(), family);
    const AppendOptions ao{.metric_family_name = in_family ? std::string_view(family) : std::string_view(),
                           .metadata = in_family ? family_meta : nullptr,
                           .exemplars = exemplars};
    const NativeHistogram* h = e == textparse::Entry::Histogram ? &p->Histogram() : nullptr;
    if (h != nullptr && limit_histograms) {
      limited = *h;
      if (Error err = LimitHistogram(limited, job.native_histogram_bucket_limit, max_schema)) return err;
      h = &limited;
    }
    const int64_t at = own_ts.value_or(ts);
    // A series that starts (again) gets a zero sample at its start, once;
    // not the "_created" series, which only carries the start.
    if (start != 0 && start < at && start != s.created &&
        !(in_family && p->MetricName().size() == family.size() + 8 && p->MetricName().ends_with("_created"))) {
      NativeHistogram zero;
      if (h != nullptr) {
        zero.float_counts = h->float_counts;
        zero.schema = h->schema;
        zero.zero_threshold = h->zero_threshold;
      }
      Result<uint64_t> zref = app.Append(s.ref, s.labels, start, start, 0.0, h ? &zero : nullptr, ao);
      if (!zref.ok()) return zref.error();
      s.ref = *zref;
    }
    s.created = start;
    Result<uint64_t> ref = app.Append(s.ref, s.labels, start, at, h ? 0.0 : p->Value(), h, ao);
    if (!ref.ok()) return ref.error();
    s.ref = *ref;
    ++res.post_relabel;
    // A sample with a timestamp of its own gets no stale marker.
    s.tracked = series != &fresh && (!own_ts || track_explicit);
    if (s.tracked) ++tracked_now_;
    if (note_written) written_.insert(s.hash);
    if (s.tracked && !written_last && s.counted != scrape_) {
      s.counted = scrape_;  // once however many texts write it
      ++res.series_added;
    }
  }
}

void Loop::AppendStale(Appender& app, int64_t ts, bool failed, ScrapeResult& res) {
  auto stale = [&](const labels::Labels& series, uint64_t known_ref) {
    Result<uint64_t> ref = app.Append(known_ref, series, 0, ts, textparse::StaleNaN(), nullptr, {});
    if (!ref.ok()) {
      opts_.logger.Warn("Failed to append stale marker", {{"target", target_->URL()}, ErrorField(ref.error())});
      return false;
    }
    ++res.stale_markers;
    return true;
  };
  if (last_scrape_ != 0 && (failed || tracked_again_ != tracked_last_)) {
    // Every series written last has a text in the last page's order.
    for (SeriesEntry* e : order_) {
      Series* s = e->second.series;
      if (s == nullptr || !s->tracked || s->marked == scrape_) continue;
      const bool written_last = s->seen == last_scrape_ || (s->seen == scrape_ && s->before == last_scrape_);
      const bool written_now = !failed && s->seen == scrape_;
      if (!written_last || written_now) continue;
      s->marked = scrape_;  // once however many texts named it
      if (!stale(s->labels, s->ref)) return;
    }
  }
  for (const labels::Labels& l : inherited_) {
    if ((failed || !written_.contains(l.Hash())) && !stale(l, 0)) return;
  }
}

Error Loop::AppendReport(Appender& app, int64_t ts, const ScrapeResult& res, double value_of_up) {
  const double values[] = {value_of_up, std::chrono::duration<double>(res.duration).count(),
                           static_cast<double>(res.samples), static_cast<double>(res.post_relabel),
                           static_cast<double>(res.series_added)};
  static const std::vector<Metadata> metas = [] {
    std::vector<Metadata> out;
    for (const ReportSeries& r : kReport) out.push_back({.type = MetricType::Gauge, .help = std::string(r.help)});
    return out;
  }();
  for (size_t i = 0; i < std::size(kReport); ++i) {
    const AppendOptions ao{.metric_family_name = kReport[i].name, .metadata = &metas[i]};
    Result<uint64_t> ref = app.Append(report_refs_[i], report_labels_[i], 0, ts, values[i], nullptr, ao);
    if (!ref.ok()) return ref.error();
    report_refs_[i] = *ref;
  }
  wrote_report_ = true;
  return {};
}

ScrapeResult Loop::ScrapeOnce(Clock::time_point now) { return ScrapeAt(now, std::chrono::steady_clock::now(), {}); }

ScrapeResult Loop::ScrapeAt(Clock::time_point now, Scheduler::TimePoint start, std::optional<LookedUp> looked_up) {
  ScrapeResult res;
  const int64_t ts = Millis(now);
  ++scrape_;
  const Context app_ctx = WithTarget(ctx_, target_, opts_.pass_metadata);
  Page page;
  {
    std::lock_guard lock(forced_mu_);
    res.error = forced_;
  }
  if (!res.error) {
    auto [fetch_ctx, cancel] = ctx_.WithDeadline(start + target_->Timeout());
    res.error = Fetch(looked_up ? fetch_ctx.WithValue(std::move(*looked_up)) : fetch_ctx, page);
    cancel();
  }
  // A scrape the loop's stop cut short is given up: it says nothing of the
  // target.
  if (ctx_.Done()) return res;
  std::unique_ptr<Appender> app = opts_.appendable->NewAppender(app_ctx);
  if (!res.error) {
    res.error = AppendPage(*app, page, ts, res);
    if (res.error && ctx_.Done()) {
      (void)app->Rollback();  // a rollback has nothing to report
      GiveUpPage();
      return res;
    }
    if (res.error) {
      // The page's samples are given up; the report and the stale markers
      // of every series of the last scrape go into a fresh appender.
      (void)app->Rollback();  // a rollback has nothing to report
      app = opts_.appendable->NewAppender(app_ctx);
      // None of them is written: the report says so.
      res.post_relabel = 0;
      res.series_added = 0;
    }
  }
  const bool failed = static_cast<bool>(res.error);
  AppendStale(*app, ts, failed, res);
  // What this scrape wrote is what the next one compares with; the pages'
  // bytes are not kept between scrapes.
  if (failed) {
    ForgetAll();
  } else {
    for (SeriesEntry* e : order_) {
      if (e->second.seen != scrape_) EraseText(e);
    }
    order_.swap(next_order_);
  }
  next_order_.clear();
  last_scrape_ = failed ? 0 : scrape_;
  tracked_last_ = failed ? 0 : tracked_now_;
  inherited_.clear();
  written_.clear();
  body_.reset();
  res.duration = std::chrono::steady_clock::now() - start;
  // The target says how this scrape went before its report is appended:
  // an appender that reads the target's last error for a failed scrape's
  // up sample finds this scrape's.
  target_->SetStatus({.health = res.error ? Health::Down : Health::Up,
                      .last_error = res.error,
                      .last_scrape = now,
                      .last_duration = res.duration});
  if (Error err = AppendReport(*app, ts, res, res.error ? 0.0 : 1.0)) {
    opts_.logger.Warn("Appending scrape report failed", {{"target", target_->URL()}, ErrorField(err)});
    (void)app->Rollback();  // a rollback has nothing to report
  } else if (Error err = app->Commit()) {
    CommitFailed(static_cast<int64_t>(res.post_relabel), err);
  }
  if (res.error) {
    opts_.logger.Debug("Scrape failed",
                       {{"scrape_pool", opts_.job->job_name}, {"target", target_->URL()}, ErrorField(res.error)});
  }
  return res;
}

void Loop::CommitFailed(int64_t samples, const Error& err) const {
  if (opts_.losses) {
    opts_.losses->Record(Level::Warn, "Scrape commit failed", "refused", samples,
                         {{"target", target_->URL()}, ErrorField(err)});
  } else {
    opts_.logger.Warn("Scrape commit failed", {{"target", target_->URL()}, ErrorField(err)});
  }
}

void Loop::WriteStaleForAll(Clock::time_point now) {
  const int64_t ts = Millis(now);
  std::unique_ptr<Appender> app = opts_.appendable->NewAppender(WithTarget(ctx_, target_, opts_.pass_metadata));
  ScrapeResult res;
  ++scrape_;  // writes nothing: every series of the last scrape goes stale
  AppendStale(*app, ts, /*failed=*/true, res);
  if (wrote_report_) {
    for (size_t i = 0; i < report_labels_.size(); ++i) {
      Result<uint64_t> ref = app->Append(report_refs_[i], report_labels_[i], 0, ts, textparse::StaleNaN(), nullptr, {});
      if (!ref.ok()) break;
    }
  }
  if (Error err = app->Commit()) CommitFailed(static_cast<int64_t>(res.stale_markers), err);
  ForgetAll();
  inherited_.clear();
  last_scrape_ = 0;
  wrote_report_ = false;
}

Loop::Series* Loop::FindSeries(uint64_t h, const labels::Labels& l) {
  auto [it, end] = by_labels_.equal_range(h);
  for (; it != end; ++it) {
    if (it->second.labels == l) return &it->second;
  }
  return nullptr;
}

void Loop::EraseText(SeriesEntry* entry) {
  if (Series* s = entry->second.series; s != nullptr && --s->texts == 0) {
    auto [it, end] = by_labels_.equal_range(s->hash);
    while (&it->second != s) ++it;
    by_labels_.erase(it);
  }
  series_.erase(series_.find(std::string_view(entry->first)));
}

void Loop::GiveUpPage() {
  // The series the page reached take back the last scrape's mark (the
  // one it had before the page); the texts the page met are unmarked,
  // then those of the last scrape's order marked again, so that the texts
  // only this page had go.
  for (SeriesEntry* e : next_order_) {
    if (Series* s = e->second.series; s != nullptr && s->seen == scrape_) s->seen = s->before;
    e->second.seen = 0;
  }
  for (size_t i = 0; i < order_.size(); ++i) {
    order_[i]->second.seen = last_scrape_;
    order_[i]->second.pos = i;
  }
  for (SeriesEntry* e : next_order_) {
    if (e->second.seen == 0) EraseText(e);
  }
  next_order_.clear();
  written_.clear();
}

void Loop::ForgetAll() {
  series_.clear();
  by_labels_.clear();
  order_.clear();
}

}  // namespace quarnel::promengine::scrape
