// The two text forms the command prints configuration maps in, and the one
// the reload fingerprint hashes: JSON (keys in byte order, "<", ">" and "&"
// escaped) and YAML (keys in byte order, 4-space indentation, a text quoted
// whenever it would not read back as the same text).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel::tessark {

struct JSONOptions {
  int indent = 0;  // 0: compact
  // Not-a-number and infinite values are written as the texts "NaN",
  // "+Inf" and "-Inf" instead of failing with "json: unsupported value: %v".
  bool non_finite_as_text = false;
};

Result<std::string> EncodeJSON(const Plain& value, const JSONOptions& opts = {});

// Ends with a line break (none for an empty document).
std::string EncodeYAML(const Plain& value);

}  // namespace quarnel::tessark
