// Test-only components for the collector's tests: a receiver and an
// exporter that append what happens to them ("start receiver testrcv/a
// endpoint=x", "shutdown exporter testexp") to the file named by the
// environment variable TESSARK_TEST_RECORD, and a connector type so that
// configurations can name one.
#pragma once

#include <string>

#include "cfgmap/codec.h"
#include "config/configopaque/opaque.h"
#include "tessark/factories.h"

namespace quarnel::tessark::testing {

struct ReceiverConfig {
  std::string endpoint = "localhost:1";
  double ratio = 0.5;
  bool fail_start = false;
  int64_t start_delay_ms = 0;      // Start records "starting ...", then waits
  bool fatal_after_start = false;  // reports a fatal error once started
  static cfgmap::FieldList<ReceiverConfig> Fields() {
    return {cfgmap::Field("endpoint", &ReceiverConfig::endpoint), cfgmap::Field("ratio", &ReceiverConfig::ratio),
            cfgmap::Field("fail_start", &ReceiverConfig::fail_start),
            cfgmap::Field("start_delay_ms", &ReceiverConfig::start_delay_ms),
            cfgmap::Field("fatal_after_start", &ReceiverConfig::fatal_after_start)};
  }
};

struct ExporterConfig {
  std::string endpoint = "http://localhost:2";
  configopaque::String api_key{};
  configopaque::MapList headers{};
  int64_t shutdown_delay_ms = 0;
  static cfgmap::FieldList<ExporterConfig> Fields() {
    return {cfgmap::Field("endpoint", &ExporterConfig::endpoint), cfgmap::Field("api_key", &ExporterConfig::api_key),
            cfgmap::Field("headers", &ExporterConfig::headers),
            cfgmap::Field("shutdown_delay_ms", &ExporterConfig::shutdown_delay_ms)};
  }
};

// testrcv (alias oldrcv), testproc, testexp, testconn (no signal pairs) and
// the distribution's telemetry factory.
Result<Factories> TestFactories();

// Appends one line to the record file (when the variable is set).
void Record(const std::string& line);

}  // namespace quarnel::tessark::testing
