/*
 * Builds the Vals that the path getters return, from the client info, authenticator and gRPC
 * metadata of one call. Maps and lists are filled in a newly made owner, which then moves into the
 * returned Val, so the result does not depend on a local container. A missing source is no
 * failure: the reads give an empty Val or an empty map.
 */
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"

namespace quarnel::tsl::ctxtessark::internal {

// The match is exact, so it relies on lower-case keys: "cookie" is left out, "Cookie" would not
// be.
bool IsCredentialKey(std::string_view key) { return key == "authorization" || key == "cookie"; }

Error ReadOnly(std::string_view path) { return Errorf("{} is read-only and cannot be modified", Quote(path)); }

Val ClientAddr(const Context& ctx) {
  client::Info info = client::FromContext(ctx);
  if (!info.addr) return Val();
  return Val::Str(std::string_view(info.addr->address));
}

namespace {

void PutStrings(tcommon::Slice s, const std::vector<std::string>& texts) {
  s.EnsureCapacity(static_cast<int>(texts.size()));
  for (const std::string& t : texts) s.AppendEmpty().SetStr(t);
}

// A text, a list of texts, or anything FromRaw takes.
Error Convert(const Plain& raw, tcommon::Value dest) {
  if (raw.IsString()) {
    dest.SetStr(raw.AsString());
    return {};
  }
  if (raw.IsList()) {
    // Starts true, so an empty list becomes an empty slice here. One element that is no text, as
    // in {"a", 1}, sends the whole list to FromRaw.
    bool texts = true;
    for (const Plain& e : raw.AsList()) texts = texts && e.IsString();
    if (texts) {
      tcommon::Slice s = dest.SetEmptySlice();
      s.EnsureCapacity(static_cast<int>(raw.AsList().size()));
      for (const Plain& e : raw.AsList()) s.AppendEmpty().SetStr(e.AsString());
      return {};
    }
  }
  return dest.FromRaw(raw);
}

}  // namespace

Val AuthAttributes(const client::AuthData* auth) {
  auto owned = tcommon::NewMap();
  if (auth != nullptr) {
    std::vector<std::string> names = auth->GetAttributeNames();
    owned->EnsureCapacity(static_cast<int>(names.size()));
    for (const std::string& n : names) {
      tcommon::Value e = owned->PutEmpty(n);
      std::optional<Plain> raw = auth->GetAttribute(n);
      // The entry was already put, so the name still shows in the map, with an empty value.
      if (!raw) continue;
      auto tmp = tcommon::NewValueEmpty();
      // An attribute that cannot be converted stays empty.
      if (!Convert(*raw, *tmp)) tmp->CopyTo(e);
    }
  }
  return Val::OwnedPMap(std::move(owned));
}

Result<tdata::Owned<tcommon::Value>> AuthAttributeValue(const client::AuthData& auth, std::string_view name) {
  auto owned = tcommon::NewValueEmpty();
  std::optional<Plain> raw = auth.GetAttribute(name);
  // An absent attribute is returned as an empty value, not as an error.
  if (raw) {
    if (Error e = Convert(*raw, *owned)) return e;
  }
  return owned;
}

Val StringsSlice(const std::vector<std::string>& texts) {
  auto owned = tcommon::NewSlice();
  PutStrings(*owned, texts);
  return Val::OwnedPSlice(std::move(owned));
}

Val ClientMetadata(const client::Metadata& md) {
  auto owned = tcommon::NewMap();
  for (const std::string& k : md.Keys()) {
    if (IsCredentialKey(k)) continue;
    PutStrings(owned->PutEmptySlice(k), md.Get(k));
  }
  return Val::OwnedPMap(std::move(owned));
}

Val GRPCMetadata(const grpc::Metadata* md) {
  auto owned = tcommon::NewMap();
  if (md != nullptr) {
    owned->EnsureCapacity(static_cast<int>(md->size()));
    for (const auto& [k, texts] : *md) {
      if (IsCredentialKey(k)) continue;
      PutStrings(owned->PutEmptySlice(k), texts);
    }
  }
  return Val::OwnedPMap(std::move(owned));
}

Result<Val> ReadOwned(tdata::Owned<tcommon::Value> owned, const std::string&,
                      const std::function<Result<Val>(tcommon::Value)>& rest) {
  // The Val from rest may point into the owned value, so the owner is shared with it and lives as
  // long as the result.
  auto keep = std::make_shared<const tdata::Owned<tcommon::Value>>(std::move(owned));
  Result<Val> v = rest(**keep);
  if (!v.ok()) return v;
  return std::move(*v).KeepAlive(keep);
}

}  // namespace quarnel::tsl::ctxtessark::internal
