// Relabelling rules read from the first part of the input (YAML, up to a
// line "---"), applied to the label set of the rest ("name=value" lines) as
// a target and as a sample: never a crash, and every result a valid set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/promengine/config/config.h"
#include "internal/promengine/relabel/relabel.h"
#include "internal/promengine/relabel/target.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::promengine::relabel {
namespace {

// Names must strictly increase, which rules out both disorder and duplicates. No value may be
// empty, since an empty label means the same as an absent one. An empty set passes.
void CheckSet(const labels::Labels& l) {
  for (size_t i = 1; i < l.size(); ++i) {
    if (!(l.Pairs()[i - 1].name < l.Pairs()[i].name)) std::abort();
  }
  for (const labels::Label& p : l) {
    if (p.value.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Loaded once per process; if loading fails, every input is skipped.
  static const bool crypto = !tlslib::LoadCrypto();
  if (!crypto || size > 16 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find("\n---\n");
  std::string_view rules = in.substr(0, split);
  // The 5 skips the separator itself. Without one, the whole input is rules and the label set
  // stays empty.
  std::string_view rest = split == std::string_view::npos ? std::string_view() : in.substr(split + 5);
  std::string yaml = "scrape_configs:\n- job_name: j\n  relabel_configs:\n";
  std::string indented;
  for (char c : rules) {
    indented += c;
    // Each new line gets the four spaces that the first line gets below, so the rules keep their
    // relative indentation and stay nested under both keys.
    if (c == '\n') indented += "    ";
  }
  yaml += "    " + indented + "\n  metric_relabel_configs:\n    " + indented + "\n";
  Result<config::Config> cfg = config::Load(yaml);
  if (!cfg.ok()) return 0;
  const config::ScrapeConfig& job = cfg->scrape_configs.at(0);
  std::vector<labels::Label> pairs;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c". Lines without one are
    // skipped.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    pairs.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
  }
  labels::Labels set = labels::Labels::FromPairs(pairs);
  // No result means the rules dropped the set, which leaves nothing to check.
  if (auto out = Process(set, job.relabel_configs)) CheckSet(*out);
  config::TargetGroup g{.targets = {set}};
  std::vector<Error> failures;
  for (const Target& t : TargetsFromGroup(g, job, failures)) {
    CheckSet(t.labels);
    // A dropped target must still carry a valid set, but a URL is built only for a kept one.
    if (!t.Dropped()) (void)TargetURL(t.labels, job);
  }
  // The same labels now act as a scraped sample's, joined with fixed target labels under the job's
  // settings.
  if (auto out = MutateSampleLabels(set, labels::Labels{{"job", "j"}, {"instance", "h:1"}}, job)) CheckSet(*out);
  return 0;
}

}  // namespace quarnel::promengine::relabel
