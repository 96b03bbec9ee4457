// Reading AWS JSON documents the way their services are read everywhere:
// member names match without regard to case, unknown members are ignored,
// null members leave the field as it was, and a member of another kind is
// an error naming it. simdjson DOM: include only from .cc files.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::aws::json {

using Element = simdjson::dom::element;

// The document's root; fails with the parser's message.
Error Parse(simdjson::dom::parser& parser, std::string_view text, Element& root);
// fn(lower-cased key, value) for every non-null member of obj, in order;
// the first error ends the walk. obj null: no call; obj of another kind:
// an error naming what.
Error Members(Element obj, std::string_view what, const std::function<Error(std::string_view, Element)>& fn);

Error Text(Element v, std::string_view key, std::string& out);
Error Int(Element v, std::string_view key, int64_t& out);
Error UInt(Element v, std::string_view key, uint64_t& out);
Error Double(Element v, std::string_view key, double& out);
Error TextList(Element v, std::string_view key, std::vector<std::string>& out);
Error TextMap(Element v, std::string_view key, std::map<std::string, std::string>& out);

}  // namespace quarnel::aws::json
