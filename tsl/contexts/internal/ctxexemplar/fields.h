// The exemplar paths that read and write one field of the exemplar (all but
// `filtered_attributes`). Identifier texts are lower-case hex, zeros for the
// empty identifier; a text written is parsed (either case). The value
// follows the exemplar's one-of: the kind not held reads 0, writing either
// kind makes it the held one. Setters take exactly their type.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "tdata/tmetric/views.gen.h"
#include "tsl/val.h"

namespace quarnel::tsl::ctxexemplar {

enum class Field { Time, TimeUnixNano, IntValue, DoubleValue, TraceID, TraceIDString, SpanID, SpanIDString };

// The field of a path's first section and, for `trace_id` and `span_id`,
// its further section (`string`: the text form). nullopt for names with no
// row (`filtered_attributes` is a map path).
std::optional<Field> FieldByName(std::string_view name);
std::optional<Field> SubField(Field f, std::string_view name);

Val GetField(Field f, const tmetric::Exemplar& e);
Error SetField(Field f, const tmetric::Exemplar& e, const Val& v);

}  // namespace quarnel::tsl::ctxexemplar
