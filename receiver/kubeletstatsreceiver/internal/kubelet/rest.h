// The receiver's side of the kubelet client: the two paths it reads and
// their decoding.
//
//   auto rc = NewRestClient(client);              // "/stats/summary", "/pods"
//   StatsProvider stats(rc);
//   Result<const Summary*> s = stats.StatsSummary(ctx);   // valid until the next call
//   Result<std::string> body = stats.SummaryBody(ctx);    // or decoded by the caller
//   Error err = stats.Decoder().DecodeEach(*body, on_node, on_pod);
//   MetadataProvider meta(rc);
//   Result<PodList> pods = meta.Pods(ctx, fields);
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kubelet/client.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

class RestClient {
 public:
  virtual ~RestClient() = default;
  virtual Result<std::string> Pods(const Context& ctx) = 0;
  virtual Result<std::string> StatsSummary(const Context& ctx) = 0;
};

std::shared_ptr<RestClient> NewRestClient(std::shared_ptr<quarnel::kubelet::Client> client);

class StatsProvider {
 public:
  explicit StatsProvider(std::shared_ptr<RestClient> rc) : rc_(std::move(rc)) {}
  // The summary, kept (with its storage) until the next call.
  Result<const Summary*> StatsSummary(const Context& ctx);
  // The summary's bytes, for the caller to decode with Decoder().
  Result<std::string> SummaryBody(const Context& ctx) { return rc_->StatsSummary(ctx); }
  SummaryDecoder& Decoder() { return decoder_; }

 private:
  std::shared_ptr<RestClient> rc_;
  SummaryDecoder decoder_;
  Summary summary_;
};

class MetadataProvider {
 public:
  explicit MetadataProvider(std::shared_ptr<RestClient> rc) : rc_(std::move(rc)) {}
  Result<PodList> Pods(const Context& ctx, const PodListFields& fields = {});

 private:
  std::shared_ptr<RestClient> rc_;
};

}  // namespace quarnel::kubeletstatsreceiver::kubelet
