/*
 * Collects container statistics from the Docker engine and turns them into metrics. Start loads
 * the container list and leaves a background thread following container events. Scrape takes the
 * client's list, gets each container's sample from a stream or by parallel requests, and records
 * on the calling thread into one metrics builder. A container that fails adds an error and the
 * others are still recorded.
 */
#include "receiver/dockerstatsreceiver/receiver.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/thread.h"
#include "internal/docker/client.h"
#include "receiver/dockerstatsreceiver/config.h"
#include "receiver/dockerstatsreceiver/record.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::dockerstatsreceiver {

namespace {

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// mb_ is built from config_, since cfg has been moved from by then; config_ must stay declared
// before mb_.
MetricsReceiver::MetricsReceiver(Config cfg, const component::CreateSettings& set)
    : config_(std::move(cfg)),
      logger_(set.telemetry.logger),
      mb_(config_.metrics_builder, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set)) {}

MetricsReceiver::~MetricsReceiver() { (void)Shutdown(); }

Error MetricsReceiver::Start(const Context& ctx) {
  Result<std::shared_ptr<docker::Client>> c = docker::Client::New(config_.client, logger_,
                                                                  {.host_from_env = config_.client.endpoint.empty()});
  if (!c.ok()) return c.error();
  // client_ is set only once this succeeds, so after a failed first start Scrape sees no
  // containers and Shutdown has nothing to close.
  if (Error err = (*c)->LoadContainerList(ctx)) {
    (void)(*c)->Close();
    return err;
  }
  client_ = *c;
  // The loop lives until shutdown, beyond the start's own context.
  auto [loop_ctx, cancel] = Context::Background().WithCancel();
  cancel_ = cancel;
  event_loop_ = std::jthread([client = client_, loop_ctx = loop_ctx] {
    NameThisThread("docker-events");
    client->ContainerEventLoop(loop_ctx);
  });
  return {};
}

Error MetricsReceiver::Shutdown() {
  // Cancelling comes first because the join waits for the event loop to return; the client is
  // closed only after that loop has ended.
  if (cancel_) cancel_();
  if (event_loop_.joinable()) event_loop_.join();
  if (client_ == nullptr) return {};
  return client_->Close();
}

scraper::Scraped<tmetric::Metrics> MetricsReceiver::Scrape(const Context& ctx) {
  mb_.BeginScrape();
  const std::vector<docker::Container> containers = client_ != nullptr ? client_->Containers()
                                                                       : std::vector<docker::Container>{};
  const int64_t now = NowUnixNanos();
  StateCounts counts;
  scrapererror::ScrapeErrors errs;
  const LabelMappings mappings{.env_vars = &config_.env_vars_to_metric_labels,
                               .container_labels = &config_.container_labels_to_metric_labels};
  if (config_.client.stream_stats) {
    for (docker::Container c : containers) {
      std::shared_ptr<const docker::StatsJSON> s = client_->LatestContainerStats(
          c.inspect->id, config_.controller.collection_interval);
      if (s == nullptr) {
        errs.AddPartial(0, Errorf("no stats available yet for container {}", c.inspect->id));
        continue;
      }
      Refresh(ctx, c);
      if (Error err = RecordContainerStats(mb_, now, *s, c, mappings, counts, &resources_)) errs.Add(std::move(err));
    }
  } else {
    struct Fetched {
      size_t sample = 0;  // in samples_
      docker::Container container{};
      Error err{};
    };
    // Bounded workers instead of a task per container: the same results.
    // Container i's sample goes into samples_[i], kept from the scrape
    // before with its lists' storage.
    if (samples_.size() < containers.size()) samples_.resize(containers.size());
    // Guards results alone: next++ gives each index to one worker, so samples_[i] is written
    // without a lock.
    std::mutex mu;
    std::vector<Fetched> results;
    results.reserve(containers.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < containers.size(); i = next++) {
        Fetched r{.sample = i, .container = containers[i]};
        r.err = client_->FetchContainerStatsInto(ctx, r.container, samples_[i]);
        if (!r.err) Refresh(ctx, r.container);
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      }
    };
    const size_t workers = std::min<size_t>(containers.size(), docker::kMaxRequestsInFlight);
    {
      // The threads join at the end of this block, so results and samples_ are complete before
      // they are read below.
      std::vector<std::jthread> threads;
      // Counts from 1 because the calling thread works too: 3 workers are 2 threads and the
      // caller. Without containers nothing runs, and a null client_ is not touched.
      for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
      if (workers > 0) work();
    }
    // Results stand in order of completion, so r.sample leads back to the container's own sample.
    for (const Fetched& r : results) {
      if (r.err) {
        errs.AddPartial(0, r.err);
        continue;
      }
      if (Error err = RecordContainerStats(mb_, now, samples_[r.sample], r.container, mappings, counts, &resources_)) {
        errs.Add(std::move(err));
      }
    }
    // After a scrape of 5 containers followed by one of 3, the last 2 samples are dropped here.
    samples_.resize(containers.size());  // none kept for containers gone
  }
  RecordStateCounts(mb_, now, counts);
  resources_.ForgetUnused();
  return {mb_.Emit(), errs.Combine()};
}

// A container with a health check is inspected again for its current health.
void MetricsReceiver::Refresh(const Context& ctx, docker::Container& c) {
  if (!c.inspect->state || !c.inspect->state->health) return;
  // When the inspection returns nothing, the container keeps the details it was listed with.
  if (std::shared_ptr<const docker::ContainerJSON> fresh = client_->InspectAndPersistContainer(ctx, c.inspect->id)) {
    c.inspect = std::move(fresh);
  }
}

}  // namespace quarnel::dockerstatsreceiver
