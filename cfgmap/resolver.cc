/*
 * Turns a list of configuration URIs into one Conf. NewResolver checks the settings and builds
 * providers and converters. Resolve closes what the previous run retrieved, fetches and merges the
 * URIs in order, expands ${scheme:value} references key by key, unescapes "$$" and runs the
 * converters. Both top-level URIs and references are fetched through RetrieveValue, and each
 * successful fetch leaves a closer in closers_ for the next Resolve or Shutdown. Expansion repeats
 * passes over a value while one Expansion object carries the byte budget and the stack of
 * enclosing references.
 */
#include "cfgmap/resolver.h"

#include <algorithm>

#include "cfgmap/yaml.h"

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

// Consumes pairs from the left in one scan, so "$$$$" becomes "$$", and "$$$" also becomes "$$":
// one pair, then a lone "$" that is kept.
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
  // Here i is the length of the scheme: "env:HOME" gives 3 and splits into "env" and "HOME". A
  // one-letter scheme or a missing colon is refused. Later colons stay in the value, so
  // "yaml:a::b: 1" keeps "a::b: 1".
  if (i < 2 || i >= text.size() || text[i] != ':') return Errorf("invalid uri: {}", Quote(text));
  return Resolver::Location{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
}

// Has to run after expansion. FindURI reads runs of "$" to recognise escaped references, so
// unescaping "$${env:X}" earlier would turn it into a live one. Map keys are left as they are.
Value EscapeDollarSigns(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Scalar:
      if (value.IsString() && value.str().find("$$") != std::string::npos) return Value(EscapeText(value.str()));
      return value;
    case Value::Kind::Expanded:
      // Value and original text are unescaped together so that they keep matching. The reference
      // is not carried over; it serves the self-reference check, which is over by now.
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
    case Value::Kind::Null: break;
  }
  return value;
}

