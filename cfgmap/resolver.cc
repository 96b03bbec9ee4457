#include "cfgmap/resolver.h"

namespace quarnel::cfgmap {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) { return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'; }

// True when s contains a letter followed by at least one scheme character.
bool ContainsSchemeMatch(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (IsAlpha(s[i]) && IsSchemeChar(s[i + 1])) return true;
  }
  return false;
}

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<Resolver::Location> NewLocation(std::string_view text) {
  size_t i = 0;
  if (text.empty() || !IsAlpha(text[0])) return Errorf("invalid uri: {}", Quote(text));
  ++i;
  while (i < text.size() && IsSchemeChar(text[i])) ++i;
  if (i < 2 || i >= text.size() || text[i] != ':') return Errorf("invalid uri: {}", Quote(text));
  return Resolver::Location{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
}

Value EscapeDollarSigns(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Scalar:
      if (value.IsString() && value.str().find("$$") != std::string::npos) return Value(EscapeText(value.str()));
      return value;
    case Value::Kind::Expanded:
      return Value(ExpandedValue{EscapeDollarSigns(value.expanded().value), EscapeText(value.expanded().original)});
    case Value::Kind::Map: {
      Value::Map m;
      for (const auto& [k, v] : value.map()) m.emplace(k, EscapeDollarSigns(v));
      return Value(std::move(m));
    }
    case Value::Kind::List: {
      Value::List l;
      l.reserve(value.list().size());
      for (const Value& v : value.list()) l.push_back(EscapeDollarSigns(v));
      return Value(std::move(l));
    }
    case Value::Kind::Null:
      break;
  }
  return value;
}

Result<std::unique_ptr<Resolver>> NewResolver(ResolverSettings settings) {
  if (settings.uris.empty()) return Error::New("invalid 'cfgmap.ResolverSettings' configuration: no URIs");
  if (settings.provider_factories.empty()) {
    return Error::New("invalid 'cfgmap.ResolverSettings' configuration: no Providers");
  }
  std::unique_ptr<Resolver> r(new Resolver());
  for (const ProviderFactory& f : settings.provider_factories) {
    std::unique_ptr<Provider> p = f.Create(settings.provider_settings);
    std::string scheme = p->Scheme();
    if (!ContainsSchemeMatch(scheme)) return Errorf("invalid 'cfgmap.Provider' scheme {}", Quote(scheme));
    if (r->providers_.count(scheme) != 0) return Errorf("duplicate 'cfgmap.Provider' scheme {}", Quote(scheme));
    r->providers_.emplace(std::move(scheme), std::move(p));
  }
  if (!settings.default_scheme.empty() && r->providers_.count(settings.default_scheme) == 0) {
    return Error::New("invalid 'cfgmap.ResolverSettings' configuration: DefaultScheme not found in providers list");
  }
  r->default_scheme_ = settings.default_scheme;
  for (const ConverterFactory& f : settings.converter_factories) {
    r->converters_.push_back(f.Create(settings.converter_settings));
  }
  for (const std::string& uri : settings.uris) {
    // A drive letter ("C:") or no ":" at all: a file path.
    bool drive = uri.size() >= 2 && uri[0] >= 'A' && uri[0] <= 'z' && uri[1] == ':';
    if (drive || uri.find(':') == std::string::npos) {
      r->uris_.push_back(Resolver::Location{"file", uri});
      continue;
    }
    Result<Resolver::Location> loc = NewLocation(uri);
    if (!loc.ok()) return loc.error();
    if (r->providers_.count(loc->scheme) == 0) return Errorf("unsupported scheme on URI {}", Quote(uri));
    r->uris_.push_back(std::move(*loc));
  }
  return r;
}

Error Resolver::CloseIfNeeded(const Context& ctx) {
  std::vector<Error> errs;
  for (const CloseFunc& c : closers_) {
    if (c) errs.push_back(c(ctx));
  }
  closers_.clear();
  return Join(errs, kErrorListSeparator);
}

void Resolver::OnChange(const ChangeEvent& event) { watcher_.Push(event.error); }

Result<Retrieved> Resolver::RetrieveValue(const Context& ctx, const Location& loc) {
  auto it = providers_.find(loc.scheme);
  if (it == providers_.end()) {
    return Errorf("scheme {} is not supported for uri {}", Quote(loc.scheme), Quote(loc.AsString()));
  }
  return it->second->Retrieve(ctx, loc.AsString(), [this](const ChangeEvent& e) { OnChange(e); });
}

Result<Conf> Resolver::Resolve(const Context& ctx) {
  if (Error err = CloseIfNeeded(ctx)) return Errorf("cannot close previous watch: {}", err);
  Conf merged = Conf::New();
  for (const Location& loc : uris_) {
    Result<Retrieved> ret = RetrieveValue(ctx, loc);
    if (!ret.ok()) return Errorf("cannot retrieve the configuration: {}", ret.error());
    closers_.push_back([r = *ret](const Context& c) { return r.Close(c); });
    Result<Conf> conf = ret->AsConf();
    // The source is named so that a broken file can be found.
    if (!conf.ok()) return Errorf("{}: {}", loc.AsString(), conf.error());
    if (Error err = merged.Merge(*conf)) return err;
  }
  unexpanded_conf_map_ = merged.ToStringMap();

  Value::Map flat;
  for (const std::string& key : merged.AllKeys()) {
    Result<Value> v = ExpandValueRecursively(ctx, merged.UnsanitizedGet(key));
    if (!v.ok()) return v.error();
    flat.emplace(key, EscapeDollarSigns(*v));
  }
  Conf result = Conf::NewFromStringMap(flat);
  for (auto& c : converters_) {
    if (Error err = c->Convert(ctx, result)) return Errorf("cannot convert the cfgmap.Conf: {}", err);
  }
  return result;
}

