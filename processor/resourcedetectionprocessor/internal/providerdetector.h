// What the detectors that ask a metadata provider share: the provider,
// the attribute switches, the logger and the miss rule.
#pragma once

#include <memory>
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
  ProviderDetector(Logger logger, Attributes ra, bool fail_on_missing_metadata, std::unique_ptr<P> p)
      : logger_(std::move(logger)),
        ra_(std::move(ra)),
        fail_on_missing_metadata_(fail_on_missing_metadata),
        provider_(std::move(p)) {}

 protected:
  Logger logger_;
  Attributes ra_;
  bool fail_on_missing_metadata_;
  std::unique_ptr<P> provider_;
};

}  // namespace quarnel::resourcedetectionprocessor::internal