// Stops at the first bad setting with an error. Providers are registered first because the default
// scheme and the URIs are checked against them.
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
  r->max_expanded_size_ = settings.max_expanded_size;
  for (const ConverterFactory& f : settings.converter_factories) {
    r->converters_.push_back(f.Create(settings.converter_settings));
  }
  for (const std::string& uri : settings.uris) {
    // A drive letter ("C:") or no ":" at all: a file path.
    bool drive = uri.size() >= 2 && uri[0] >= 'A' && uri[0] <= 'z' && uri[1] == ':';
    if (drive || uri.find(':') == std::string::npos) {
      // Kept whole, so the colon of a drive letter does not split it. The file scheme is not
      // looked up here; RetrieveValue reports it if no provider serves it.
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

// Runs every closer even when one fails and joins the errors. The list is cleared in any case, so
// no closer is called twice.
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
  // The callback holds this, so the Resolver must outlive any call a provider makes to it.
  return it->second->Retrieve(ctx, loc.AsString(), [this](const ChangeEvent& e) { OnChange(e); });
}

Result<Conf> Resolver::Resolve(const Context& ctx) {
  // Old retrievals are released before new ones are made, so closers_ holds those of the current
  // run. A failed close ends this call before anything is fetched.
  if (Error err = CloseIfNeeded(ctx)) return Errorf("cannot close previous watch: {}", err);
  Conf merged = Conf::New();
  std::vector<std::string> names;
  for (const Location& loc : uris_) names.push_back(loc.AsString());
  auto sources = std::make_shared<SourceMap>(std::move(names));
  for (size_t i = 0; i < uris_.size(); ++i) {
    const Location& loc = uris_[i];
    Result<Retrieved> ret = RetrieveValue(ctx, loc);
    if (!ret.ok()) return Errorf("cannot retrieve the configuration: {}", ret.error());
    // Recorded before the content is parsed, so a source with broken YAML is still closed later.
    closers_.push_back([r = *ret](const Context& c) { return r.Close(c); });
    Result<Conf> conf = ret->AsConf();
    // The source is named so that a broken file can be found; a syntax
    // error names its line and column after it, and shows the line.
    if (!conf.ok()) {
      // (An inline "yaml:" source is its own text, named whole already.)
      const YAMLPlace* at = As<YAMLPlace>(conf.error());
      if (at != nullptr && loc.scheme != "yaml") {
        Error err = Errorf("{}:{}:{}: {}", loc.AsString(), at->Line(), at->Column(), conf.error());
        Result<std::string> text = ret->AsString();
        if (!text.ok()) return err;
        return WithHint(
            std::move(err), "",
            fmt::format("line {}, column {}:{}", at->Line(), at->Column(), TextWithCaret(*text, at->Offset())));
      }
      return Errorf("{}: {}", loc.AsString(), conf.error());
    }
    if (Error err = merged.Merge(*conf)) return err;
    sources->Add(i, conf->Tree());
  }
  // Stored before expansion, so UnexpandedConf can show the merged input even when a reference
  // below fails.
  unexpanded_conf_map_ = merged.ToStringMap();

  Value::Map flat;
  Expansion ex{max_expanded_size_};  // one budget for the whole configuration
  for (const std::string& key : merged.AllKeys()) {
    // One map per "::" plus the outermost: "processors::batch::timeout" starts at depth 3.
    size_t depth = 1;  // the maps that hold the value
    for (size_t at = key.find("::"); at != std::string::npos; at = key.find("::", at + 2)) ++depth;
    Result<Value> v = ExpandValueRecursively(ctx, merged.UnsanitizedGet(key), depth, ex);
    if (!v.ok()) return v.error();
    flat.emplace(key, EscapeDollarSigns(*v));
  }
  Conf result = Conf::NewFromStringMap(flat);
  for (auto& c : converters_) {
    if (Error err = c->Convert(ctx, result)) return Errorf("cannot convert the cfgmap.Conf: {}", err);
  }
  // The braces evaluate left to right, so sources is already moved from when Root() is called; the
  // raw pointer still reaches the map.
  const SourceMap* root = sources.get();
  result.SetSources(SourceRef{std::move(sources), root->Root()});
  return result;
}

std::optional<Conf> Resolver::UnexpandedConf() const {
  // Empty until a Resolve has fetched and merged its sources.
  if (!unexpanded_conf_map_) return std::nullopt;
  if (!unexpanded_conf_map_->IsMap()) return Conf::NewFromStringMap();
  return Conf::NewFromStringMap(unexpanded_conf_map_->AsMap());
}

Error Resolver::Shutdown(const Context& ctx) {
  std::vector<Error> errs;
  // Retrieved values are closed while their providers still run, then the providers stop, and the
  // watcher closes last so that a change pushed in between still finds it open. A failing step
  // does not prevent the later ones.
  errs.push_back(CloseIfNeeded(ctx));
  for (auto& [scheme, p] : providers_) errs.push_back(p->Shutdown(ctx));
  watcher_.Close();
  return Join(errs, kErrorListSeparator);
}

// ---- Reference expansion ----

Result<Value> Resolver::ExpandValueRecursively(const Context& ctx, const Value& value) {
  // Starts with a fresh budget and depth 0, so separate calls do not share a limit.
  Expansion ex{max_expanded_size_};
  return ExpandValueRecursively(ctx, value, 0, ex);
}

// Repeats passes until one changes nothing, since fetched text may hold further references. A text
// gets one distinct reference replaced per pass: "${env:A}-${env:B}" with plain values takes two
// passes and a third that finds nothing. After 1000 passes that each changed something it gives up
// with an error.
Result<Value> Resolver::ExpandValueRecursively(const Context& ctx, const Value& value, size_t depth, Expansion& ex) {
  Value cur = value;
  for (int i = 0; i < 1000; ++i) {
    Pass p = ExpandValue(ctx, cur, depth, ex);
    if (p.err) return p.err;
    if (!p.changed) return p.value;
    cur = std::move(p.value);
  }
  return Error::New("too many recursive expansions");
}

Error Resolver::Charge(Expansion& ex, std::string_view uri, size_t bytes) {
  if (bytes > ex.budget) {
    // Zeroed so that later charges fail as well. With a limit of 100, a charge of 60 leaves 40,
    // and a following one of 50 is refused.
    ex.budget = 0;
    return Errorf("expanding {}: expansion exceeds the limit of {} bytes for the whole configuration", uri, ex.limit);
  }
  ex.budget -= bytes;
  return {};
}

Resolver::Pass Resolver::ExpandValue(const Context& ctx, const Value& value, size_t depth, Expansion& ex) {
  switch (value.kind()) {
    case Value::Kind::Scalar: {
      if (!value.IsString()) return {value, false, {}};
      const std::string& s = value.str();
      // A cheap test first; text without both marks cannot hold a reference.
      if (s.find("${") != std::string::npos && s.find('}') != std::string::npos) {
        return FindAndExpandURI(ctx, s, depth, ex);
      }
      return {value, false, {}};
    }
    case Value::Kind::Map: {
      Value::Map m;
      bool changed = false;
      for (const auto& [k, v] : value.map()) {
        Pass p = ExpandValue(ctx, v, depth + 1, ex);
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
        Pass p = ExpandValue(ctx, v, depth + 1, ex);
        if (p.err) return {value, false, p.err};
        changed = changed || p.changed;
        l.push_back(std::move(p.value));
      }
      return {Value(std::move(l)), changed, {}};
    }
    case Value::Kind::Expanded: {
      const ExpandedValue& ev = value.expanded();
      // Only a fetched list or map can grow without end by holding its own
      // reference; fetched text is unwrapped by this pass, and a text that
      // refers to itself is stopped cheaply by the pass limit.
      bool encloses = !ev.reference.empty() && (ev.value.IsMap() || ev.value.IsList());
      // If a.yaml holds "b: ${file:a.yaml}", the fetched map is wrapped with the reference
      // "file:a.yaml". The next pass walks it with that reference on the stack, and
      // FindAndExpandURI reports the repeat. The pop comes before the error check, so the stack
      // stays balanced on failure. The wrapper adds no nesting, hence the unchanged depth.
      if (encloses) ex.enclosing.push_back(ev.reference);
      Pass inner = ExpandValue(ctx, ev.value, depth, ex);
      if (encloses) ex.enclosing.pop_back();
      if (inner.err) return inner;
      // A string or an already wrapped result replaces this wrapper, whose original text is then
      // dropped.
      if (inner.value.IsString() || inner.value.IsExpanded()) return inner;
      // The original text can hold the same references as the value, so it is expanded too, with
      // its own fetches and charges. If that fails or gives no string, the value is returned
      // without a text form instead of failing.
      Pass orig = ExpandValue(ctx, Value(ev.original), depth, ex);
      if (orig.err || !orig.value.IsString()) return inner;
      return {Value(ExpandedValue{std::move(inner.value), orig.value.str(), ev.reference}),
              inner.changed || orig.changed,
              {}};
    }
    case Value::Kind::Null: break;
  }
  return {value, false, {}};
}

// Returns the first live reference including "${" and "}", or an empty string if there is none.
std::string Resolver::FindURI(std::string_view text) const {
  std::string_view in = text;
  while (true) {
    size_t close = in.find('}');
    if (close == std::string_view::npos) return "";
    // Looking back from the first "}" finds the innermost reference: "${env:A_${env:B}}" yields
    // "${env:B}", and a later pass sees the outer one with its name filled in.
    size_t open = in.rfind("${", close);
    bool skip = false;
    if (open == std::string_view::npos) {
      skip = true;
    } else if (default_scheme_.empty() && in.substr(open, close - open + 1).find(':') == std::string_view::npos) {
      skip = true;
    } else {
      // "$${env:X}" has one "$" before the reference and is skipped; "$$${env:X}" has two, so the
      // reference is live and the pair later becomes a single "$".
      size_t dollars = 0;
      for (size_t j = open; j > 0 && in[j - 1] == '$'; --j) ++dollars;
      skip = dollars % 2 == 1;  // an odd run of "$" escapes the reference
    }
    if (!skip) return std::string(in.substr(open, close - open + 1));
    in = in.substr(close + 1);
  }
}

namespace {

// The nesting of lists and maps in a value.
size_t DepthOf(const Value& v) {
  // Scalars count 0 and each list or map adds 1, even an empty one: [[1]] gives 2. Wrappers are
  // looked through without counting.
  size_t d = 0;
  switch (v.kind()) {
    case Value::Kind::List:
      for (const Value& e : v.list()) d = std::max(d, DepthOf(e));
      return d + 1;
    case Value::Kind::Map:
      for (const auto& [k, e] : v.map()) d = std::max(d, DepthOf(e));
      return d + 1;
    case Value::Kind::Expanded: return DepthOf(v.expanded().value);
    default: return 0;
  }
}

}  // namespace

// Replaces one reference in the text. When it is the whole text, the fetched value keeps its type;
// when other text surrounds it, each occurrence is replaced by the value's string form.
Resolver::Pass Resolver::FindAndExpandURI(const Context& ctx, const std::string& text, size_t depth, Expansion& ex) {
  std::string uri = FindURI(text);
  if (uri.empty()) return {Value(text), false, {}};
  const bool whole = uri == text;
  std::string reference = ReferenceOf(uri);
  if (whole && std::find(ex.enclosing.begin(), ex.enclosing.end(), reference) != ex.enclosing.end()) {
    return {Value(text), false, Errorf("too many recursive expansions: {} refers to itself", Quote(reference))};
  }
  Result<Retrieved> ret = ExpandURI(ctx, uri);
  if (!ret.ok()) return {Value(text), false, ret.error()};
  // May fail for a value without a string form. That is fatal just for a reference inside other
  // text.
  Result<std::string> s = ret->AsString();
  if (whole) {
    const Value& raw = ret->AsRaw();
    if (Error err = Charge(ex, uri, ApproxSize(raw) + (s.ok() ? s->size() : 0) + uri.size())) {
      return {Value(text), false, err};
    }
    // Nesting already above this value counts too: at depth 3, a fetched [[1]] is checked as 3 +
    // 2.
    if (depth + DepthOf(raw) > kMaxExpandedDepth) {
      return {Value(text), false,
              Errorf("expanding {}: expanded value exceeds the maximum depth of {}", uri, kMaxExpandedDepth)};
    }
    if (s.ok()) return {Value(ExpandedValue{raw, *s, std::move(reference)}), true, {}};
    return {raw, true, {}};
  }
  if (!s.ok()) return {Value(text), false, Errorf("expanding {}: {}", uri, s.error())};
  // The new text is counted before it is built: a text that repeats a
  // reference many times cannot grow past the budget even once.
  size_t count = 0;
  for (size_t at = text.find(uri); at != std::string::npos; at = text.find(uri, at + uri.size())) ++count;
  size_t size = text.size() - count * uri.size();
  // Tested by division because count * s->size() could overflow. With a limit of 100,
  // "${a:b}${a:b}" has count 2 and no other text; a 60-byte value gives 100 / 60 = 1, so it does
  // not fit, and limit + 1 is charged to force the error. The min keeps the subtraction from
  // wrapping, and the empty check avoids dividing by zero.
  bool fits = s->empty() || count <= (ex.limit - std::min(size, ex.limit)) / s->size();
  if (Error err = Charge(ex, uri, fits ? size + count * s->size() : ex.limit + 1)) {
    return {Value(text), false, err};
  }
  std::string out;
  out.reserve(size + count * s->size());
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

std::string Resolver::ReferenceOf(std::string_view uri) const {
  // Strips "${" and "}": "${env:A}" becomes "env:A". Without a colon the default scheme is put in
  // front; FindURI lets such references through only when one is set.
  std::string_view inner = uri.substr(2, uri.size() - 3);
  if (inner.find(':') == std::string_view::npos) return default_scheme_ + ":" + std::string(inner);
  return std::string(inner);
}

Result<Retrieved> Resolver::ExpandURI(const Context& ctx, std::string_view uri) {
  Result<Location> loc = NewLocation(ReferenceOf(uri));
  if (!loc.ok()) return loc.error();
  if (loc->opaque_value.find('$') != std::string::npos) {
    return Errorf("the uri {} contains unsupported characters ('$')", Quote(loc->AsString()));
  }
  Result<Retrieved> ret = RetrieveValue(ctx, *loc);
  if (!ret.ok()) return ret.error();
  // References hold resources as top-level sources do, so they are closed with them.
  closers_.push_back([r = *ret](const Context& c) { return r.Close(c); });
  return ret;
}

}  // namespace quarnel::cfgmap
