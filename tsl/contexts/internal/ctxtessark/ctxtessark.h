// The `tessark` paths: read-only facts about the request that brought the
// telemetry, taken from the call context, the same in every context.
//
//   tessark.client.addr                      the peer's address text
//   tessark.client.auth.attributes[...]      the authenticator's attributes
//   tessark.client.metadata[...]             the client metadata
//   tessark.grpc.metadata[...]               the incoming gRPC metadata
//
// Every read builds new maps and lists. Whole-map reads of the two metadata
// leave out the keys "authorization" and "cookie": a statement that copies
// the whole map into telemetry would otherwise export the caller's
// credentials. An explicit key (tessark.grpc.metadata["authorization"])
// still reads them. Every write fails with "%q is read-only and cannot be
// modified".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "internal/grpc/metadata.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/contexts/internal/ctxutil/ctxutil.h"
#include "tsl/parser.h"

namespace quarnel::tsl::ctxtessark {

inline constexpr std::string_view kName = "tessark";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-tessark";

namespace internal {

// Keys that whole-map reads of metadata leave out.
bool IsCredentialKey(std::string_view key);
Error ReadOnly(std::string_view path);

Val ClientAddr(const Context& ctx);
Val AuthAttributes(const client::AuthData* auth);
// The attribute converted: text Str, list of texts a Slice of Str, anything
// else by FromRaw (an unconvertible type fails).
Result<tdata::Owned<tcommon::Value>> AuthAttributeValue(const client::AuthData& auth, std::string_view name);
Val ClientMetadata(const client::Metadata& md);
Val GRPCMetadata(const grpc::Metadata* md);
Val StringsSlice(const std::vector<std::string>& texts);
// The owned value read further by the remaining keys.
Result<Val> ReadOwned(tdata::Owned<tcommon::Value> owned, const std::string& name,
                      const std::function<Result<Val>(tcommon::Value)>& rest);

enum class Which { kAddr, kAuth, kClientMetadata, kGRPCMetadata };

template <class K>
Result<Val> StringsByKeys(const Context& ctx, K* t, const std::vector<std::string>& texts,
                          const std::vector<KeyPtr<K>>& keys) {
  if (texts.empty()) return Val();
  if (keys.size() == 1) return StringsSlice(texts);
  if (keys.size() > 2) return Error::New("cannot index into string slice more than once");
  Result<int64_t> i = ctxutil::GetSliceIndex<K>(ctx, t, static_cast<int64_t>(texts.size()), *keys[1]);
  if (!i.ok()) return i.error();
  return Val::Str(std::string_view(texts[static_cast<size_t>(*i)]));
}

template <class K>
class Getter final : public GetSetter<K> {
 public:
  Getter(Which which, std::vector<KeyPtr<K>> keys, bool keyed) : which_(which), keys_(std::move(keys)), keyed_(keyed) {}

  Result<Val> Get(const Context& ctx, K* t) const override {
    switch (which_) {
      case Which::kAddr: return ClientAddr(ctx);
      case Which::kAuth: {
        client::Info info = client::FromContext(ctx);
        if (!keyed_) return AuthAttributes(info.auth.get());
        return KeyedAuth(ctx, t, info.auth.get());
      }
      case Which::kClientMetadata: {
        client::Info info = client::FromContext(ctx);
        if (!keyed_) return ClientMetadata(info.metadata);
        if (keys_.empty()) return Error::New("cannot get map value without keys");
        Result<std::string> name = ctxutil::GetMapKeyName<K>(ctx, t, *keys_[0]);
        if (!name.ok()) return Errorf("cannot get map value: {}", name.error());
        return StringsByKeys<K>(ctx, t, info.metadata.Get(*name), keys_);
      }
      case Which::kGRPCMetadata: {
        const grpc::Metadata* md = grpc::IncomingMetadata(ctx);
        if (!keyed_) return GRPCMetadata(md);
        if (keys_.empty()) return Error::New("cannot get map value without keys");
        if (md == nullptr) return Val();
        Result<std::string> name = ctxutil::GetMapKeyName<K>(ctx, t, *keys_[0]);
        if (!name.ok()) return name.error();
        std::string lower = *name;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        auto it = md->find(lower);
        if (it == md->end()) return Val();
        return StringsByKeys<K>(ctx, t, it->second, keys_);
      }
    }
    return Val();
  }

  Error Set(const Context&, K*, const Val&) const override {
    switch (which_) {
      case Which::kAddr: return ReadOnly("tessark.client.addr");
      case Which::kAuth: return ReadOnly("tessark.client.auth.attributes");
      case Which::kClientMetadata: return ReadOnly("tessark.client.metadata");
      case Which::kGRPCMetadata: return ReadOnly("tessark.grpc.metadata");
    }
    return {};
  }

 private:
  Result<Val> KeyedAuth(const Context& ctx, K* t, const client::AuthData* auth) const {
    if (keys_.empty()) return Error::New("cannot get map value without keys");
    Result<std::string> name = ctxutil::GetMapKeyName<K>(ctx, t, *keys_[0]);
    if (!name.ok()) return name.error();
    if (auth == nullptr) return Val();
    Result<tdata::Owned<tcommon::Value>> v = AuthAttributeValue(*auth, *name);
    if (!v.ok()) return v.error();
    std::vector<KeyPtr<K>> rest(keys_.begin() + 1, keys_.end());
    return ReadOwned(std::move(*v), *name, [&](tcommon::Value value) -> Result<Val> {
      if (rest.empty()) return tslcommon::GetValue(value);
      if (value.Type() == tcommon::ValueType::Map) return ctxutil::GetMapValue<K>(ctx, t, value.Map(), rest);
      if (value.Type() == tcommon::ValueType::Slice) return ctxutil::GetSliceValue<K>(ctx, t, value.Slice(), rest);
      return Errorf("attribute {} value is not indexable: {}", Quote(*name), tcommon::String(value.Type()));
    });
  }

  Which which_;
  std::vector<KeyPtr<K>> keys_;
  bool keyed_;
};

template <class K>
GetSetterPtr<K> Make(Which which, std::vector<KeyPtr<K>> keys) {
  bool keyed = !keys.empty();
  return std::make_shared<const Getter<K>>(which, std::move(keys), keyed);
}

}  // namespace internal

// The path after `tessark`.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  auto fail = [&](const std::string& segment) { return ctxerror::New(segment, path->String(), kName, kDocs); };
  const std::string& name = path->Name();
  if (name == "client") {
    Path<K>* next = path->Next();
    if (next == nullptr) return fail(name);
    const std::string& what = next->Name();
    if (what == "addr") {
      if (Path<K>* further = next->Next()) return fail(further->Name());
      if (!next->Keys().empty()) return fail(what);
      return internal::Make<K>(internal::Which::kAddr, {});
    }
    if (what == "auth") {
      Path<K>* attrs = next->Next();
      if (attrs == nullptr) return fail(what);
      if (attrs->Name() != "attributes") return fail(attrs->Name());
      return internal::Make<K>(internal::Which::kAuth, attrs->Keys());
    }
    if (what == "metadata") {
      if (Path<K>* further = next->Next()) return fail(further->Name());
      return internal::Make<K>(internal::Which::kClientMetadata, next->Keys());
    }
    return fail(what);
  }
  if (name == "grpc") {
    Path<K>* next = path->Next();
    if (next == nullptr) return fail(name);
    if (next->Name() != "metadata") return fail(next->Name());
    return internal::Make<K>(internal::Which::kGRPCMetadata, next->Keys());
  }
  return fail(name);
}

}  // namespace quarnel::tsl::ctxtessark
