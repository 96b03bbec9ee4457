/*
 * Turns discovered targets into scrape targets, builds their URLs and merges their labels into
 * scraped samples. TargetsFromGroup joins target and group labels in a builder and hands it to
 * PopulateLabels, which adds the job's defaults, runs the relabel rules and checks the outcome.
 * TargetURL later reads the reserved labels that step leaves in place, and MutateSampleLabels
 * skips them.
 */
#include "internal/promengine/relabel/target.h"

#include <algorithm>
#include <map>

#include "internal/base/query_escape.h"

namespace quarnel::promengine::relabel {
namespace {

using labels::Labels;

// Splits host and port as the network address parser does: "[v6]:port" or
// "host:port" with exactly one colon; false when that fails.
bool SplitHostPort(std::string_view s) {
  // For "[::1]:80" the last colon is at 5 and the bracket closes at 4, right before it. "::1:80"
  // fails, as its host part holds colons without brackets.
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    // The final search for stray brackets starts past the legitimate pair: j skips the opening
    // one, k the closing one.
    j = 1;
    k = end + 1;
  } else if (s.substr(0, i).find(':') != std::string_view::npos) {
    return false;
  }
  return s.find('[', j) == std::string_view::npos && s.find(']', k) == std::string_view::npos;
}

// True when only the port is missing: "web" fails alone but splits as "web:1234". "web:80" already
// has one, and a bare "::1" fails both ways, so neither gets a port.
bool NeedsPort(std::string_view addr) { return !SplitHostPort(addr) && SplitHostPort(std::string(addr) + ":1234"); }

}  // namespace

Result<Target> PopulateLabels(labels::Builder& lb, const config::ScrapeConfig& job) {
  const std::pair<std::string_view, std::string> defaults[] = {
      {labels::kJobLabel, job.job_name},
      {labels::kScrapeIntervalLabel, config::FormatDuration(job.scrape_interval)},
      {labels::kScrapeTimeoutLabel, config::FormatDuration(job.scrape_timeout)},
      {labels::kMetricsPathLabel, job.metrics_path},
      {labels::kSchemeLabel, job.scheme},
  };
  // Defaults fill only what discovery left empty, and go in before the rules so that these can
  // read and change them.
  for (const auto& [name, value] : defaults) {
    if (lb.Get(name).empty()) lb.Set(name, value);
  }
  for (const auto& [k, v] : job.params) {
    std::string name = std::string(labels::kParamLabelPrefix) + k;
    // Only the first value of a parameter becomes a label; TargetURL adds the others from the job.
    if (!v.empty() && lb.Get(name).empty()) lb.Set(name, v.front());
  }
  Target t;
  // Taken before the rules run. A target they drop is returned without error, carrying just this
  // set.
  t.discovered = lb.Build();
  if (!ProcessBuilder(lb, job.relabel_configs)) return t;
  std::string addr(lb.Get(labels::kAddressLabel));
  if (addr.empty()) return Error::New("no address");
  // The scheme is read after relabelling, so a rule that sets it to https turns "web" into
  // "web:443".
  if (NeedsPort(addr)) {
    std::string_view scheme = lb.Get(labels::kSchemeLabel);
    if (scheme == "http" || scheme.empty()) {
      addr += ":80";
    } else if (scheme == "https") {
      addr += ":443";
    } else {
      return Errorf("invalid scheme: {}", Quote(job.scheme));
    }
    lb.Set(labels::kAddressLabel, addr);
  }
  if (addr.find('/') != std::string::npos) return Errorf("{} is not a valid hostname", Quote(addr));
  // Interval and timeout are read back from the labels, not from the job, because rules may have
  // changed them.
  std::string interval(lb.Get(labels::kScrapeIntervalLabel));
  Result<config::Duration> iv = config::ParseDuration(interval);
  if (!iv.ok()) return Errorf("error parsing scrape interval: {}", iv.error());
  if (iv->count() == 0) return Error::New("scrape interval cannot be 0");
  std::string timeout(lb.Get(labels::kScrapeTimeoutLabel));
  Result<config::Duration> to = config::ParseDuration(timeout);
  if (!to.ok()) return Errorf("error parsing scrape timeout: {}", to.error());
  if (to->count() == 0) return Error::New("scrape timeout cannot be 0");
  if (*to > *iv) {
    return Errorf("scrape timeout cannot be greater than scrape interval ({} > {})", Quote(timeout), Quote(interval));
  }
  // Meta labels go only now, once the rules have had their use of them. Other reserved labels stay
  // for TargetURL.
  for (const labels::Label& l : lb.Current()) {
    if (l.name.starts_with(labels::kMetaLabelPrefix)) lb.Del(l.name);
  }
  // Uses the address with its port filled in, so "web" over http gives the instance "web:80".
  if (lb.Get(labels::kInstanceLabel).empty()) lb.Set(labels::kInstanceLabel, addr);
  Labels res = lb.Build();
  for (const labels::Label& l : res) {
    if (!labels::IsValidValue(l.value)) return Errorf("invalid label value for {}: {}", Quote(l.name), Quote(l.value));
  }
  t.labels = std::move(res);
  return t;
}

