/*
 * Turns attribute keys and string values into int32 positions in the request's string table and
 * back, and checks the announced version values. Both directions walk every resource entry, then
 * its scope entries, with the key-value and any-value functions calling each other through nested
 * maps and lists. Converting shares one StringLookup across the whole request, so equal texts
 * under different entries get one position and the table grows during the walk. Resolving only
 * reads the table. Errors stop the walk at once and gain the entry's position on the way out.
 */
#include "tdata/otlp/profiles_references.h"

#include <fmt/format.h>

#include <utility>

namespace quarnel::tdata::otlp {

// Hash and Eq hold the address of the table itself, not of its texts, so the index survives growth
// of the table. The table must outlive this object.
StringLookup::StringLookup(ArenaVector<Text>& table, int64_t limit, Arena* a)
    : table_(table), limit_(limit), arena_(a), index_(0, Hash{&table}, Eq{&table}) {}

void StringLookup::Build() {
  built_ = true;
  index_.reserve(table_.size());
  for (size_t i = 0; i < table_.size(); ++i) {
    // A non-empty text at position 0 is not what position 0 stands for.
    if (i == 0 && !table_[0].empty()) continue;
    index_.insert(static_cast<int32_t>(i));  // keeps the first of equal texts
  }
}

Error StringLookup::LookupOrAppend(std::string_view text, int32_t& pos) {
  // With kScannedLookups at 16, look-ups 1 to 16 scan; the 17th raises the count to 17 and builds.
  // After that built_ short-circuits the counting.
  if (!built_ && ++lookups_ > kScannedLookups) Build();
  if (built_) {
    if (auto it = index_.find(text); it != index_.end()) {
      pos = *it;
      return {};
    }
  } else {
    // A non-empty text at position 0 is not what position 0 stands for.
    for (size_t i = table_.empty() || table_[0].empty() ? 0 : 1; i < table_.size(); ++i) {
      if (std::string_view(table_[i]) == text) {
        pos = static_cast<int32_t>(i);
        return {};
      }
    }
  }
  // Checked only after the search, so a full table still finds the texts it has. It also keeps the
  // casts to int32_t in range.
  if (static_cast<int64_t>(table_.size()) >= limit_) return Error::New("too many entries in StringTable");
  pos = static_cast<int32_t>(table_.size());
  table_.emplace_back(arena_).Assign(text, arena_);
  // Must follow the append, because Hash reads the text at pos from the table.
  if (built_) index_.insert(pos);
  return {};
}

Error ConvertProfilesKeyValuesToReferences(StringLookup& lookup, InlineList<KeyValue>& attrs, Arena* a) {
  for (size_t k = 0; k < attrs.size(); ++k) {
    KeyValue& kv = attrs[k];
    // A pair already converted has an empty key, so it passes here with its position untouched.
    if (!kv.Key.empty()) {
      if (kv.KeyStrindex != 0) return Errorf("attribute {} has both key and key_strindex set", k);
      if (Error err = lookup.LookupOrAppend(kv.Key, kv.KeyStrindex)) return err;
      // Released only after the look-up, which reads the key; on failure the key stays in place.
      kv.Key.Release(a);
    }
    if (Error err = ConvertProfilesAnyValueToReference(lookup, kv.Value, a)) return err;
  }
  return {};
}

Error ConvertProfilesAnyValueToReference(StringLookup& lookup, AnyValue& value, Arena* a) {
  switch (value.Value.index()) {
    case AnyValue::kStringValue: {
      // A separate variable is needed because the variant holds the text until the look-up is
      // done.
      int32_t pos = 0;
      if (Error err = lookup.LookupOrAppend(std::get<AnyValue::kStringValue>(value.Value), pos)) return err;
      std::get<AnyValue::kStringValue>(value.Value).Release(a);
      value.Value.emplace<AnyValue::kStringValueStrindex>(pos);
      return {};
    }
    case AnyValue::kKvlistValue:
      if (KeyValueList* kvs = value.GetKvlistValue())
        return ConvertProfilesKeyValuesToReferences(lookup, kvs->Values, a);
      return {};
    case AnyValue::kArrayValue:
      if (ArrayValue* arr = value.GetArrayValue()) {
        for (AnyValue& e : arr->Values) {
          if (Error err = ConvertProfilesAnyValueToReference(lookup, e, a)) return err;
        }
      }
      return {};
    default: return {};
  }
}

Error ConvertProfilesToReferences(ExportProfilesServiceRequest& req, Arena* a) {
  ArenaVector<Text>& table = req.Dictionary.StringTable;
  if (table.empty()) table.emplace_back(a);
  StringLookup lookup(table, 2147483647, a);
  for (size_t i = 0; i < req.ResourceProfiles.size(); ++i) {
    ResourceProfiles& rp = *req.ResourceProfiles[i];
    if (Error err = ConvertProfilesKeyValuesToReferences(lookup, rp.Resource.Attributes, a)) {
      return Errorf("resource profiles {} resource attributes: {}", i, err);
    }
    for (size_t j = 0; j < rp.ScopeProfiles.size(); ++j) {
      if (Error err = ConvertProfilesKeyValuesToReferences(lookup, rp.ScopeProfiles[j]->Scope.Attributes, a)) {
        return Errorf("resource profiles {} scope profiles {} attributes: {}", i, j, err);
      }
    }
  }
  return {};
}

Error ResolveProfilesKeyValueReferences(const ArenaVector<Text>& table, InlineList<KeyValue>& attrs, Arena* a) {
  for (size_t k = 0; k < attrs.size(); ++k) {
    KeyValue& kv = attrs[k];
    if (!kv.Key.empty() && kv.KeyStrindex != 0) return Errorf("attribute {} has both key and key_strindex set", k);
    // Position 0 means no key reference and passes even with an empty table. With 3 entries, 1 and
    // 2 are valid and 3 is not.
    if (kv.KeyStrindex < 0 || (kv.KeyStrindex > 0 && static_cast<size_t>(kv.KeyStrindex) >= table.size())) {
      return Errorf("attribute {} has invalid key_strindex {}", k, kv.KeyStrindex);
    }
    if (kv.KeyStrindex > 0) {
      kv.Key.Assign(table[kv.KeyStrindex], a);
      // Cleared so that the pair does not carry both forms, which a second resolve would reject.
      kv.KeyStrindex = 0;
    }
    if (Error err = ResolveProfilesAnyValueReference(table, kv.Value, a))
      return Errorf("attribute {} value: {}", k, err);
  }
  return {};
}

Error ResolveProfilesAnyValueReference(const ArenaVector<Text>& table, AnyValue& value, Arena* a) {
  switch (value.Value.index()) {
    case AnyValue::kStringValueStrindex: {
      int32_t pos = std::get<AnyValue::kStringValueStrindex>(value.Value);
      // Unlike a key, a value position of 0 is a real reference and needs an entry to exist.
      if (pos < 0 || static_cast<size_t>(pos) >= table.size()) return Errorf("invalid string_value_strindex {}", pos);
      value.Value.emplace<AnyValue::kStringValue>().Assign(table[pos], a);
      return {};
    }
    case AnyValue::kArrayValue:
      if (ArrayValue* arr = value.GetArrayValue()) {
        for (size_t i = 0; i < arr->Values.size(); ++i) {
          if (Error err = ResolveProfilesAnyValueReference(table, arr->Values[i], a)) {
            return Errorf("array value {}: {}", i, err);
          }
        }
      }
      return {};
    case AnyValue::kKvlistValue:
      if (KeyValueList* kvs = value.GetKvlistValue()) return ResolveProfilesKeyValueReferences(table, kvs->Values, a);
      return {};
    default: return {};
  }
}

Error ResolveProfilesReferences(ExportProfilesServiceRequest& req, Arena* a) {
  const ArenaVector<Text>& table = req.Dictionary.StringTable;
  for (size_t i = 0; i < req.ResourceProfiles.size(); ++i) {
    ResourceProfiles& rp = *req.ResourceProfiles[i];
    if (Error err = ResolveProfilesKeyValueReferences(table, rp.Resource.Attributes, a)) {
      return Errorf("resource profiles {} resource attributes: {}", i, err);
    }
    for (size_t j = 0; j < rp.ScopeProfiles.size(); ++j) {
      if (Error err = ResolveProfilesKeyValueReferences(table, rp.ScopeProfiles[j]->Scope.Attributes, a)) {
        return Errorf("resource profiles {} scope profiles {} attributes: {}", i, j, err);
      }
    }
  }
  return {};
}

Error ValidateProfilesDevelopmentVersion(std::span<const std::string> values) {
  if (values.size() > 1) return Errorf("{} must contain exactly one value", kProfilesDevelopmentVersionKey);
  std::string_view v = values.empty() ? "1" : std::string_view(values[0]);
  // The text must match exactly; "01" is refused.
  if (v != "1") {
    return Errorf("invalid or unsupported {}: supported version is {}", kProfilesDevelopmentVersionKey, "1");
  }
  return {};
}

}  // namespace quarnel::tdata::otlp
