/*
 * Turns paths and keys into numbers, strings and flags from parsed BSON documents. Dig walks a
 * path through nested documents, CollectMetric feeds the value it finds to ParseInt, and both pass
 * failures up as errors. The field getters look up a single key and swallow failures, giving an
 * empty result instead.
 */
#include "receiver/mongodbreceiver/stats.h"

#include <vector>

namespace quarnel::mongodbreceiver {

const Error& ErrMissingKey() {
  static const Error kErr = Error::Sentinel("could not find key for metric");
  return kErr;
}

namespace {

Result<const Value*> DigFrom(const Document& doc, const std::string_view* key, const std::string_view* end) {
  const Document* d = &doc;
  while (true) {
    if (key == end) return ErrMissingKey();
    const Value* v = d->Find(*key);
    // An explicit null counts as missing in an unordered document. In an ordered one it is
    // returned as a value, which ParseInt then rejects with its own error.
    if (v == nullptr || (!d->ordered && v->IsNull())) return ErrMissingKey();
    if (key + 1 == end) return v;
    const Document* next = v->AsDocument();
    if (next == nullptr) {
      if (d->ordered) return Errorf("expected primitive.M or primitive.D, got {}", v->TypeName());
      return Errorf("expected primitive.M, got {}", v->TypeName());
    }
    d = next;
    ++key;
  }
}

}  // namespace

Result<const Value*> Dig(const Document& doc, Path path) { return DigFrom(doc, path.begin(), path.end()); }

Result<int64_t> ParseInt(const Value& v) {
  if (const auto* i = std::get_if<int32_t>(&v.v)) return static_cast<int64_t>(*i);
  if (const auto* i = std::get_if<int64_t>(&v.v)) return *i;
  if (const auto* d = std::get_if<double>(&v.v)) {
    // The bounds are -2^63, included, and 2^63, excluded, since casting a double outside them is
    // undefined. The negated form also catches NaN. Inside the range the cast drops the fraction:
    // 3.9 gives 3, -3.9 gives -3.
    if (!(*d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18)) {
      return Errorf("could not parse value as int: {}", v.TypeName());
    }
    return static_cast<int64_t>(*d);
  }
  return Errorf("could not parse value as int: {}", v.TypeName());
}

Result<int64_t> CollectMetric(const Document& doc, Path path) {
  Result<const Value*> v = Dig(doc, path);
  if (!v.ok()) return v.error();
  return ParseInt(**v);
}

bool IsWiredTiger(const Document& doc) {
  Result<const Value*> v = Dig(doc, {"storageEngine", "name"});
  return v.ok() && (*v)->AsText() != nullptr && *(*v)->AsText() == "wiredTiger";
}

namespace {

const Value* Field(const Value& doc, std::string_view key) {
  const Document* d = doc.AsDocument();
  return d != nullptr ? d->Find(key) : nullptr;
}

}  // namespace

std::string GetText(const Value& doc, std::string_view key) {
  const Value* v = Field(doc, key);
  return v != nullptr && v->AsText() != nullptr ? *v->AsText() : std::string();
}

bool GetBool(const Value& doc, std::string_view key) {
  const Value* v = Field(doc, key);
  const bool* b = v != nullptr ? std::get_if<bool>(&v->v) : nullptr;
  return b != nullptr && *b;
}

// A 0 may be a real zero, a missing key or a value ParseInt refuses; callers can't tell which.
int64_t GetInt64Value(const Value& doc, std::string_view key) {
  const Value* v = Field(doc, key);
  if (v == nullptr) return 0;
  Result<int64_t> n = ParseInt(*v);
  return n.ok() ? *n : 0;
}

// On false, out keeps its old value.
bool ReplicaSetTimeMillis(const Value& doc, std::string_view key, int64_t& out) {
  const Value* v = Field(doc, key);
  const DateTime* t = v != nullptr ? std::get_if<DateTime>(&v->v) : nullptr;
  if (t == nullptr) return false;
  out = t->millis;
  return true;
}

}  // namespace quarnel::mongodbreceiver
