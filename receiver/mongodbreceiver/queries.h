// The pieces of the query events that need no server: reading running
// operations and slow operations (profiler documents, slow-query log lines),
// the command texts with their literals removed, explain plans with theirs
// removed, and the signature of a text.
//
//   Result<std::string> text = ObfuscateCommand(StripCommand(cmd, kStrippedCommandKeys));
//   SlowQueryEntry e; if (ParseLogLine(line, e)) ...
//   std::string hash = QuerySignature(plan_text);      // 16 hex digits (FNV-1a)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/plain.h"
#include "receiver/mongodbreceiver/bson.h"

namespace quarnel::mongodbreceiver {

// One slow operation, from the profiler or from the server's log.
struct SlowQueryEntry {
  int64_t ts_millis = 0;  // when it finished, milliseconds since the Unix epoch
  std::string ns;
  std::string op;
  int64_t millis = 0;
  int64_t cpu_nanos = 0;
  int64_t response_length = 0;
  int64_t keys_examined = 0;
  int64_t docs_examined = 0;
  int64_t nreturned = 0;
  std::string plan_summary;
  Document command;
  int64_t cursor_id = 0;
  Document originating_command;
};

// Keys removed from a command before it is obfuscated.
inline constexpr std::array<std::string_view, 3> kStrippedCommandKeys = {"comment", "lsid", "$clusterTime"};
// Keys removed from a command before it is explained.
inline constexpr std::array<std::string_view, 10> kExplainStrippedKeys = {
    "$clusterTime",           "$db",        "comment",     "fromMongos", "lsid",
    "mayBypassWriteBlocking", "needsMerge", "readConcern", "txnNumber",  "writeConcern"};

// The command without empty keys and without the keys listed, order kept.
Document StripCommand(const Document& cmd, std::span<const std::string_view> keys);

// The command as relaxed Extended JSON with its literals replaced; the
// collection and database names it carries stay.
std::string ObfuscateCommand(const Document& cmd);

struct CommandMetadata {
  bool truncated = false;
  Plain::List comments;
  std::string operation;
};
// The operation name (the first key, else op_type), the comments (an
// array's items as texts) and whether the server truncated the command.
CommandMetadata ExtractCommandMetadata(const Document& cmd, std::string_view op_type);
// A text as it is, null as "null", anything else as canonical Extended JSON.
std::string StringifyCommandComment(const Value& v);

// "shop.orders.archive": "shop" and "orders.archive"; no dot: both empty.
std::string GetDBFromNamespace(std::string_view ns);
std::string GetCollectionFromNamespace(std::string_view ns);

// Of a running operation (currentOp document).
bool ShouldIncludeOperation(const Document& op);
std::string ExtractEffectiveUserName(const Document& op);
// A UUID (binary subtype 4, 16 bytes) in canonical form, anything else in
// its default text form.
std::string FormatLsidID(const Value& v);
// "10.0.0.5:50123", "[::1]:50123": host and port; no port (or a bad one): 0.
std::pair<std::string, int64_t> ClientAddressAndPort(std::string_view client);

// The default text form of a value: texts as they are, numbers in decimal,
// flags as true/false, anything else as relaxed Extended JSON.
std::string FormattedValue(const Value& v);
// The field as relaxed Extended JSON; empty when missing or "{}".
std::string JSONValueOf(const Document& doc, std::string_view key);

// A slow-query line of the server's structured log into an entry; false
// (entry untouched) for any other line.
bool ParseLogLine(std::string_view line, SlowQueryEntry& out);

// Sorted by duration, slowest first, equal ones in their order; at most n.
void TopN(std::vector<SlowQueryEntry>& entries, int64_t n);

// 64-bit FNV-1a of the bytes as 16 lower-case hex digits.
std::string QuerySignature(std::string_view text);

// An explain reply with the literals of its filters and bounds replaced
// ("filter", "indexBounds", "parsedQuery", "slotBasedPlan"); documents come
// back unordered. Levels below kMaxDepth are replaced by "?".
Value ObfuscateExplainPlan(const Value& v);
Value ObfuscateLiterals(const Value& v);

}  // namespace quarnel::mongodbreceiver
