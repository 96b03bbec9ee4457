#include "receiver/mongodbreceiver/queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/sqlobfuscate/sqlobfuscate.h"
#include "receiver/mongodbreceiver/ejson.h"
#include "receiver/mongodbreceiver/stats.h"

namespace quarnel::mongodbreceiver {

namespace {

// Built on the first call and then shared by reference, so the key list is not rebuilt for each
// command. Values under the listed keys stay readable: {"find":"orders"} keeps "orders", while a
// literal under an unlisted key becomes "?".
const sqlobfuscate::MongoJSONOptions& CommandObfuscation() {
  static const sqlobfuscate::MongoJSONOptions kOpts{
      {"$db", "aggregate", "collection", "count", "delete", "distinct", "find", "findAndModify", "insert", "update"}};
  return kOpts;
}

bool Listed(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A missing field and one that does not parse as an integer both give 0, so a caller cannot tell
// either from a real zero.
int64_t IntOf(const Value* v) {
  if (v == nullptr) return 0;
  Result<int64_t> n = ParseInt(*v);
  return n.ok() ? *n : 0;
}

std::string TextOf(const Value* v) { return v != nullptr && v->AsText() != nullptr ? *v->AsText() : std::string(); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7f
    // may be negative, hence the casts.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

Value Placeholder() { return Value::Text("?"); }

Value ObfuscatePlanAt(const Value& v, int depth);

Value LiteralsAt(const Value& v, int depth) {
  // Null passes through at any depth, so a plan still shows that a field was null; other scalars
  // become "?".
  if (v.IsNull()) return v;
  // Containers at depths 0 to kMaxDepth are opened and what lies one level further becomes "?".
  // This bounds the stack as well as the output.
  if (depth > kMaxDepth) return Placeholder();
  if (const Document* d = v.AsDocument()) {
    Document out;
    out.ordered = false;
    out.fields.reserve(d->fields.size());
    for (const auto& [k, x] : d->fields) out.fields.emplace_back(k, LiteralsAt(x, depth + 1));
    return Value::Doc(std::move(out));
  }
  if (const Array* a = v.AsArray()) {
    std::vector<Value> items;
    items.reserve(a->items.size());
    for (const Value& x : a->items) items.push_back(LiteralsAt(x, depth + 1));
    return Value::Arr(std::move(items));
  }
  return Placeholder();
}

Value ObfuscatePlanAt(const Value& v, int depth) {
  const Document* d = v.AsDocument();
  const Array* a = v.AsArray();
  // Scalars return before the depth check, so outside the literal keys they keep their value even
  // just past the limit, where a container would become "?".
  if (d == nullptr && a == nullptr) return v;
  if (depth > kMaxDepth) return Placeholder();
  if (a != nullptr) {
    std::vector<Value> items;
    items.reserve(a->items.size());
    for (const Value& x : a->items) items.push_back(ObfuscatePlanAt(x, depth + 1));
    return Value::Arr(std::move(items));
  }
  Document out;
  out.ordered = false;
  for (const auto& [k, x] : d->fields) {
    // Once under one of these keys the walk stays in LiteralsAt, which only calls itself, so a
    // nested "stage" inside a "filter" is replaced too. The depth carries on from here instead of
    // restarting.
    const bool literal = k == "filter" || k == "indexBounds" || k == "parsedQuery" || k == "slotBasedPlan";
    Value next = literal ? LiteralsAt(x, depth + 1) : ObfuscatePlanAt(x, depth + 1);
    // Of repeated keys the last value.
    const std::string& key = k;
    // The later value takes the slot of the first: alpha:2, alpha:3 leaves a single alpha:3.
    // LiteralsAt does no such merging and keeps repeated keys.
    auto same = std::find_if(out.fields.begin(), out.fields.end(), [&](const auto& f) { return f.first == key; });
    if (same != out.fields.end()) {
      same->second = std::move(next);
    } else {
      out.fields.emplace_back(k, std::move(next));
    }
  }
  return Value::Doc(std::move(out));
}

}  // namespace

// Only top-level keys are compared; a "comment" inside a nested document stays. The ordered flag
// is carried over because the first key names the operation.
Document StripCommand(const Document& cmd, std::span<const std::string_view> keys) {
  Document out;
  out.ordered = cmd.ordered;
  for (const auto& [k, v] : cmd.fields) {
    if (k.empty() || Listed(k, keys)) continue;
    out.fields.emplace_back(k, v);
  }
  return out;
}

std::string ObfuscateCommand(const Document& cmd) {
  return sqlobfuscate::ObfuscateMongoJSON(ToJSON(cmd), CommandObfuscation());
}

CommandMetadata ExtractCommandMetadata(const Document& cmd, std::string_view op_type) {
  CommandMetadata m;
  // Relies on the key order of the command: for {"find":..., "filter":...} the operation is
  // "find".
  m.operation = cmd.fields.empty() ? std::string(op_type) : cmd.fields.front().first;
  for (const auto& [k, v] : cmd.fields) {
    if (k == "$truncated") m.truncated = true;
    if (k != "comment") continue;
    if (const Array* a = v.AsArray()) {
      // Array items are always turned into texts, whereas a lone scalar comment keeps its type
      // below: the 32-bit integer 5 in an array becomes {"$numberInt":"5"}, alone it stays the
      // integer 5.
      for (const Value& item : a->items) m.comments.emplace_back(StringifyCommandComment(item));
    } else if (const std::string* t = v.AsText()) {
      m.comments.emplace_back(*t);
    } else if (const auto* i = std::get_if<int32_t>(&v.v)) {
      m.comments.emplace_back(static_cast<int64_t>(*i));
    } else if (const auto* l = std::get_if<int64_t>(&v.v)) {
      m.comments.emplace_back(*l);
    } else if (const auto* b = std::get_if<bool>(&v.v)) {
      m.comments.emplace_back(*b);
    } else if (const auto* d = std::get_if<double>(&v.v)) {
      m.comments.emplace_back(*d);
    } else {
      // A document or another value without a plain form: its text, so
      // that nothing the client attached is lost.
      m.comments.emplace_back(StringifyCommandComment(v));
    }
  }
  return m;
}

std::string StringifyCommandComment(const Value& v) {
  if (const std::string* t = v.AsText()) return *t;
  if (v.IsNull()) return "null";
  return CanonicalJSON(v);
}

std::string GetDBFromNamespace(std::string_view ns) {
  // Split at the first dot, since a collection name may itself contain dots.
  const size_t dot = ns.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(ns.substr(0, dot));
}

std::string GetCollectionFromNamespace(std::string_view ns) {
  const size_t dot = ns.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(ns.substr(dot + 1));
}

// Without a kept key order the first field could not be taken as the operation name, so unordered
// commands are refused along with missing and empty ones.
bool ShouldIncludeOperation(const Document& op) {
  const Value* cmd = op.Find("command");
  const Document* d = cmd != nullptr ? cmd->AsDocument() : nullptr;
  return d != nullptr && d->ordered && !d->fields.empty();
}

// Only the first user counts; a missing, non-array or empty list gives an empty name.
std::string ExtractEffectiveUserName(const Document& op) {
  const Value* users = op.Find("effectiveUsers");
  const Array* a = users != nullptr ? users->AsArray() : nullptr;
  if (a == nullptr || a->items.empty()) return {};
  return GetText(a->items.front(), "user");
}

std::string FormatLsidID(const Value& v) {
  // The raw bytes are a 4-byte length, a subtype byte and the payload, so a UUID takes 4 + 1 + 16
  // = 21. The size is tested before raw[4] is read.
  if (const auto* o = std::get_if<OtherValue>(&v.v);
      o != nullptr && o->type == 0x05 && o->raw.size() == 21 && static_cast<unsigned char>(o->raw[4]) == 4) {
    int32_t len = 0;
    // Copied instead of read through a cast pointer, as the bytes need not be aligned for an
    // int32_t.
    std::memcpy(&len, o->raw.data(), 4);
    if (len == 16) {
      std::string out;
      for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", static_cast<unsigned char>(o->raw[5 + i]));
      }
      return out;
    }
  }
  return FormattedValue(v);
}

std::pair<std::string, int64_t> ClientAddressAndPort(std::string_view client) {
  if (client.empty()) return {std::string(), 0};
  std::string_view host, port;
  if (client.front() == '[') {
    const size_t close = client.find(']');
    // A bracketed address without a following ":" is returned whole, brackets included: "[::1]"
    // stays "[::1]" with port 0.
    if (close == std::string_view::npos || close + 1 >= client.size() || client[close + 1] != ':') {
      return {std::string(client), 0};
    }
    host = client.substr(1, close - 1);
    port = client.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return {std::string(client), 0};
    }
  } else {
    const size_t colon = client.find(':');
    // With more than one colon outside brackets, as in "fe80::1:5", the port cannot be told from
    // the address, so the text is returned whole.
    if (colon == std::string_view::npos || client.find(':', colon + 1) != std::string_view::npos ||
        client.find_first_of("[]") != std::string_view::npos) {
      return {std::string(client), 0};
    }
    host = client.substr(0, colon);
    port = client.substr(colon + 1);
  }
  int64_t p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  // The number must use up the whole port text. Otherwise the host is kept and the port is 0:
  // "host:x1" gives "host" and 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return {std::string(host), 0};
  return {std::string(host), p};
}

std::string FormattedValue(const Value& v) {
  if (const std::string* t = v.AsText()) return *t;
  if (const auto* i = std::get_if<int32_t>(&v.v)) return std::to_string(*i);
  if (const auto* i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&v.v)) return fmt::format("{}", *d);
  return ToJSON(v);
}