std::vector<Target> TargetsFromGroup(const config::TargetGroup& group, const config::ScrapeConfig& job,
                                     std::vector<Error>& failures) {
  std::vector<Target> out;
  out.reserve(group.targets.size());
  labels::Builder lb;
  for (size_t i = 0; i < group.targets.size(); ++i) {
    lb.Reset(group.targets[i]);
    for (const labels::Label& l : group.labels) {
      // A target's own label wins over the group's.
      if (!group.targets[i].Has(l.name)) lb.Set(l.name, l.value);
    }
    Result<Target> t = PopulateLabels(lb, job);
    if (!t.ok()) {
      // One bad target is recorded by its index and the rest carry on.
      failures.push_back(Errorf("instance {} in group {}: {}", i, group.source, t.error()));
      continue;
    }
    out.push_back(std::move(*t));
  }
  return out;
}

std::string TargetURL(const labels::Labels& target, const config::ScrapeConfig& job) {
  std::map<std::string, std::vector<std::string>> params(job.params.begin(), job.params.end());
  for (const labels::Label& l : target) {
    if (!l.name.starts_with(labels::kParamLabelPrefix)) continue;
    // A label replaces only the first configured value: with values a and b and the label value c,
    // the URL carries c and b.
    std::vector<std::string>& v = params[l.name.substr(labels::kParamLabelPrefix.size())];
    if (v.empty()) {
      v.push_back(l.value);
    } else {
      v.front() = l.value;
    }
  }
  std::string url = std::string(target.Get(labels::kSchemeLabel)) + "://" +
                    std::string(target.Get(labels::kAddressLabel)) + PathEscape(target.Get(labels::kMetricsPathLabel));
  char sep = '?';
  for (const auto& [k, vs] : params) {
    for (const std::string& v : vs) {
      url += sep;
      url += QueryEscape(k) + "=" + QueryEscape(v);
      sep = '&';
    }
  }
  return url;
}

std::optional<labels::Labels> MutateSampleLabels(const labels::Labels& sample, const labels::Labels& target,
                                                 const config::ScrapeConfig& job) {
  labels::Builder lb(sample);
  if (job.honor_labels) {
    for (const labels::Label& l : target) {
      // With honor_labels the sample's value wins and the target only fills gaps.
      if (!l.name.starts_with(labels::kReservedLabelPrefix) && !sample.Has(l.name)) lb.Set(l.name, l.value);
    }
  } else {
    std::vector<labels::Label> clashes;
    for (const labels::Label& l : target) {
      if (l.name.starts_with(labels::kReservedLabelPrefix)) continue;
      // Reads the untouched sample, since lb already holds target values.
      if (std::string_view v = sample.Get(l.name); !v.empty()) clashes.push_back({l.name, std::string(v)});
      lb.Set(l.name, l.value);
    }
    // Shorter names are renamed first, which fixes who gets which name: if both "job" and
    // "exported_job" clash, "job" becomes "exported_exported_job" and the other gets one more
    // prefix.
    std::stable_sort(clashes.begin(), clashes.end(),
                     [](const labels::Label& a, const labels::Label& b) { return a.name.size() < b.name.size(); });
    for (const labels::Label& l : clashes) {
      std::string name = l.name;
      do {
        name = "exported_" + name;
      } while (!lb.Get(name).empty());
      lb.Set(name, l.value);
    }
  }
  // These rules run last and so see the merged and renamed labels.
  if (!ProcessBuilder(lb, job.metric_relabel_configs)) return std::nullopt;
  return lb.Take();
}

}  // namespace quarnel::promengine::relabel
