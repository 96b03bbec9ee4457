// The metric paths that read and write one field of a metric (all but
// `metadata`). Setters that expect one type take exactly that type and
// convert nothing ("setting a value to nil is not supported", "expects <T>
// but got <T>"); `type` is read-only and takes anything without a change.
// `aggregation_temporality` and `is_monotonic` check the value before the
// kind, then do nothing on a kind without the field; `data_points` checks
// only on the kinds that have points and does nothing on a metric of none.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "tdata/tmetric/views.gen.h"
#include "tsl/val.h"

namespace quarnel::tsl::ctxmetric {

enum class Field { Name, Description, Unit, Type, AggregationTemporality, IsMonotonic, DataPoints };

// The field of a path's first section; nullopt for a name with no row
// (`metadata` included, which is a map path).
std::optional<Field> FieldByName(std::string_view name);

// Nothing for a kind without the field.
Val GetField(Field f, const tmetric::Metric& m);
Error SetField(Field f, const tmetric::Metric& m, const Val& v);

}  // namespace quarnel::tsl::ctxmetric
