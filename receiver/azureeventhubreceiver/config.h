// The Event Hub receiver's configuration.
//
//   receivers:
//     azure_event_hub:
//       # Endpoint=sb://...;SharedAccessKeyName=...;SharedAccessKey=...;EntityPath=hub
//       connection: ${env:EVENTHUB_CONNECTION}
//       partition: "0"             # empty: every partition
//       offset: "1234"             # with partition only: start after this offset
//       storage: file_storage      # per-partition checkpoints
//       group: $Default
//       format: azure              # or raw (logs only); exclusive with encoding
//       apply_semantic_conventions: true
//       time_formats: {logs: ["01/02/2006 15:04:05"], metrics: [], traces: []}
//       metric_aggregation: average
//       poll_rate: 5               # seconds
//       max_poll_events: 100
//       prefetch_count: 300
//
// Both connection strings hold an access key: they are opaque and print as
// "[REDACTED]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "component/identity.h"
#include "config/configopaque/opaque.h"
#include "extension/references.h"
#include "internal/base/error.h"

namespace quarnel::azureeventhubreceiver {

struct EventHubConfig {
  std::string name{};
  std::string namespace_name{};
  static cfgmap::FieldList<EventHubConfig> Fields();
};

struct TimeFormat {
  std::vector<std::string> logs{};
  std::vector<std::string> metrics{};
  std::vector<std::string> traces{};
  static cfgmap::FieldList<TimeFormat> Fields();
};

struct BlobCheckpointStoreConfig {
  configopaque::String connection{};
  std::string storage_account_url{};
  std::string container_name{};
  static cfgmap::FieldList<BlobCheckpointStoreConfig> Fields();
};

inline constexpr std::string_view kFormatRaw = "raw";
inline constexpr std::string_view kFormatAzure = "azure";

struct Config {
  configopaque::String connection{};
  EventHubConfig event_hub{};
  std::string partition{};
  std::string offset{};
  std::optional<component::ID> storage{};
  std::optional<component::ID> auth{};
  std::optional<component::ID> encoding{};
  std::string format{};
  std::string group{};
  bool apply_semantic_conventions = false;
  TimeFormat time_formats{};
  std::string metric_aggregation{};
  std::optional<BlobCheckpointStoreConfig> blob_checkpoint_store{};
  int64_t poll_rate = 0;
  int64_t max_poll_events = 0;
  int32_t prefetch_count = 0;

  static cfgmap::FieldList<Config> Fields();
  // `storage` names a storage extension the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;
  Error Validate() const;
};

}  // namespace quarnel::azureeventhubreceiver
