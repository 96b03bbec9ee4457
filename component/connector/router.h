// Routers: the next consumer a connector is given. A router delivers a
// batch to every pipeline it serves and gives the connector a consumer of
// a chosen subset of them.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "internal/fanout/fanout.h"
#include "pipeline/pipeline.h"

namespace quarnel::connector {

template <typename B>
class Router final : public consumer::Consumer<B> {
 public:
  // Copies the map; later changes to the caller's map do not reach it.
  explicit Router(std::map<pipeline::ID, consumer::ConsumerPtr<B>> consumers) : consumers_(std::move(consumers)) {
    std::vector<consumer::ConsumerPtr<B>> all;
    all.reserve(consumers_.size());
    for (const auto& [id, c] : consumers_) all.push_back(c);
    fanout_ = fanout::New<B>(all);
  }

  consumer::Capabilities Capabilities() const override { return fanout_->Capabilities(); }
  Error Consume(const Context& ctx, B batch) override { return fanout_->Consume(ctx, std::move(batch)); }

  // Every pipeline the router serves, in no defined order.
  std::vector<pipeline::ID> PipelineIDs() const {
    std::vector<pipeline::ID> ids;
    ids.reserve(consumers_.size());
    for (const auto& [id, c] : consumers_) ids.push_back(id);
    return ids;
  }

  // A fan-out over the consumers of the given pipelines, in list order.
  // Fails with "missing consumers" for an empty list and with the combined
  // "missing consumer: %q" errors for pipelines the router does not serve.
  Result<consumer::ConsumerPtr<B>> Consumer(const std::vector<pipeline::ID>& ids) const {
    if (ids.empty()) return Error::New("missing consumers");
    std::vector<consumer::ConsumerPtr<B>> picked;
    std::vector<Error> errs;
    for (const pipeline::ID& id : ids) {
      auto it = consumers_.find(id);
      if (it == consumers_.end()) {
        errs.push_back(Errorf("missing consumer: {}", Quote(id.String())));
      } else {
        picked.push_back(it->second);
      }
    }
    if (!errs.empty()) return Join(errs, kErrorListSeparator);
    return fanout::New<B>(picked);
  }

 private:
  std::map<pipeline::ID, consumer::ConsumerPtr<B>> consumers_;
  consumer::ConsumerPtr<B> fanout_;
};

template <typename B>
std::shared_ptr<Router<B>> NewRouter(std::map<pipeline::ID, consumer::ConsumerPtr<B>> consumers) {
  return std::make_shared<Router<B>>(std::move(consumers));
}

using LogsRouterAndConsumer = Router<tlog::Logs>;
using MetricsRouterAndConsumer = Router<tmetric::Metrics>;
using TracesRouterAndConsumer = Router<ttrace::Traces>;
using ProfilesRouterAndConsumer = Router<tprofile::Profiles>;

template <typename B = tlog::Logs>
std::shared_ptr<Router<B>> NewLogsRouter(std::map<pipeline::ID, std::type_identity_t<consumer::ConsumerPtr<B>>> m) {
  return NewRouter<B>(std::move(m));
}
template <typename B = tmetric::Metrics>
std::shared_ptr<Router<B>> NewMetricsRouter(std::map<pipeline::ID, std::type_identity_t<consumer::ConsumerPtr<B>>> m) {
  return NewRouter<B>(std::move(m));
}
template <typename B = ttrace::Traces>
std::shared_ptr<Router<B>> NewTracesRouter(std::map<pipeline::ID, std::type_identity_t<consumer::ConsumerPtr<B>>> m) {
  return NewRouter<B>(std::move(m));
}
template <typename B = tprofile::Profiles>
std::shared_ptr<Router<B>> NewProfilesRouter(std::map<pipeline::ID, std::type_identity_t<consumer::ConsumerPtr<B>>> m) {
  return NewRouter<B>(std::move(m));
}

}  // namespace quarnel::connector
