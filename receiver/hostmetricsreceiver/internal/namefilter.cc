/*
 * Builds the include set and then the exclude set from their lists, stopping at the first that
 * fails.
 */
#include "receiver/hostmetricsreceiver/internal/namefilter.h"

namespace quarnel::hostmetricsreceiver {

Result<NameFilter> NameFilter::New(std::string_view what, const std::vector<std::string>& include,
                                   const filterset::Config& include_cfg, const std::vector<std::string>& exclude,
                                   const filterset::Config& exclude_cfg) {
  NameFilter f;
  // The set stays null for an empty list, which Keeps takes as no restriction.
  if (!include.empty()) {
    Result<std::shared_ptr<const filterset::FilterSet>> fs = filterset::CreateFilterSet(include, include_cfg);
    // Returning here means that when both lists are bad, only the include error is reported.
    if (!fs.ok()) return Errorf("error creating {} include filters: {}", what, fs.error());
    f.include_ = *fs;
  }
  if (!exclude.empty()) {
    Result<std::shared_ptr<const filterset::FilterSet>> fs = filterset::CreateFilterSet(exclude, exclude_cfg);
    if (!fs.ok()) return Errorf("error creating {} exclude filters: {}", what, fs.error());
    f.exclude_ = *fs;
  }
  return f;
}

}  // namespace quarnel::hostmetricsreceiver
