/*
 * Reduces a pod from the API to a PodObject holding what the extraction rules read, and converts
 * RFC 3339 times to numbers and back. RemoveUnnecessaryPodData does the first part: it reads fixed
 * paths of the ObjectView and hands containers, statuses and the label and annotation maps to the
 * helpers. A field the rules skip stays at its default, just like one the pod lacks. The time
 * functions keep no state, and ParseTime is ParseTimestamp plus a range check.
 */
#include "processor/k8sattributesprocessor/internal/kube/pod.h"

#include "processor/k8sattributesprocessor/internal/kube/extract.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace quarnel::k8sattributesprocessor::kube {

namespace {

using k8sclient::ObjectView;

// With image false the name is still recorded and the image stays empty, even where the pod has
// one.
void Containers(const ObjectView& v, std::string_view key, bool image, std::vector<PodObject::ContainerSpec>& out) {
  v.ForEachItem({"spec", key}, [&](const ObjectView& c) {
    PodObject::ContainerSpec s{.name = std::string(c.String({"name"}))};
    if (image) s.image = std::string(c.String({"image"}));
    out.push_back(std::move(s));
  });
}

void Statuses(const ObjectView& v, std::string_view key, bool image_id, std::vector<PodObject::ContainerStatus>& out) {
  v.ForEachItem({"status", key}, [&](const ObjectView& c) {
    // A status without a restart count reads as 0 restarts, so an absent count and a real zero
    // look the same later.
    PodObject::ContainerStatus s{.name = std::string(c.String({"name"})),
                                 .restart_count = c.Int({"restartCount"}).value_or(0),
                                 .container_id = std::string(c.String({"containerID"}))};
    if (image_id) s.image_id = std::string(c.String({"imageID"}));
    out.push_back(std::move(s));
  });
}

// The map at metadata.<key>; with `only`, just those keys.
void StringMap(const ObjectView& v, std::string_view key, std::map<std::string, std::string, std::less<>>& out,
               bool& present, const std::vector<std::string_view>* only = nullptr) {
  // present tells whether the field is a map at all, before `only` filters it: labels {a: 1} with
  // only = {b} give present = true and an empty out.
  ObjectView m = v.At({"metadata", key});
  present = m.IsObject();
  m.ForEachField({}, [&](std::string_view k, const ObjectView& val) {
    if (only != nullptr && std::find(only->begin(), only->end(), k) == only->end()) return;
    out.emplace(k, val.String());
  });
}

// A rule with an empty `from` counts as a pod rule, so it too makes the caller keep the whole map.
bool ReadsPodFields(const std::vector<FieldExtractionRule>& rules) {
  for (const FieldExtractionRule& r : rules) {
    if (r.from == "pod" || r.from.empty()) return true;
  }
  return false;
}

}  // namespace

