// Turning discovered target groups into scrape targets, and the labels a
// scraped sample ends up with.
//
// A target's labels start from its discovered labels (the target's own over
// its group's), get job, __scrape_interval__, __scrape_timeout__,
// __metrics_path__, __scheme__ and the job's params (__param_<name>, first
// value) where they are not set, then pass the job's relabel_configs. A
// kept target must have an __address__; one without a port gets 80 for
// http and 443 for https; __meta_* labels are removed; instance defaults to
// the address. Texts of refused targets:
//   "no address"
//   "invalid scheme: %q"
//   "%q is not a valid hostname"
//   "error parsing scrape interval: ...", "scrape interval cannot be 0"
//   "error parsing scrape timeout: ...", "scrape timeout cannot be 0"
//   "scrape timeout cannot be greater than scrape interval (%q > %q)"
//   "invalid label value for %q: %q"
//   "instance %d in group %s: ..." (TargetsFromGroup)
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/promengine/config/config.h"
#include "internal/promengine/labels/labels.h"

namespace quarnel::promengine::relabel {

struct Target {
  // The labels after relabelling, reserved ones included; empty when the
  // relabelling dropped the target.
  labels::Labels labels{};
  // The labels before relabelling (with the job's defaults added).
  labels::Labels discovered{};
  bool Dropped() const { return labels.empty(); }
};

// Builds one target from its discovered labels in lb.
Result<Target> PopulateLabels(labels::Builder& lb, const config::ScrapeConfig& job);

// Every target of the group, kept and dropped, in order; a target that
// fails is left out and its error appended to failures.
std::vector<Target> TargetsFromGroup(const config::TargetGroup& group, const config::ScrapeConfig& job,
                                     std::vector<Error>& failures);

// scheme://address/path?params of a built target: the job's params with
// the __param_* labels replacing their first value, sorted by name.
std::string TargetURL(const labels::Labels& target, const config::ScrapeConfig& job);

// The labels of a scraped sample: the target's labels (without reserved
// ones) merged in. With honor_labels the sample's own labels win; else the
// target's win and a clashing sample label is kept as exported_<name>
// (exported_exported_<name> ... until free). Then the job's
// metric_relabel_configs; nullopt when they drop the sample.
std::optional<labels::Labels> MutateSampleLabels(const labels::Labels& sample, const labels::Labels& target,
                                                 const config::ScrapeConfig& job);

}  // namespace quarnel::promengine::relabel
