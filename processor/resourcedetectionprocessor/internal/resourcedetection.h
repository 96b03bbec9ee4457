// The detection core of the resource detection processor: the detector
// contract and registry types, the hand-over of the processor's HTTP client
// to detectors, resource merging, and the resource provider that runs the
// detectors, keeps the latest snapshot and re-detects at an interval.
//
//   ResourceProviderFactory f({{"env", env::NewDetector}});
//   Result<std::shared_ptr<ResourceProvider>> p =
//       f.CreateResourceProvider(set, retry, false, cfg, {"env"});
//   (*p)->Refresh(ctx, client);           // at start
//   Snapshot s = (*p)->Get();             // per batch: no lock, no I/O
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "component/settings.h"
#include "component/telemetry/telemetry.h"
#include "config/configretry/backoff.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::telemetry {
class Registration;
}  // namespace quarnel::telemetry

namespace quarnel::resourcedetectionprocessor::internal {

using DetectorType = std::string;

// The semantic-conventions schema of what detectors report.
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

// What one detection of one detector found.
struct Detected {
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  std::string schema_url;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // The resource describing where the agent runs; ctx carries the
  // detection's deadlines and, at start only, the processor's HTTP client.
  virtual Result<Detected> Detect(const Context& ctx) = 0;
};

// A detector's own configuration section (its record type, known to its
// factory), or empty for detectors without settings.
using DetectorConfig = std::any;

// The section cfg holds as a Config; the defaults when it holds none.
template <typename Config>
Config SectionOrDefaults(const DetectorConfig& cfg) {
  if (const Config* given = std::any_cast<Config>(&cfg); given != nullptr) return *given;
  return Config{};
}

using DetectorFactory = std::function<Result<std::shared_ptr<Detector>>(
    const component::CreateSettings& set, const DetectorConfig& cfg, bool fail_on_missing_metadata)>;

// The processor's detector sections by detector name.
class ResourceDetectorConfig {
 public:
  virtual ~ResourceDetectorConfig() = default;
  virtual DetectorConfig GetConfigFromType(const DetectorType& type) const = 0;
};

// The processor's HTTP client handed to the detectors of one detection.
Context ContextWithClient(const Context& ctx, std::shared_ptr<confighttp::Client> client);
// Fails when the context carries no client (refreshes carry none).
Result<std::shared_ptr<confighttp::Client>> ClientFromContext(const Context& ctx);

// Copies from's attributes into to: all of them, in order, when to has none;
// otherwise with override each replaces the value of its key in place or is
// appended, without override only keys that to lacks are appended.
void MergeResource(tcommon::Resource to, tcommon::Resource from, bool override);
// current when it is not empty, else next.
std::string MergeSchemaURL(const std::string& current, const std::string& next);
bool IsEmptyResource(tcommon::Resource res);

// The provider's latest detection; never changed once stored.
struct Snapshot {
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  std::string schema_url;
  Error err;
};

// Injected time and randomness of the retry loop (tests).
struct ProviderOptions {
  std::function<double()> random{};  // uniform in [0, 1); ThreadRandom when unset
};

class TelemetryBuilder;

class ResourceProvider {
 public:
  struct Entry {
    DetectorType type;
    std::shared_ptr<Detector> detector;
  };
  ResourceProvider(Logger logger, std::unique_ptr<TelemetryBuilder> telemetry, configretry::BackOffConfig retry,
                   std::vector<Entry> detectors, ProviderOptions opts = {});
  ~ResourceProvider();

  // The current snapshot (an empty one before the first detection): one
  // atomic load, no lock.
  std::shared_ptr<const Snapshot> Get() const;
  // One full detection under the overall deadline; a failed one keeps a
  // good earlier snapshot. timeout is the HTTP client's time-out. Detections
  // of one provider run one at a time, so an older one never overwrites a
  // newer snapshot.
  Error Refresh(const Context& ctx, std::chrono::nanoseconds timeout,
                const std::shared_ptr<confighttp::Client>& client);
  // First call only: with an interval above zero, a task re-detecting at
  // every interval with the given client.
  void StartRefreshing(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                       std::shared_ptr<confighttp::Client> client);
  // First call only: cancels and joins the refresh task, then withdraws the
  // telemetry.
  void StopRefreshing();

  TelemetryBuilder& Telemetry() { return *telemetry_; }
  // The stored snapshot, null before the first detection has ended.
  std::shared_ptr<const Snapshot> StoredSnapshot() const { return snapshot_.load(std::memory_order_acquire); }

 private:
  struct Outcome;
  Outcome DetectResource(const Context& ctx, std::chrono::nanoseconds timeout);
  Outcome DetectWithRetry(const Context& ctx, const Entry& e, std::chrono::nanoseconds timeout);

  Logger logger_;
  std::unique_ptr<TelemetryBuilder> telemetry_;
  configretry::BackOffConfig retry_;
  std::vector<Entry> detectors_;
  ProviderOptions opts_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::mutex detect_mu_;  // one detection at a time
  std::once_flag start_once_, stop_once_;
  Context::CancelFunc cancel_refresh_;
  std::thread refresher_;
};

// Self-telemetry of one provider.
class TelemetryBuilder {
 public:
  static Result<std::unique_ptr<TelemetryBuilder>> New(const component::TelemetrySettings& set);
  // Observes the attribute count of the provider's snapshot.
  Error RegisterAttributesDetectedCallback(std::function<std::optional<int64_t>()> cb);
  void RecordDetector(const DetectorType& type, bool success, const Error& err, double seconds);
  void Shutdown();

 private:
  explicit TelemetryBuilder(const component::TelemetrySettings& set);
  std::shared_ptr<telemetry::Meter> meter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;  // guarded by mu_
};

// The class of an error for "error.type": "Canceled", "Deadline_Exceeded"
// or "_OTHER".
std::string ErrorClass(const Error& err);

class ResourceProviderFactory {
 public:
  explicit ResourceProviderFactory(std::map<DetectorType, DetectorFactory> detectors)
      : detectors_(std::move(detectors)) {}
  // "invalid detector key: %v" for a name without a factory, "failed
  // creating detector type %q: %w" when a factory fails.
  Result<std::shared_ptr<ResourceProvider>> CreateResourceProvider(
      const component::CreateSettings& set, const configretry::BackOffConfig& retry, bool fail_on_missing_metadata,
      const ResourceDetectorConfig& cfg, const std::vector<DetectorType>& names, ProviderOptions opts = {}) const;

 private:
  std::map<DetectorType, DetectorFactory> detectors_;
};

}  // namespace quarnel::resourcedetectionprocessor::internal
