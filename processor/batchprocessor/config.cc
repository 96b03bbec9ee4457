/*
 * Supplies the default settings and refuses inconsistent ones, comparing metadata keys through the
 * same Lower that the processor applies to its own keys.
 */
#include "processor/batchprocessor/config.h"

#include <algorithm>

namespace quarnel::batchprocessor {

namespace {

// Independent of the locale; bytes outside A to Z pass unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), AsciiLower);
  return s;
}

Error Config::Validate() const {
  // Zero skips the check, so the default 0 with 8192 passes; 4096 with 8192 fails.
  if (send_batch_max_size != 0 && send_batch_max_size < send_batch_size) {
    return Error::New("send_batch_max_size must be greater or equal to send_batch_size");
  }
  std::vector<std::string> seen;
  for (const std::string& k : metadata_keys) {
    // Tenant and TENANT both become tenant, so the second is refused and quoted in lower case.
    std::string l = Lower(k);
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) {
      return Errorf("duplicate entry in metadata_keys: {} (case-insensitive)", Quote(l));
    }
    seen.push_back(std::move(l));
  }
  if (timeout < cfgmap::Duration::zero()) return Error::New("timeout must be greater or equal to 0");
  return {};
}

Config NewDefaultConfig() {
  return Config{.timeout = std::chrono::milliseconds(200),
                .send_batch_size = 8192,
                .send_batch_max_size = 0,
                .metadata_keys = {},
                .metadata_cardinality_limit = 1000};
}

}  // namespace quarnel::batchprocessor
