// The host metrics receiver's `nfs` scraper: the kernel's NFS client and
// server RPC counters from the files of nfs_stats.h, under the proc root of
// the scrape's context (the host's under a host root). A side that can't be parsed records nothing and is a
// partial error counting 97 (client) or 115 (server) metrics; a side whose
// file is absent gives no points and no error.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfs_stats.h"
#include "scraper/scraper.h"

namespace quarnel::nfsscraper {

struct Config {
  metadata::MetricsBuilderConfig metrics_builder_config = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
};

struct Ops {
  std::function<Result<std::optional<NfsStats>>(const Context&)> nfs_stats;
  std::function<Result<std::optional<NfsdStats>>(const Context&)> nfsd_stats;
  std::function<uint64_t()> now;
};
Ops DefaultOps();

class NfsScraper {
 public:
  NfsScraper(scraper::Settings settings, Config config, Ops ops)
      : settings_(std::move(settings)), config_(std::move(config)), ops_(std::move(ops)) {}

  // Makes the builder; its start time, now, is every point's start
  // timestamp. Never fails.
  Error Start(const Context& ctx);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

 private:
  void RecordNfsMetrics(tcommon::Timestamp now, const NfsStats& s);
  void RecordNfsdMetrics(tcommon::Timestamp now, const NfsdStats& s);

  scraper::Settings settings_;
  Config config_;
  Ops ops_;
  std::unique_ptr<metadata::MetricsBuilder> mb_;
};

std::shared_ptr<scraper::Factory> NewFactory();

}  // namespace quarnel::nfsscraper