std::optional<Conf> Resolver::UnexpandedConf() const {
  if (!unexpanded_conf_map_) return std::nullopt;
  if (!unexpanded_conf_map_->IsMap()) return Conf::NewFromStringMap();
  return Conf::NewFromStringMap(unexpanded_conf_map_->AsMap());
}

Error Resolver::Shutdown(const Context& ctx) {
  std::vector<Error> errs;
  errs.push_back(CloseIfNeeded(ctx));
  for (auto& [scheme, p] : providers_) errs.push_back(p->Shutdown(ctx));
  watcher_.Close();
  return Join(errs, kErrorListSeparator);
}

// ---- Reference expansion ----

Result<Value> Resolver::ExpandValueRecursively(const Context& ctx, const Value& value) {
  Value cur = value;
  for (int i = 0; i < 1000; ++i) {
    Pass p = ExpandValue(ctx, cur);
    if (p.err) return p.err;
    if (!p.changed) return p.value;
    if (ApproxSize(p.value) > kMaxExpandedSize) {
      return Errorf("expanded value exceeds the maximum size of {} bytes", kMaxExpandedSize);
    }
    cur = std::move(p.value);
  }
  return Error::New("too many recursive expansions");
}

Resolver::Pass Resolver::ExpandValue(const Context& ctx, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Scalar: {
      if (!value.IsString()) return {value, false, {}};
      const std::string& s = value.str();
      if (s.find("${") != std::string::npos && s.find('}') != std::string::npos) return FindAndExpandURI(ctx, s);
      return {value, false, {}};
    }
    case Value::Kind::Map: {
      Value::Map m;
      bool changed = false;
      for (const auto& [k, v] : value.map()) {
        Pass p = ExpandValue(ctx, v);
        if (p.err) return {value, false, p.err};
        changed = changed || p.changed;
        m.emplace(k, std::move(p.value));
      }
      return {Value(std::move(m)), changed, {}};
    }
    case Value::Kind::List: {
      Value::List l;
      l.reserve(value.list().size());
      bool changed = false;
      for (const Value& v : value.list()) {
        Pass p = ExpandValue(ctx, v);
        if (p.err) return {value, false, p.err};
        changed = changed || p.changed;
        l.push_back(std::move(p.value));
      }
      return {Value(std::move(l)), changed, {}};
    }
    case Value::Kind::Expanded: {
      const ExpandedValue& ev = value.expanded();
      Pass inner = ExpandValue(ctx, ev.value);
      if (inner.err) return inner;
      if (inner.value.IsString() || inner.value.IsExpanded()) return inner;
      Pass orig = ExpandValue(ctx, Value(ev.original));
      if (orig.err || !orig.value.IsString()) return inner;
      return {Value(ExpandedValue{std::move(inner.value), orig.value.str()}), inner.changed || orig.changed, {}};
    }
    case Value::Kind::Null:
      break;
  }
  return {value, false, {}};
}

std::string Resolver::FindURI(std::string_view text) const {
  std::string_view in = text;
  while (true) {
    size_t close = in.find('}');
    if (close == std::string_view::npos) return "";
    size_t open = in.rfind("${", close);
    bool skip = false;
    if (open == std::string_view::npos) {
      skip = true;
    } else if (default_scheme_.empty() && in.substr(open, close - open + 1).find(':') == std::string_view::npos) {
      skip = true;
    } else {
      size_t dollars = 0;
      for (size_t j = open; j > 0 && in[j - 1] == '$'; --j) ++dollars;
      skip = dollars % 2 == 1;  // an odd run of "$" escapes the reference
    }
    if (!skip) return std::string(in.substr(open, close - open + 1));
    in = in.substr(close + 1);
  }
}

Resolver::Pass Resolver::FindAndExpandURI(const Context& ctx, const std::string& text) {
  std::string uri = FindURI(text);
  if (uri.empty()) return {Value(text), false, {}};
  Result<Retrieved> ret = ExpandURI(ctx, uri);
  if (!ret.ok()) return {Value(text), false, ret.error()};
  if (uri == text) {
    Result<std::string> s = ret->AsString();
    if (s.ok()) return {Value(ExpandedValue{ret->AsRaw(), *s}), true, {}};
    return {ret->AsRaw(), true, {}};
  }
  Result<std::string> s = ret->AsString();
  if (!s.ok()) return {Value(text), false, Errorf("expanding {}: {}", uri, s.error())};
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(uri, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += *s;
    pos = at + uri.size();
  }
  out.append(text, pos, std::string::npos);
  return {Value(std::move(out)), true, {}};
}

Result<Retrieved> Resolver::ExpandURI(const Context& ctx, std::string_view uri) {
  std::string_view inner = uri.substr(2, uri.size() - 3);
  std::string full(inner);
  if (inner.find(':') == std::string_view::npos) full = default_scheme_ + ":" + full;
  Result<Location> loc = NewLocation(full);
  if (!loc.ok()) return loc.error();
  if (loc->opaque_value.find('$') != std::string::npos) {
    return Errorf("the uri {} contains unsupported characters ('$')", Quote(loc->AsString()));
  }
  Result<Retrieved> ret = RetrieveValue(ctx, *loc);
  if (!ret.ok()) return ret.error();
  closers_.push_back([r = *ret](const Context& c) { return r.Close(c); });
  return ret;
}

}  // namespace quarnel::cfgmap