std::string JSONValueOf(const Document& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  // Null counts as missing only in an unordered document; in an ordered one it is rendered like
  // any other value.
  if (v == nullptr || (!doc.ordered && v->IsNull())) return {};
  std::string out = ToJSON(*v);
  return out == "{}" ? std::string() : out;
}

bool ParseLogLine(std::string_view line, SlowQueryEntry& out) {
  Result<Document> parsed = ParseExtendedJSON(line);
  if (!parsed.ok()) return false;
  const Document& doc = *parsed;
  if (!EqualFoldASCII(TextOf(doc.Find("msg")), "slow query")) return false;
  const Value* attr_v = doc.Find("attr");
  const Document* attr = attr_v != nullptr ? attr_v->AsDocument() : nullptr;
  if (attr == nullptr) return false;
  const Value* cmd = attr->Find("command");
  const Document* command = cmd != nullptr ? cmd->AsDocument() : nullptr;
  if (command == nullptr || command->fields.empty()) return false;
  const Value* t = doc.Find("t");
  const auto* ts = t != nullptr ? std::get_if<DateTime>(&t->v) : nullptr;
  if (ts == nullptr) return false;
  // Filled apart from out and moved over only after the required parts were found, which keeps the
  // caller's entry untouched on failure. The remaining fields are optional and fall back to 0 or
  // empty.
  SlowQueryEntry e;
  e.ts_millis = ts->millis;
  e.ns = TextOf(attr->Find("ns"));
  e.op = TextOf(attr->Find("type"));
  e.millis = IntOf(attr->Find("durationMillis"));
  e.cpu_nanos = IntOf(attr->Find("cpuNanos"));
  e.response_length = IntOf(attr->Find("reslen"));
  e.keys_examined = IntOf(attr->Find("keysExamined"));
  e.docs_examined = IntOf(attr->Find("docsExamined"));
  e.nreturned = IntOf(attr->Find("nreturned"));
  e.plan_summary = TextOf(attr->Find("planSummary"));
  e.command = *command;
  e.cursor_id = IntOf(attr->Find("cursorid"));
  if (const Value* oc = attr->Find("originatingCommand")) {
    if (const Document* d = oc->AsDocument()) e.originating_command = *d;
  }
  out = std::move(e);
  return true;
}

void TopN(std::vector<SlowQueryEntry>& entries, int64_t n) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SlowQueryEntry& a, const SlowQueryEntry& b) { return a.millis > b.millis; });
  // Tested before the cast below, where a negative n would turn into a huge unsigned number and
  // keep every entry.
  if (n <= 0) {
    entries.clear();
  } else if (static_cast<uint64_t>(n) < entries.size()) {
    entries.resize(static_cast<size_t>(n));
  }
}

std::string QuerySignature(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : text) {
    // The cast stops a byte above 0x7f from being sign-extended into the upper bits of h. Xor
    // comes before multiply, which is what makes this FNV-1a and not FNV-1; the product wraps
    // modulo 2^64 by design.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

Value ObfuscateExplainPlan(const Value& v) { return ObfuscatePlanAt(v, 0); }
Value ObfuscateLiterals(const Value& v) { return LiteralsAt(v, 0); }

}  // namespace quarnel::mongodbreceiver
