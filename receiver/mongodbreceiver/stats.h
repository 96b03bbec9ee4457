// Reading numbers out of the server's statistics documents: key paths (one
// key per level, never split at dots), the two document forms, the integer
// conversion and the field lookups of member documents.
//
// Errors: ErrMissingKey() "could not find key for metric", "expected
// primitive.M, got %T" (a path through a value that is no document, from
// the unordered top level), "expected primitive.M or primitive.D, got %T"
// (from an ordered one), "could not parse value as int: %v" (the type's name).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "receiver/mongodbreceiver/bson.h"

namespace quarnel::mongodbreceiver {

const Error& ErrMissingKey();

using Path = std::initializer_list<std::string_view>;

// The value at the path; the pointer stays valid as long as doc does.
Result<const Value*> Dig(const Document& doc, Path path);
Result<int64_t> ParseInt(const Value& v);
Result<int64_t> CollectMetric(const Document& doc, Path path);
bool IsWiredTiger(const Document& doc);

// Lookups of one key of a document value (either form); empty results when
// the value is no document, the key is missing or the type differs.
std::string GetText(const Value& doc, std::string_view key);
bool GetBool(const Value& doc, std::string_view key);
int64_t GetInt64Value(const Value& doc, std::string_view key);
// A datetime field in milliseconds; found only for a BSON datetime.
bool ReplicaSetTimeMillis(const Value& doc, std::string_view key, int64_t& out);

}  // namespace quarnel::mongodbreceiver
