/*
 * Fetches the kubelet's pod list and statistics summary through one shared client and passes the
 * bodies to the decoders. A failed request returns its error before anything is decoded, so
 * request and decoding errors reach the caller through the same Result.
 */
#include "receiver/kubeletstatsreceiver/internal/kubelet/rest.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

namespace {

class HTTPRestClient final : public RestClient {
 public:
  explicit HTTPRestClient(std::shared_ptr<quarnel::kubelet::Client> client) : client_(std::move(client)) {}
  Result<std::string> Pods(const Context& ctx) override { return client_->Get(ctx, "/pods"); }
  Result<std::string> StatsSummary(const Context& ctx) override { return client_->Get(ctx, "/stats/summary"); }

 private:
  std::shared_ptr<quarnel::kubelet::Client> client_;
};

}  // namespace

std::shared_ptr<RestClient> NewRestClient(std::shared_ptr<quarnel::kubelet::Client> client) {
  return std::make_shared<HTTPRestClient>(std::move(client));
}

Result<const Summary*> StatsProvider::StatsSummary(const Context& ctx) {
  Result<std::string> body = rc_->StatsSummary(ctx);
  if (!body.ok()) return body.error();
  // The records are decoded over those of the previous call, and the result points at this member,
  // not at a copy.
  if (Error err = decoder_.DecodeInto(*body, summary_)) return err;
  return &summary_;
}

Result<PodList> MetadataProvider::Pods(const Context& ctx, const PodListFields& fields) {
  Result<std::string> body = rc_->Pods(ctx);
  if (!body.ok()) return body.error();
  return DecodePodList(*body, fields);
}

}  // namespace quarnel::kubeletstatsreceiver::kubelet
