// The otlp_http exporter's configuration record.
//
//   exporters:
//     otlp_http:
//       endpoint: https://collector:4318       # base URL; "/v1/<signal>" is added per signal
//       logs_endpoint: https://logs:4318/in    # a signal's own URL, used unchanged
//       encoding: proto                        # "proto" or "json"
//       compression: gzip                      # and every other key of the HTTP client settings
//       retry_on_failure: {enabled: true}
//       sending_queue: {enabled: true, queue_size: 1000}
//
// Texts: "invalid encoding type: %s" (decoding), "at least one endpoint must
// be specified" (validation).
#pragma once

#include <string>
#include <string_view>

#include "cfgmap/codec.h"
#include "config/confighttp/client.h"
#include "config/configoptional/optional.h"
#include "config/configretry/backoff.h"
#include "exporter/exporterhelper/queuebatch/config.h"
#include "internal/base/error.h"

namespace quarnel::otlphttpexporter {

// The body encoding: exactly "proto" or "json" (case-sensitive).
class EncodingType {
 public:
  static constexpr bool kTextKind = true;

  EncodingType() = default;
  // Unchecked: a value that did not come through decoding.
  explicit EncodingType(std::string text) : text_(std::move(text)) {}

  static EncodingType Proto() { return EncodingType("proto"); }
  static EncodingType JSON() { return EncodingType("json"); }

  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return text_; }
  const std::string& String() const { return text_; }

  friend bool operator==(const EncodingType&, const EncodingType&) = default;

 private:
  std::string text_;
};

struct Config {
  confighttp::ClientConfig client{};
  configoptional::Optional<queuebatch::Config> sending_queue{};
  configretry::BackOffConfig retry_on_failure{};
  std::string traces_endpoint{};
  std::string metrics_endpoint{};
  std::string logs_endpoint{};
  std::string profiles_endpoint{};
  EncodingType encoding = EncodingType::Proto();

  static cfgmap::FieldList<Config> Fields();
  // Only the endpoint rule; the nested records are checked by the walk.
  Error Validate() const;
};

// The framework's default queue settings, marked present.
configoptional::Optional<queuebatch::Config> NewDefaultSendingQueueConfig();

// The client settings' defaults with timeout 30 s, compression "gzip" and a
// 512 KiB write buffer; retry on with 5 s / 30 s / 300 s, ×1.5, ±0.5; the
// default queue; encoding "proto"; no endpoint.
Config NewDefaultConfig();

}  // namespace quarnel::otlphttpexporter
