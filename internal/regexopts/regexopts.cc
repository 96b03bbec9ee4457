/*
 * Builds the telemetry options on top of the common ones, so a setting added to Defined reaches
 * both.
 */
#include "internal/regexopts/regexopts.h"

namespace quarnel::regexopts {

RE2::Options Defined() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

RE2::Options FromTelemetry() {
  RE2::Options opts = Defined();
  opts.set_max_mem(kTelemetryMaxMem);
  return opts;
}

}  // namespace quarnel::regexopts
