// The Elasticsearch receiver's scraper: per scrape the cluster metadata,
// then the node, cluster and index statistics, each step emitting its own
// resources; a failed request ends only its step, with a fixed failed
// count in the scrape's partial error.
//
// Given an emit function (SetEmit, by the controller), the index step hands
// on the batch recorded so far every kIndicesPerPart indices, so that the
// metrics of a cluster with many indices are never held whole; the batch
// the scrape returns holds what was recorded after the last part. A part
// the consumer refuses is recorded by the receive operation that carried it
// and not sent again; the scrape goes on with the next indices.
//
//   ElasticsearchScraper s(settings, cfg);
//   s.Start(ctx, host);                // the client, the root document read once (bounded)
//   scraper::Scraped<tmetric::Metrics> r = s.Scrape(ctx);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "component/component.h"
#include "featuregate/semver.h"
#include "internal/base/context.h"
#include "receiver/elasticsearchreceiver/client.h"
#include "receiver/elasticsearchreceiver/config.h"
#include "receiver/elasticsearchreceiver/internal/metadata/metadata.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::elasticsearchreceiver {

// The failed counts of the steps.
inline constexpr int64_t kClusterMetadataFailed = 2;
inline constexpr int64_t kNodeStatsFailed = 26;
inline constexpr int64_t kClusterHealthFailed = 4;
inline constexpr int64_t kClusterStatusFailed = 1;
inline constexpr int64_t kClusterStatsFailed = 3;
inline constexpr int64_t kIndexMasterFailed = 63;
inline constexpr int64_t kIndexStatsFailed = 64;

// The bound of the root document's read at start when `timeout` is 0.
inline constexpr std::chrono::seconds kRootReadBound{10};

// The indices ("_all" among them) whose metrics make one part handed on
// during a scrape: with the default metrics about 11 KB an index, a part of
// about 3 MB.
inline constexpr size_t kIndicesPerPart = 256;

class ElasticsearchScraper {
 public:
  ElasticsearchScraper(const scraper::Settings& set, const Config& cfg);

  Error Start(const Context& ctx, const component::Extensions* extensions);
  // Cancels a root read that Start still waits for.
  Error Shutdown();
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  void SetEmit(scraper::EmitMetricsFunc emit) { emit_ = std::move(emit); }

  // Records every node of stats and emits one resource per node (the
  // node step after its two requests).
  void RecordNodeStats(tcommon::Timestamp now, const model::NodeStats& stats, const model::Nodes& info);
  // Records "_all" and every index of stats, each under its resource (the
  // index step after its request), handing on parts through the emit
  // function when there is one.
  void RecordIndexStats(const Context& ctx, tcommon::Timestamp now, const model::IndexStats& stats);
  // Emits the batch recorded so far.
  tmetric::Metrics Emit() { return mb_.Emit(); }

 private:
  void GetClusterMetadata(const Context& ctx, scrapererror::ScrapeErrors& errs);
  void ScrapeNodeMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void RecordNode(tcommon::Timestamp now, const model::NodeStatsNodesInfo& node);
  void ScrapeClusterMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void ScrapeClusterHealthMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void ScrapeClusterStatsMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void ScrapeIndicesMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void ScrapeOneIndexMetrics(tcommon::Timestamp now, std::string_view name, const model::IndexStatsIndexInfo& info);
  void EmitPart(const Context& ctx);
  Result<bool> IsCurrentNodeMaster(const Context& ctx);
  bool AtLeast(const featuregate::Version& v) const { return version_ && !(*version_ < v); }

  component::TelemetrySettings settings_;
  Config cfg_;
  metadata::MetricsBuilder mb_;
  scraper::EmitMetricsFunc emit_{};
  std::unique_ptr<ElasticsearchClient> client_;
  std::optional<featuregate::Version> version_{};
  std::string cluster_name_{};
  std::string cluster_uuid_{};
  std::mutex start_mu_;
  Context::CancelFunc cancel_start_{};
  bool shut_down_ = false;
};

}  // namespace quarnel::elasticsearchreceiver
