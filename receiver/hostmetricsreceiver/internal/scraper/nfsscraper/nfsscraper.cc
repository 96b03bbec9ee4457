/*
 * Turns the parsed NFS client and server statistics into metric points. Start makes the metrics
 * builder, which Scrape uses and therefore must come after it. Scrape then reads each side through
 * the functions in Ops, hands a record that is present to the matching Record method, and emits
 * the collected points together with the errors. The two sides are independent: a fault in one
 * leaves the points of the other.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfsscraper.h"

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/metadatagen/builder.h"
#include "receiver/hostmetricsreceiver/internal/hostscraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::nfsscraper {

namespace {

using metadata::AttributeErrorType;
using metadata::AttributeNetworkIODirection;
using metadata::AttributeNetworkTransport;
using metadata::AttributeNFSServerRepcacheStatus;

// A side fails as a whole, so these counts are fixed and do not depend on which line was bad. When
// both sides fail the partial error counts 97 + 115 = 212.
constexpr int64_t kClientMetrics = 97;
constexpr int64_t kServerMetrics = 115;

// Points take signed values. A counter above 9223372036854775807 wraps to a negative number;
// 18446744073709551615 becomes -1.
int64_t I64(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::metrics_builder_config, "MetricsBuilderConfig")};
}

// The path is worked out from the context on each call, not once at construction, so the proc root
// follows the context given to Scrape.
Ops DefaultOps() {
  return Ops{.nfs_stats =
                 [](const Context& ctx) {
                   return GetOSNfsStats(hostrootenv::GetEnvWithContext(ctx, "HOST_PROC", "/proc", {"net/rpc/nfs"}));
                 },
             .nfsd_stats =
                 [](const Context& ctx) {
                   return GetOSNfsdStats(hostrootenv::GetEnvWithContext(ctx, "HOST_PROC", "/proc", {"net/rpc/nfsd"}));
                 },
             .now = metadatagen::NowUnixNanos};
}

Error NfsScraper::Start(const Context&) {
  mb_ = std::make_unique<metadata::MetricsBuilder>(config_.metrics_builder_config, settings_);
  return {};
}

// A line that was not in the file leaves its optional empty or its list empty and gives no points,
// never zeros. The total net_count is not recorded, only its UDP and TCP parts.
void NfsScraper::RecordNfsMetrics(tcommon::Timestamp now, const NfsStats& s) {
  metadata::MetricsBuilder& mb = *mb_;
  if (s.nfs_net_stats) {
    mb.RecordNFSClientNetCountDataPoint(now, I64(s.nfs_net_stats->udp_count), AttributeNetworkTransport::kUDP);
    mb.RecordNFSClientNetCountDataPoint(now, I64(s.nfs_net_stats->tcp_count), AttributeNetworkTransport::kTCP);
    mb.RecordNFSClientNetTCPConnectionAcceptedDataPoint(now, I64(s.nfs_net_stats->tcp_connection_count));
  }
  if (s.nfs_rpc_stats) {
    mb.RecordNFSClientRPCCountDataPoint(now, I64(s.nfs_rpc_stats->rpc_count));
    mb.RecordNFSClientRPCRetransmitCountDataPoint(now, I64(s.nfs_rpc_stats->retransmit_count));
    mb.RecordNFSClientRPCAuthrefreshCountDataPoint(now, I64(s.nfs_rpc_stats->auth_refresh_count));
  }
  for (const CallStats& c : s.nfs_v3_procedure_stats) {
    mb.RecordNFSClientProcedureCountDataPoint(now, I64(c.nfs_call_count), c.nfs_version, c.nfs_call_name);
  }
  for (const CallStats& c : s.nfs_v4_operation_stats) {
    mb.RecordNFSClientOperationCountDataPoint(now, I64(c.nfs_call_count), c.nfs_version, c.nfs_call_name);
  }
}

void NfsScraper::RecordNfsdMetrics(tcommon::Timestamp now, const NfsdStats& s) {
  metadata::MetricsBuilder& mb = *mb_;
  if (const auto& rc = s.nfsd_repcache_stats) {
    mb.RecordNFSServerRepcacheRequestsDataPoint(now, I64(rc->hits), AttributeNFSServerRepcacheStatus::kHit);
    mb.RecordNFSServerRepcacheRequestsDataPoint(now, I64(rc->misses), AttributeNFSServerRepcacheStatus::kMiss);
    mb.RecordNFSServerRepcacheRequestsDataPoint(now, I64(rc->nocache), AttributeNFSServerRepcacheStatus::kNocache);
  }
  if (s.nfsd_fh_stats) mb.RecordNFSServerFhStaleCountDataPoint(now, I64(s.nfsd_fh_stats->stale));
  // Bytes read count as received and bytes written as transmitted.
  if (const auto& io = s.nfsd_io_stats) {
    mb.RecordNFSServerIODataPoint(now, I64(io->read), AttributeNetworkIODirection::kReceive);
    mb.RecordNFSServerIODataPoint(now, I64(io->write), AttributeNetworkIODirection::kTransmit);
  }
  if (s.nfsd_thread_stats) mb.RecordNFSServerThreadCountDataPoint(now, I64(s.nfsd_thread_stats->threads));
  if (const auto& net = s.nfsd_net_stats) {
    mb.RecordNFSServerNetCountDataPoint(now, I64(net->udp_count), AttributeNetworkTransport::kUDP);
    mb.RecordNFSServerNetCountDataPoint(now, I64(net->tcp_count), AttributeNetworkTransport::kTCP);
    mb.RecordNFSServerNetTCPConnectionAcceptedDataPoint(now, I64(net->tcp_connection_count));
  }
  // Only the counts by cause become points: "rpc 50 7 1 2 3" gives format 1, auth 2 and client 3,
  // while 50 and 7 are not recorded.
  if (const auto& rpc = s.nfsd_rpc_stats) {
    mb.RecordNFSServerRPCCountDataPoint(now, I64(rpc->bad_fmt_count), AttributeErrorType::kFormat);
    mb.RecordNFSServerRPCCountDataPoint(now, I64(rpc->bad_auth_count), AttributeErrorType::kAuth);
    mb.RecordNFSServerRPCCountDataPoint(now, I64(rpc->bad_client_count), AttributeErrorType::kClient);
  }
  // Both versions go into one metric, and names can repeat between them: NULL is in each table, so
  // only the version attribute separates the two points. Version 3 is recorded first.
  for (const auto* list : {&s.nfsd_v3_procedure_stats, &s.nfsd_v4_procedure_stats}) {
    for (const CallStats& c : *list) {
      mb.RecordNFSServerProcedureCountDataPoint(now, I64(c.nfs_call_count), c.nfs_version, c.nfs_call_name);
    }
  }
  for (const CallStats& c : s.nfsd_v4_operation_stats) {
    // The parser keeps these placeholders because names are matched by position; they are dropped
    // only here, whatever their count.
    if (c.nfs_call_name.starts_with("UNUSED_IGNORE")) continue;
    mb.RecordNFSServerOperationCountDataPoint(now, I64(c.nfs_call_count), c.nfs_version, c.nfs_call_name);
  }
}

scraper::Scraped<tmetric::Metrics> NfsScraper::Scrape(const Context& ctx) {
  mb_->BeginScrape();
  // One timestamp serves both sides, so all points of a scrape agree.
  const tcommon::Timestamp now(ops_.now());
  scrapererror::ScrapeErrors errs;
  Result<std::optional<NfsStats>> client = ops_.nfs_stats(ctx);
  // Three outcomes: an error is noted and the scrape goes on, a record is turned into points, and
  // an empty optional does nothing.
  if (!client.ok()) {
    errs.AddPartial(kClientMetrics, client.error());
  } else if (*client) {
    RecordNfsMetrics(now, **client);
  }
  Result<std::optional<NfsdStats>> server = ops_.nfsd_stats(ctx);
  if (!server.ok()) {
    errs.AddPartial(kServerMetrics, server.error());
  } else if (*server) {
    RecordNfsdMetrics(now, **server);
  }
  return {mb_->Emit(), errs.Combine()};
}

// Fixes the operations to DefaultOps. Other sources or a fixed clock need the NfsScraper
// constructor directly.
std::shared_ptr<scraper::Factory> NewFactory() {
  return hostmetricsreceiver::NewFallibleScraperFactory<Config, NfsScraper>(
      metadata::kType,
      [](const scraper::Settings& set, const Config& c) -> Result<std::shared_ptr<NfsScraper>> {
        return std::make_shared<NfsScraper>(set, c, DefaultOps());
      },
      component::StabilityLevel::Development);
}

}  // namespace quarnel::nfsscraper
