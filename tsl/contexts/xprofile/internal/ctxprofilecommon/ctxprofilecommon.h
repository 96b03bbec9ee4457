// Profile attributes as paths, and the parsing of profile identifiers.
//
//   auto whole = AccessAttributes<K>(dict_of, attributable_of);
//   auto keyed = AccessAttributesKey<K>(dict_of, attributable_of, path->Keys());
//
// dict_of: K* -> ProfilesDictionary; attributable_of: K* -> any record with
// AttributeIndices() (the profile). Both are taken afresh at every call.
// Reads build a new map (a copy: changing it changes nothing); writes go
// through the dictionary (attributes.h).
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tdata/tprofile/profile_id.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/attributes.h"

namespace quarnel::tsl::ctxprofilecommon {

// 32 hex digits of either case: "profile ids must be 32 hex characters" when
// half the length, rounded down, is not 16 (so 33 digits pass that test and
// fail as odd-length text), then the decoder's errors.
Result<tprofile::ProfileID> ParseProfileID(std::string_view text);

namespace internal {
// The map read, kept alive by the values taken from it.
Result<Val> ReadMap(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices,
                    std::shared_ptr<const tdata::Owned<tcommon::Map>>* keep);
}  // namespace internal

template <class K, class D, class A>
class Attributes final : public GetSetter<K> {
 public:
  Attributes(D dict, A attributable) : dict_(dict), attributable_(attributable) {}
  Result<Val> Get(const Context&, K* t) const override {
    return internal::ReadMap(dict_(t), attributable_(t).AttributeIndices(), nullptr);
  }
  Error Set(const Context&, K* t, const Val& v) const override {
    Result<Val> m = ctxutil::GetMap(v);
    if (!m.ok()) return m.error();
    return WriteAttributes(dict_(t), attributable_(t).AttributeIndices(), m->AsPMap());
  }

 private:
  D dict_;
  A attributable_;
};

template <class K, class D, class A>
class AttributesKey final : public GetSetter<K> {
 public:
  AttributesKey(D dict, A attributable, std::vector<KeyPtr<K>> keys)
      : dict_(dict), attributable_(attributable), keys_(std::move(keys)) {}
  Result<Val> Get(const Context& c, K* t) const override {
    std::shared_ptr<const tdata::Owned<tcommon::Map>> keep;
    Result<Val> m = internal::ReadMap(dict_(t), attributable_(t).AttributeIndices(), &keep);
    if (!m.ok()) return m.error();
    Result<Val> v = ctxutil::GetMapValue<K>(c, t, m->AsPMap(), keys_);
    if (!v.ok()) return v.error();
    return std::move(*v).KeepAlive(std::move(keep));
  }
  Error Set(const Context& c, K* t, const Val& v) const override {
    Result<std::string> key = ctxutil::GetMapKeyName<K>(c, t, *keys_.front());
    if (!key.ok()) return key.error();
    tprofile::ProfilesDictionary dict = dict_(t);
    // The value may be read from this dictionary: take it out first.
    Val own = ctxutil::internal::Detach(v, dict.GetState());
    return WriteAttribute(dict, attributable_(t).AttributeIndices(), *key, [&](tcommon::Value cur) {
      return ctxutil::SetIndexableValue<K>(c, t, cur, own, keys_.data() + 1, keys_.size() - 1);
    });
  }

 private:
  D dict_;
  A attributable_;
  std::vector<KeyPtr<K>> keys_;
};

template <class K, class D, class A>
GetSetterPtr<K> AccessAttributes(D dict, A attributable) {
  return std::make_shared<const Attributes<K, D, A>>(dict, attributable);
}

template <class K, class D, class A>
GetSetterPtr<K> AccessAttributesKey(D dict, A attributable, const std::vector<KeyPtr<K>>& keys) {
  return std::make_shared<const AttributesKey<K, D, A>>(dict, attributable, keys);
}

}  // namespace quarnel::tsl::ctxprofilecommon
