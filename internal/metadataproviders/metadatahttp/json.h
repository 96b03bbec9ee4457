// Reading members of a metadata document (simdjson DOM; include only from
// .cc files). A missing or null member leaves the field as it was; a
// member of another kind is an error naming it.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::metadataproviders::metadatahttp::json {

// The document's root, which must be an object or null.
Error Parse(simdjson::dom::parser& parser, std::string_view json, simdjson::dom::element& root);
// The object member key (nothing when missing or null).
Error Member(simdjson::dom::element obj, std::string_view key, std::optional<simdjson::dom::element>& out);
Error Text(simdjson::dom::element obj, std::string_view key, std::string& out);
Error Int(simdjson::dom::element obj, std::string_view key, int64_t& out);

}  // namespace quarnel::metadataproviders::metadatahttp::json
