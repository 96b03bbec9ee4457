// Extended JSON (MongoDB's JSON form of BSON) in both directions, for the
// texts the receiver reads out of server log lines and the texts it writes
// into events.
//
//   Result<Document> cmd = ParseExtendedJSON(R"({"find": "users", "filter": {"_id": {"$oid": "..."}}})");
//   std::string c = CanonicalJSON(Value::Int32(5));   // {"$numberInt":"5"}
//   std::string p = PlanJSON(plan);                    // sorted keys, <>& escaped
//
// Parsing accepts relaxed and canonical Extended JSON: the wrappers $oid,
// $date, $numberInt, $numberLong, $numberDouble, $binary, $timestamp,
// $regularExpression, $minKey and $maxKey become their BSON values (other
// objects, $numberDecimal among them, stay documents); every document comes
// back ordered. Nesting beyond kMaxDepth levels, text after the value or
// malformed JSON fail with "invalid extended JSON: ... at byte N". Nothing
// recurses deeper than kMaxDepth.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "receiver/mongodbreceiver/bson.h"

namespace quarnel::mongodbreceiver {

// The top level must be an object; it is never taken as a wrapper.
Result<Document> ParseExtendedJSON(std::string_view json);

// Canonical Extended JSON of one value (numbers with their type wrappers).
std::string CanonicalJSON(const Value& v);

// Compact JSON of a plan: the keys of every document sorted (of repeated
// keys the last value), <, > and & written as \u003c, \u003e and \u0026;
// values without a JSON form in their relaxed Extended JSON form. Levels
// beyond kMaxDepth are written as "?".
std::string PlanJSON(const Value& v);

// An RFC 3339 date-time ("2024-05-01T10:00:00.123Z", "...+02:00") as
// milliseconds since the Unix epoch.
bool ParseRFC3339Millis(std::string_view text, int64_t& millis);

}  // namespace quarnel::mongodbreceiver
