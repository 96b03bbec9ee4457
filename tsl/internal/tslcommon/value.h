// Conversions between the attribute values of the data model and the plain
// values the statement language computes with.
//
// GetValue reads an attribute value: maps and slices as views on its
// storage, texts as views (valid while the value is not changed), bytes as a
// new copy (none: absent bytes), Empty as no value. NormalizeValue brings a
// value into the kinds the language computes with (narrow numbers to int64
// and float64, typed lists of bool, int64, float64 and string to plain lists,
// attribute values through GetValue) without descending into containers.
// CopyValueTo writes a value into an attribute value the caller owns.
#pragma once

#include "internal/base/error.h"
#include "tsl/val.h"

namespace quarnel::tslcommon {

tsl::Val GetValue(tcommon::Value v);

tsl::Val NormalizeValue(const tsl::Val& v);

// Attribute slices, maps and values as deep copies; typed lists of int64,
// float64, string and bool as slices of Int, Double, Str and Bool; anything
// else through FromRaw, whose error ("<Invalid value type %T>") is returned
// with the destination unchanged. A source nested deeper than the value
// depth limit is not copied: "value nested deeper than 100 levels".
Error CopyValueTo(const tsl::Val& src, tcommon::Value dest);

// Appends one element per list element (int64, float64, string or bool).
Error CopyValuesTo(const tsl::TypedList& list, tcommon::Slice dest);

}  // namespace quarnel::tslcommon
