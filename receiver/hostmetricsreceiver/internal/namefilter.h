// The include/exclude name filter of the host scrapers (devices, network
// interfaces): a name is kept when the include set (if any) matches it and
// the exclude set (if any) does not, so exclusion wins. A list that is empty
// builds no set, and its match type is then not examined.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/filter/filterset/filterset.h"

namespace quarnel::hostmetricsreceiver {

class NameFilter {
 public:
  NameFilter() = default;
  NameFilter(std::shared_ptr<const filterset::FilterSet> include, std::shared_ptr<const filterset::FilterSet> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  // Fails with "error creating <what> include filters: <cause>" (or
  // exclude).
  static Result<NameFilter> New(std::string_view what, const std::vector<std::string>& include,
                                const filterset::Config& include_cfg, const std::vector<std::string>& exclude,
                                const filterset::Config& exclude_cfg);

  // Whether no set was built: every name is kept.
  bool Empty() const { return include_ == nullptr && exclude_ == nullptr; }
  bool Keeps(std::string_view name) const {
    return (include_ == nullptr || include_->Matches(name)) && (exclude_ == nullptr || !exclude_->Matches(name));
  }

 private:
  std::shared_ptr<const filterset::FilterSet> include_;
  std::shared_ptr<const filterset::FilterSet> exclude_;
};

}  // namespace quarnel::hostmetricsreceiver
