// What the detectors that ask a metadata provider share: the provider,
// the attribute switches, the logger and the miss rule; BuilderDetector
// adds the resource builder that one detection at a time fills.
//
//   class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, Client> {
//     Result<Detected> Detect(const Context& ctx) override {
//       Result<Doc> d = provider_->Get(ctx);
//       if (!d.ok()) return Miss("x metadata unavailable", Errorf("x metadata unavailable: {}", d.error()));
//       std::lock_guard<std::mutex> lock(mu_);
//       rb_.SetHostID(d->id);
//       return Emit(kSchemaURL);
//     }
//   };
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::internal {

// A detection that found nothing: with fail_on_missing_metadata the
// error; otherwise the debug line msg (with the error) and an empty
// result.
inline Result<Detected> MissingMetadata(const Logger& logger, bool fail_on_missing_metadata, std::string_view msg,
                                        Error err) {
  if (fail_on_missing_metadata) return err;
  logger.Debug(msg, {ErrorField(err)});
  return Detected{};
}

// P must be complete where a derived detector is defined.
template <typename Attributes, typename P>
class ProviderDetector : public Detector {
 public:
  ProviderDetector(Logger logger, Attributes ra, bool fail_on_missing_metadata, std::shared_ptr<P> p)
      : logger_(std::move(logger)),
        ra_(std::move(ra)),
        fail_on_missing_metadata_(fail_on_missing_metadata),
        provider_(std::move(p)) {}

 protected:
  // The cloud detectors' miss: the debug line msg (with the error) in
  // every case, then the error only with fail_on_missing_metadata.
  Result<Detected> Miss(std::string_view msg, Error err) const {
    logger_.Debug(msg, {ErrorField(err)});
    if (fail_on_missing_metadata_) return err;
    return Detected{};
  }

  Logger logger_;
  Attributes ra_;
  bool fail_on_missing_metadata_;
  std::shared_ptr<P> provider_;
};

// Builder is made from the attribute switches; hold mu_ while filling
// rb_ and calling Emit.
template <typename Builder, typename Attributes, typename P>
class BuilderDetector : public ProviderDetector<Attributes, P> {
 public:
  using ProviderDetector<Attributes, P>::ProviderDetector;

 protected:
  // The builder's resource (the builder starts an empty one) with the
  // schema URL.
  Detected Emit(std::string_view schema_url) {
    Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(schema_url);
    return out;
  }

  std::mutex mu_;  // the builder is filled by one detection at a time
  Builder rb_{this->ra_};
};

}  // namespace quarnel::resourcedetectionprocessor::internal