k8sclient::ObjectPtr RemoveUnnecessaryPodData(const ObjectView& v, const ExtractionRules& rules) {
  auto p = std::make_shared<PodObject>();
  k8sclient::FillObject(v, *p);
  p->pod_ip = std::string(v.String({"status", "podIP"}));
  p->start_time = std::string(v.String({"status", "startTime"}));
  p->host_network = v.Bool({"spec", "hostNetwork"}).value_or(false);
  if (rules.start_time || rules.cron_job_name || rules.service_name) {
    p->creation_timestamp = std::string(v.String({"metadata", "creationTimestamp"}));
  }
  if (rules.node || rules.node_uid) p->node_name = std::string(v.String({"spec", "nodeName"}));
  if (rules.pod_host_name) p->hostname = std::string(v.String({"spec", "hostname"}));
  if (rules.IncludesContainers()) {
    const bool image_id = rules.container_image_repo_digests;
    Statuses(v, "containerStatuses", image_id, p->container_statuses);
    Statuses(v, "initContainerStatuses", image_id, p->init_container_statuses);
    const bool image = rules.container_image_name || rules.container_image_tag || rules.container_image_tags ||
                       rules.service_version;
    Containers(v, "containers", image, p->containers);
    Containers(v, "initContainers", image, p->init_containers);
  }
  // Labels and annotations: all of them for the pod's own rules, else only
  // the keys something reads (the ignore annotation always).
  if (ReadsPodFields(rules.labels)) {
    StringMap(v, "labels", p->labels, p->has_labels);
  } else if (rules.service_name || rules.service_version || rules.deployment_name) {
    // The key list grows with the flags: deployment_name and service_version together keep two
    // labels, pod-template-hash and app.kubernetes.io/version, and drop the rest.
    std::vector<std::string_view> keys;
    if (rules.deployment_name) keys.emplace_back("pod-template-hash");
    if (rules.service_name) {
      keys.emplace_back("app.kubernetes.io/name");
      keys.emplace_back("app.kubernetes.io/instance");
    }
    if (rules.service_version) keys.emplace_back("app.kubernetes.io/version");
    StringMap(v, "labels", p->labels, p->has_labels, &keys);
  }
  if (ReadsPodFields(rules.annotations)) {
    StringMap(v, "annotations", p->annotations, p->has_annotations);
  } else {
    const std::vector<std::string_view> keys = {kIgnoreAnnotation};
    StringMap(v, "annotations", p->annotations, p->has_annotations, &keys);
    // StringMap has just set this flag from the pod. It is cleared so that a map holding at most
    // the ignore annotation does not pass for the pod's full annotations.
    p->has_annotations = false;  // no rule reads them
  }
  if (rules.IncludesOwnerMetadata()) {
    v.ForEachItem({"metadata", "ownerReferences"}, [&](const ObjectView& o) {
      p->owner_references.push_back({.api_version = std::string(o.String({"apiVersion"})),
                                     .kind = std::string(o.String({"kind"})),
                                     .name = std::string(o.String({"name"})),
                                     .uid = std::string(o.String({"uid"})),
                                     .controller = o.Bool({"controller"}).value_or(false)});
    });
  }
  return p;
}

std::optional<Timestamp> ParseTimestamp(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The shortest accepted form, "2024-05-01T10:00:00Z", has 20 characters. The check also makes
  // the 19-character prefix and s[19] below valid to read.
  if (s.size() < 20) return std::nullopt;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      // Digits past the ninth are consumed but dropped, so finer fractions are cut off, not
      // rounded.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos = 5 after one digit, and eight
    // more rounds make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-')) {
    // A numeric offset has to be exactly the last six characters, as in "+02:00".
    int oh = 0, om = 0;
    if (std::sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is local time minus UTC and is subtracted at the end: 10:00:00+02:00 gives 7200
    // and so 08:00:00 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i = s.size();
  }
  // Rejects text with no zone and text with anything after the zone.
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, so the result does not depend on the process's zone.
  return Timestamp{static_cast<int64_t>(timegm(&tm)) - offset, static_cast<int32_t>(nanos)};
}

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  std::optional<Timestamp> t = ParseTimestamp(text);
  // Nanosecond clocks reach about 292 years either side of 1970.
  constexpr int64_t kLimit = 9'000'000'000LL;
  // 9e9 seconds are 9e18 nanoseconds, just under the int64 maximum of about 9.22e18, so the sum
  // below cannot overflow. kZeroTime lies far outside the limit and gives nullopt here, although
  // ParseTimestamp accepts it.
  if (!t || t->seconds > kLimit || t->seconds < -kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t->seconds) + std::chrono::nanoseconds(t->nanos)));
}

std::optional<std::string> FormatTime(Timestamp t) {
  const int64_t frac = t.nanos;
  const std::time_t tt = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    // 500000000 prints as ".500000000" and is trimmed to ".5". As frac is not zero, the trimming
    // stops at a nonzero digit and never reaches the point.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that hours and minutes both divide a positive number: -12600
    // gives a = 12600 and prints "-03:30".
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace quarnel::k8sattributesprocessor::kube
