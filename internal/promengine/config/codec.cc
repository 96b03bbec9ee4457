// The field tables of every record and the readers and writers of their
// member types.
#include <glob.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>

#include "internal/promengine/config/config.h"
#include "internal/promengine/config/decode.h"

namespace quarnel::promengine::config {

using cfgmap::Value;

// Names a value's YAML type for error messages, so a user sees the type the document really held.
// An expanded value takes the tag of what it expanded to, hence the recursive call. Scalars leave
// the switch and are told apart below it.
std::string YAMLTag(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "!!null";
    case Value::Kind::List: return "!!seq";
    case Value::Kind::Map: return "!!map";
    case Value::Kind::Expanded: return YAMLTag(v.expanded().value);
    case Value::Kind::Scalar: break;
  }
  const Plain& p = v.scalar();
  if (p.IsString()) return "!!str";
  if (p.kind() == Plain::Kind::Bool) return "!!bool";
  // Floats must be tested before the general number test: IsNumber holds for floats too, as the
  // float64 reader further down relies on, so with the two lines swapped 1.5 would be reported as
  // an integer.
  if (p.IsFloat()) return "!!float";
  if (p.IsNumber()) return "!!int";
  return "!!str";
}

// Builds the shared wording for a value of the wrong type. A list given where a bool is wanted
// gives "cannot unmarshal !!seq into bool". The second argument is only text for the message and
// need not be a C++ type name.
Error Mismatch(const Value& v, std::string_view into) {
  return Errorf("cannot unmarshal {} into {}", YAMLTag(v), into);
}

namespace {

// ---- scalars ----

const RecordMeta<TLSConfig>& Meta(const TLSConfig*);
// The pointer argument is a type tag that picks the overload; no definition below reads it, so a
// null pointer of the right type will do. The tables refer to one another's types through the
// field readers, so they are all declared before anything uses them.
const RecordMeta<BasicAuth>& Meta(const BasicAuth*);
const RecordMeta<Authorization>& Meta(const Authorization*);
const RecordMeta<OAuth2>& Meta(const OAuth2*);
const RecordMeta<HeaderValues>& Meta(const HeaderValues*);
const RecordMeta<FileSDConfig>& Meta(const FileSDConfig*);
const RecordMeta<HTTPSDConfig>& Meta(const HTTPSDConfig*);
const RecordMeta<KubernetesSDConfig>& Meta(const KubernetesSDConfig*);
const RecordMeta<KubernetesSDConfig::Namespaces>& Meta(const KubernetesSDConfig::Namespaces*);
const RecordMeta<KubernetesSDConfig::Selector>& Meta(const KubernetesSDConfig::Selector*);
const RecordMeta<KubernetesSDConfig::AttachMetadata>& Meta(const KubernetesSDConfig::AttachMetadata*);
const RecordMeta<GlobalConfig>& Meta(const GlobalConfig*);
const RecordMeta<ScrapeConfig>& Meta(const ScrapeConfig*);

// A type counts as a record as soon as one of the Meta overloads above takes a pointer to it. A
// new record type therefore needs its Meta declared above this concept; declared further down, it
// would not satisfy the concept, and the record templates would not apply to it.
template <typename R>
concept Record = requires(const R* r) {
  Meta(r);
};

// These declarations come before ReadList because a template looks up Read where the template is
// written, and argument-dependent lookup does not search an unnamed namespace. An element type
// whose reader is declared only after ReadList would fail to compile.
template <Record R>
Error Read(R& out, const Value& v);
template <Record R>
Error Read(std::optional<R>& out, const Value& v);
template <Record R>
Error Read(std::vector<R>& out, const Value& v);
Error Read(relabel::Config& out, const Value& v);
Error Read(std::string& out, const Value& v);
Error Read(Secret& out, const Value& v);

// Gives the text of any scalar, the shared first step for strings, secrets, durations and sizes. A
// scalar that is not a string goes through DefaultString, so an unquoted number is accepted where
// text is wanted. Lists and maps are refused.
Result<std::string> Text(const Value& v) {
  if (!v.IsScalar()) return Mismatch(v, "string");
  if (v.IsString()) return v.str();
  return cfgmap::DefaultString(v);
}

Error Read(std::string& out, const Value& v) {
  Result<std::string> t = Text(v);
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}
// An empty string is left out of the output rather than written as an empty value. Writers that
// need an empty string to show, such as the one for relabelling rules, assign it to the map
// directly.
void Write(const std::string& s, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  if (!s.empty()) m[std::string(key)] = s;
}

// Stricter than the string reader: only a real bool is taken, so the quoted text "true" and the
// number 1 are both refused.
Error Read(bool& out, const Value& v) {
  if (!v.IsScalar() || v.scalar().kind() != Plain::Kind::Bool) return Mismatch(v, "bool");
  out = v.scalar().AsBool();
  return {};
}
// Written even when false, unlike empty strings and zero numbers. Some keys, such as
// follow_redirects, are true by default, so leaving out a false would make the printed
// configuration mean the opposite.
void Write(bool b, std::string_view key, Plain::Map& m, const EncodeOptions&) { m[std::string(key)] = b; }

Error Read(uint64_t& out, const Value& v) {
  if (!v.IsScalar()) return Mismatch(v, "uint");
  const Plain& p = v.scalar();
  // A document integer may be held as signed or unsigned, so both forms are tried. 5 held as
  // signed passes the sign check and is cast; -1 fails it, is not unsigned either, and ends at the
  // mismatch instead of wrapping round to a huge count.
  if (p.IsSigned() && p.AsInt() >= 0) {
    out = static_cast<uint64_t>(p.AsInt());
    return {};
  }
  if (p.IsUnsigned()) {
    out = p.AsUint();
    return {};
  }
  return Mismatch(v, "uint");
}
void Write(uint64_t n, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  // The cast names one exact integer type for Plain's constructor, because uint64_t is unsigned
  // long on some platforms and unsigned long long on others. Zero is left out, which for the
  // limits stands for "not set here".
  if (n != 0) m[std::string(key)] = Plain(static_cast<unsigned long long>(n));
}

Error Read(double& out, const Value& v) {
  if (!v.IsScalar()) return Mismatch(v, "float64");
  const Plain& p = v.scalar();
  if (!p.IsNumber()) return Mismatch(v, "float64");
  // Integers are accepted for a float key and widened, so 2 reads as 2.0. Beyond 2^53 a double
  // cannot hold every integer, so such a value may be rounded.
  out = p.IsFloat() ? p.AsFloat() : p.IsSigned() ? static_cast<double>(p.AsInt()) : static_cast<double>(p.AsUint());
  return {};
}
void Write(double d, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  if (d != 0) m[std::string(key)] = d;
}

// The value passes through Text first, so an unquoted number also reaches ParseDuration as text,
// and that parser alone decides whether it is a valid duration. out is assigned only once parsing
// has succeeded.
Error Read(Duration& out, const Value& v) {
  Result<std::string> t = Text(v);
  if (!t.ok()) return t.error();
  Result<Duration> d = ParseDuration(*t);
  if (!d.ok()) return d.error();
  out = *d;
  return {};
}
// Durations are written without a zero check, so a zero duration still shows up in the output,
// unlike a zero count.
void Write(Duration d, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  m[std::string(key)] = FormatDuration(d);
}

Error Read(Secret& out, const Value& v) {
  std::string s;
  if (Error err = Read(s, v)) return err;
  out = Secret(std::move(s));
  return {};
}
// The one place where a secret member becomes output, shared by the single and the list writer.
// Without show_secrets the fixed mark replaces the text, so neither the value nor its length can
// be told from the output.
Plain Shown(const Secret& s, const EncodeOptions& opts) {
  return opts.show_secrets ? Plain(s.Value()) : Plain(Secret::kShown);
}
void Write(const Secret& s, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  // An empty secret is omitted rather than masked, so a mark in the output means that a value was
  // set.
  if (!s.empty()) m[std::string(key)] = Shown(s, opts);
}

// Reads a list with whichever Read overload fits the element type. Elements gather in a local
// vector that replaces out at the end, so a failing element leaves out as it was, and a successful
// read replaces any earlier content instead of adding to it. The first bad element ends the read.
template <typename T>
Error ReadList(std::vector<T>& out, const Value& v) {
  if (!v.IsList()) return Mismatch(v, "[]");
  std::vector<T> got;
  for (const Value& item : v.list()) {
    T t{};
    if (Error err = Read(t, item)) return err;
    got.push_back(std::move(t));
  }
  out = std::move(got);
  return {};
}

// A plain overload for this element type is needed because the vector template further down
// accepts only records, and std::string is not one.
Error Read(std::vector<std::string>& out, const Value& v) { return ReadList(out, v); }
void Write(const std::vector<std::string>& l, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  if (l.empty()) return;
  Plain::List out(l.begin(), l.end());
  m[std::string(key)] = std::move(out);
}

Error Read(std::vector<Secret>& out, const Value& v) { return ReadList(out, v); }
void Write(const std::vector<Secret>& l, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  if (l.empty()) return;
  Plain::List out;
  // Each secret is masked separately, so the number of entries stays visible: three secrets print
  // as three marks.
  for (const Secret& s : l) out.push_back(Shown(s, opts));
  m[std::string(key)] = std::move(out);
}

Error Read(std::map<std::string, std::string>& out, const Value& v) {
  if (!v.IsMap()) return Mismatch(v, "map[string]string");
  std::map<std::string, std::string> got;
  for (const auto& [k, item] : v.map()) {
    // got[k] creates the entry and Read fills it in place. An entry left half made by a failure
    // goes away with the local map. The key is put before the error so that a message from a
    // nested value still says where it arose.
    if (Error err = Read(got[k], item)) return Errorf("{}: {}", k, err);
  }
  out = std::move(got);
  return {};
}
void Write(const std::map<std::string, std::string>& mm, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  if (mm.empty()) return;
  Plain::Map out;
  for (const auto& [k, v] : mm) out[k] = v;
  m[std::string(key)] = std::move(out);
}

Error Read(std::map<std::string, std::vector<std::string>>& out, const Value& v) {
  if (!v.IsMap()) return Mismatch(v, "url.Values");
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [k, item] : v.map()) {
    if (Error err = Read(got[k], item)) return Errorf("{}: {}", k, err);
  }
  out = std::move(got);
  return {};
}
// The list writer leaves out empty lists, which would lose the key here. Each list is therefore
// written into a scratch map under "v" first: ["up"] arrives as one["v"], while an empty list
// leaves the scratch map empty and is stored as an explicit empty list. A parameter with no values
// thus keeps its name in the output.
void Write(const std::map<std::string, std::vector<std::string>>& mm, std::string_view key, Plain::Map& m,
           const EncodeOptions& opts) {
  if (mm.empty()) return;
  Plain::Map out;
  for (const auto& [k, v] : mm) {
    Plain::Map one;
    Write(v, "v", one, opts);
    out[k] = one.empty() ? Plain(Plain::List{}) : one["v"];
  }
  m[std::string(key)] = std::move(out);
}

Error Read(labels::Labels& out, const Value& v) {
  if (!v.IsMap()) return Mismatch(v, "model.LabelSet");
  std::vector<labels::Label> pairs;
  for (const auto& [k, item] : v.map()) {
    // Names and values are checked here, while the offending text is at hand for the message, and
    // before FromPairs builds the set. One bad pair refuses the whole set and leaves out
    // unchanged.
    if (!labels::IsValidLegacyName(k)) return Errorf("{} is not a valid label name", Quote(k));
    std::string value;
    if (Error err = Read(value, item)) return err;
    if (!labels::IsValidValue(value)) return Errorf("{} is not a valid label value", Quote(value));
    pairs.push_back({k, std::move(value)});
  }
  out = labels::Labels::FromPairs(std::move(pairs));
  return {};
}
void Write(const labels::Labels& l, std::string_view key, Plain::Map& m, const EncodeOptions&) {
  if (l.empty()) return;
  Plain::Map out;
  for (const labels::Label& p : l) out[p.name] = p.value;
  m[std::string(key)] = std::move(out);
}

// ---- records ----

template <Record R>
Error Read(R& out, const Value& v) {
  // The record is decoded straight into out, not into a local copy as lists and maps are. Callers
  // that need out untouched after an error must pass a fresh record, as the optional reader and
  // ReadList do.
  return DecodeRecord(out, v, Meta(&out));
}
template <Record R>
void Write(const R& r, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  Plain p = EncodeRecord(r, Meta(&r), opts);
  // A record member that is not optional is left out when none of its fields wrote anything. Since
  // bools are always written, a record with a bool field yields a map that is not empty.
  if (!p.AsMap().empty()) m[std::string(key)] = std::move(p);
}

template <Record R>
Error Read(std::optional<R>& out, const Value& v) {
  // Decoding starts from a fresh record, so nothing carries over from an earlier value of the
  // optional, and a failure leaves out as it was. The optional becomes set even when the given map
  // has no keys.
  R r{};
  if (Error err = Read(r, v)) return err;
  out = std::move(r);
  return {};
}
template <Record R>
void Write(const std::optional<R>& r, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  // Here presence counts, not content: a set optional is written even if it encodes to an empty
  // map, because the block being there can matter in itself. Only an unset one is left out.
  if (r) m[std::string(key)] = EncodeRecord(*r, Meta(&*r), opts);
}

template <Record R>
Error Read(std::vector<R>& out, const Value& v) {
  return ReadList(out, v);
}
template <Record R>
void Write(const std::vector<R>& l, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  if (l.empty()) return;
  Plain::List out;
  // Records that encode to an empty map still get an entry, so the output has as many elements as
  // the list and in the same order.
  for (const R& r : l) out.push_back(EncodeRecord(r, Meta(&r), opts));
  m[std::string(key)] = std::move(out);
}

// A map from header name to record. The generic templates cover a record, an optional one and a
// list of them, but not a map, so this type has overloads of its own.
Error Read(std::map<std::string, HeaderValues>& out, const Value& v) {
  if (!v.IsMap()) return Mismatch(v, "map[string]config.Header");
  std::map<std::string, HeaderValues> got;
  for (const auto& [k, item] : v.map()) {
    if (Error err = Read(got[k], item)) return Errorf("{}: {}", k, err);
  }
  out = std::move(got);
  return {};
}
void Write(const std::map<std::string, HeaderValues>& mm, std::string_view key, Plain::Map& m,
           const EncodeOptions& opts) {
  if (mm.empty()) return;
  Plain::Map out;
  for (const auto& [k, h] : mm) out[k] = EncodeRecord(h, Meta(&h), opts);
  m[std::string(key)] = std::move(out);
}

// Relabelling rules: the action and expression are checked as they are read.
Error Read(relabel::Config& out, const Value& v) {
  if (!v.IsMap()) return Mismatch(v, "relabel.Config");
  // The rule starts with the type's own initial values, and each key given replaces one of them.
  // Work happens on this local copy, so out receives either a complete, validated rule or nothing.
  relabel::Config c;
  for (const auto& [key, item] : v.map()) {
    Error err;
    // A null counts as a key that was not given and keeps the initial value. The test comes before
    // the name is looked at, so it applies to every key alike.
    if (item.IsNull()) continue;
    if (key == "source_labels") {
      err = Read(c.source_labels, item);
    } else if (key == "separator") {
      err = Read(c.separator, item);
    } else if (key == "regex") {
      std::string re;
      err = Read(re, item);
      if (!err) {
        Result<relabel::Regexp> r = relabel::Regexp::Compile(re);
        // The regex member changes only when the expression compiles. Otherwise the compiler's
        // error goes into err and gets the key name in front of it below, giving a message that
        // starts with "regex: ".
        if (r.ok()) c.regex = *r;
        err = r.ok() ? Error() : r.error();
      }
    } else if (key == "modulus") {
      err = Read(c.modulus, item);
    } else if (key == "target_label") {
      err = Read(c.target_label, item);
    } else if (key == "replacement") {
      err = Read(c.replacement, item);
    } else if (key == "action") {
      std::string a;
      err = Read(a, item);
      if (!err) {
        Result<relabel::Action> r = relabel::ParseAction(a);
        if (r.ok()) c.action = *r;
        err = r.ok() ? Error() : r.error();
      }
    } else {
      return Errorf("field {} not found in type relabel.Config", key);
    }
    if (err) return Errorf("{}: {}", key, err);
  }
  // Validation waits until all keys are in, since it looks at the rule as a whole and the keys may
  // come in any order. Its error carries no key name, as no single key is to blame.
  if (Error err = c.Validate()) return err;
  out = std::move(c);
  return {};
}
Error Read(std::vector<relabel::Config>& out, const Value& v) { return ReadList(out, v); }
void Write(const std::vector<relabel::Config>& l, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  if (l.empty()) return;
  Plain::List out;
  for (const relabel::Config& c : l) {
    Plain::Map r;
    Write(c.source_labels, "source_labels", r, opts);
    // Separator, regex, replacement and action are assigned directly and so appear even when
    // empty. An empty replacement is a real setting, and if it were left out, reading the output
    // again would bring back the initial value. Source labels, modulus and target label go through
    // Write and are omitted when empty or zero.
    r["separator"] = c.separator;
    r["regex"] = c.regex.Source();
    Write(c.modulus, "modulus", r, opts);
    Write(c.target_label, "target_label", r, opts);
    r["replacement"] = c.replacement;
    r["action"] = std::string(relabel::ActionName(c.action));
    out.emplace_back(std::move(r));
  }
  m[std::string(key)] = std::move(out);
}

// Static target groups: "targets" (addresses) and "labels".
Error Read(std::vector<TargetGroup>& out, const Value& v) {
  if (!v.IsList()) return Mismatch(v, "[]");
  std::vector<TargetGroup> got;
  for (const Value& item : v.list()) {
    if (!item.IsMap()) return Mismatch(item, "targetgroup.Group");
    TargetGroup g;
    // A group is named by its position in the list, taken before it is added: the first is "0",
    // the second "1". Reordering the groups in the document therefore changes their source names.
    g.source = std::to_string(got.size());
    for (const auto& [key, val] : item.map()) {
      if (val.IsNull()) continue;
      if (key == "targets") {
        std::vector<std::string> addrs;
        if (Error err = Read(addrs, val)) return Errorf("targets: {}", err);
        // Each address becomes a label set of its own holding just the address label, so static
        // targets have the same form as any other labelled target. Labels shared by the group stay
        // in g.labels and are not copied into each target.
        for (std::string& a : addrs) g.targets.push_back(labels::Labels{{std::string(labels::kAddressLabel), a}});
      } else if (key == "labels") {
        if (Error err = Read(g.labels, val)) return Errorf("labels: {}", err);
      } else {
        return Errorf("field {} not found in type targetgroup.plain", key);
      }
    }
    got.push_back(std::move(g));
  }
  out = std::move(got);
  return {};
}
// The reverse of the reader: each target is reduced to its address label again. The source name is
// not written, as it follows from the position when the list is read. "targets" appears even when
// the group has none, while empty labels are left out.
void Write(const std::vector<TargetGroup>& l, std::string_view key, Plain::Map& m, const EncodeOptions& opts) {
  if (l.empty()) return;
  Plain::List out;
  for (const TargetGroup& g : l) {
    Plain::Map r;
    Plain::List targets;
    for (const labels::Labels& t : g.targets) targets.emplace_back(std::string(t.Get(labels::kAddressLabel)));
    r["targets"] = std::move(targets);
    Write(g.labels, "labels", r, opts);
    out.emplace_back(std::move(r));
  }
  m[std::string(key)] = std::move(out);
}

// The field of a member, read and written by the overloads above. Plain
// function pointers: one small function per field, no type erasure.
template <typename R, auto Member>
FieldOf<R> F(std::string_view key) {
  // Member is a template argument, so the lambdas capture nothing and can turn into plain function
  // pointers. The member's type picks the Read and Write overloads at compile time: changing a
  // member from std::string to Secret is enough to have it masked. Keys are passed as views, and
  // the tables give string literals, which live as long as the static tables do.
  return FieldOf<R>{
      key,
      [](R& r, const Value& v) { return Read(r.*Member, v); },
      [](const R& r, std::string_view k, Plain::Map& m, const EncodeOptions& opts) { Write(r.*Member, k, m, opts); },
  };
}

// Fields of a part that sits inline in the record that has it.
template <typename R, auto Part, auto Member>
FieldOf<R> Inline(std::string_view key) {
  // Reaches the member in two steps, first the part and then the field in it, while the key stays
  // at the record's own level. In the document the user writes sample_limit directly in the job,
  // not in a nested block.
  return FieldOf<R>{
      key,
      [](R& r, const Value& v) { return Read((r.*Part).*Member, v); },
      [](const R& r, std::string_view k, Plain::Map& m, const EncodeOptions& opts) {
        Write((r.*Part).*Member, k, m, opts);
      },
  };
}

// A size, written with a unit or as a byte count.
Error ReadBytes(uint64_t& out, const Value& v) {
  // Numbers go to the integer reader, which also refuses negative and fractional ones. Anything
  // else is taken as text with a unit, such as "10MB". A bare count never reaches ParseBytes
  // unless it is quoted.
  if (v.IsScalar() && v.scalar().IsNumber()) return Read(out, v);
  Result<std::string> t = Text(v);
  if (!t.ok()) return t.error();
  Result<uint64_t> n = ParseBytes(*t);
  if (!n.ok()) return n.error();
  out = *n;
  return {};
}

// Adds the limit keys to a record that holds a ScrapeLimits part. The global section and the
// scrape job both use it, so the two accept the same limit names and a new limit is added once,
// here.
template <typename R, auto Part>
void AddLimits(std::vector<FieldOf<R>>& f) {
  using L = ScrapeLimits;
  f.push_back(Inline<R, Part, &L::sample_limit>("sample_limit"));
  f.push_back(Inline<R, Part, &L::target_limit>("target_limit"));
  f.push_back(Inline<R, Part, &L::label_limit>("label_limit"));
  f.push_back(Inline<R, Part, &L::label_name_length_limit>("label_name_length_limit"));
  f.push_back(Inline<R, Part, &L::label_value_length_limit>("label_value_length_limit"));
  f.push_back(Inline<R, Part, &L::keep_dropped_targets>("keep_dropped_targets"));
  FieldOf<R> body = Inline<R, Part, &L::body_size_limit>("body_size_limit");
  // uint64_t members normally use the integer reader, which would refuse "10MB", so only the
  // decoder of this field is replaced. The encoder stays, so a size given with a unit is printed
  // as a bare number of bytes.
  body.decode = [](R& r, const Value& v) { return ReadBytes((r.*Part).body_size_limit, v); };
  f.push_back(std::move(body));
}

// The client settings sit inline in the records that have them.
template <typename R, auto Part>
void AddHTTPClient(std::vector<FieldOf<R>>& fields) {
  using H = HTTPClientConfig;
  // These keys share one level with the record's own, so a record that uses this function must not
  // define a key of the same name. OAuth2 does not use it and lists its own tls_config and
  // proxy_url instead.
  fields.push_back(Inline<R, Part, &H::basic_auth>("basic_auth"));
  fields.push_back(Inline<R, Part, &H::authorization>("authorization"));
  fields.push_back(Inline<R, Part, &H::oauth2>("oauth2"));
  fields.push_back(Inline<R, Part, &H::bearer_token>("bearer_token"));
  fields.push_back(Inline<R, Part, &H::bearer_token_file>("bearer_token_file"));
  fields.push_back(Inline<R, Part, &H::tls_config>("tls_config"));
  fields.push_back(Inline<R, Part, &H::proxy_url>("proxy_url"));
  fields.push_back(Inline<R, Part, &H::no_proxy>("no_proxy"));
  fields.push_back(Inline<R, Part, &H::proxy_from_environment>("proxy_from_environment"));
  fields.push_back(Inline<R, Part, &H::http_headers>("http_headers"));
  fields.push_back(Inline<R, Part, &H::follow_redirects>("follow_redirects"));
  fields.push_back(Inline<R, Part, &H::enable_http2>("enable_http2"));
}

// The table is a function-local static: built on the first call, with initialization that C++
// makes safe across threads, and then shared for the life of the program. That is why a reference
// can be returned. The other Meta functions follow the same pattern.
const RecordMeta<TLSConfig>& Meta(const TLSConfig*) {
  static const RecordMeta<TLSConfig> m{
      "config.TLSConfig",
      {F<TLSConfig, &TLSConfig::ca>("ca"), F<TLSConfig, &TLSConfig::ca_file>("ca_file"),
       F<TLSConfig, &TLSConfig::cert>("cert"), F<TLSConfig, &TLSConfig::cert_file>("cert_file"),
       F<TLSConfig, &TLSConfig::key>("key"), F<TLSConfig, &TLSConfig::key_file>("key_file"),
       F<TLSConfig, &TLSConfig::server_name>("server_name"),
       F<TLSConfig, &TLSConfig::insecure_skip_verify>("insecure_skip_verify"),
       F<TLSConfig, &TLSConfig::min_version>("min_version"), F<TLSConfig, &TLSConfig::max_version>("max_version")}};
  return m;
}

const RecordMeta<BasicAuth>& Meta(const BasicAuth*) {
  static const RecordMeta<BasicAuth> m{
      "config.BasicAuth",
      {F<BasicAuth, &BasicAuth::username>("username"), F<BasicAuth, &BasicAuth::username_file>("username_file"),
       F<BasicAuth, &BasicAuth::password>("password"), F<BasicAuth, &BasicAuth::password_file>("password_file")}};
  return m;
}

const RecordMeta<Authorization>& Meta(const Authorization*) {
  static const RecordMeta<Authorization> m{
      "config.Authorization",
      {F<Authorization, &Authorization::type>("type"), F<Authorization, &Authorization::credentials>("credentials"),
       F<Authorization, &Authorization::credentials_file>("credentials_file")}};
  return m;
}

const RecordMeta<OAuth2>& Meta(const OAuth2*) {
  static const RecordMeta<OAuth2> m{
      "config.OAuth2",
      {F<OAuth2, &OAuth2::client_id>("client_id"), F<OAuth2, &OAuth2::client_secret>("client_secret"),
       F<OAuth2, &OAuth2::client_secret_file>("client_secret_file"), F<OAuth2, &OAuth2::scopes>("scopes"),
       F<OAuth2, &OAuth2::token_url>("token_url"), F<OAuth2, &OAuth2::endpoint_params>("endpoint_params"),
       F<OAuth2, &OAuth2::tls_config>("tls_config"), F<OAuth2, &OAuth2::proxy_url>("proxy_url")}};
  return m;
}

const RecordMeta<HeaderValues>& Meta(const HeaderValues*) {
  static const RecordMeta<HeaderValues> m{
      "config.Header",
      {F<HeaderValues, &HeaderValues::values>("values"), F<HeaderValues, &HeaderValues::secrets>("secrets"),
       F<HeaderValues, &HeaderValues::files>("files")}};
  return m;
}

const RecordMeta<FileSDConfig>& Meta(const FileSDConfig*) {
  static const RecordMeta<FileSDConfig> m{"file.SDConfig",
                                          {F<FileSDConfig, &FileSDConfig::files>("files"),
                                           F<FileSDConfig, &FileSDConfig::refresh_interval>("refresh_interval")}};
  return m;
}

const RecordMeta<HTTPSDConfig>& Meta(const HTTPSDConfig*) {
  // The table is built by a lambda called on the spot, because the client keys have to be appended
  // while the field list can still change. Once the lambda returns, the table is const.
  static const RecordMeta<HTTPSDConfig> m = [] {
    RecordMeta<HTTPSDConfig> r{"http.SDConfig",
                               {F<HTTPSDConfig, &HTTPSDConfig::url>("url"),
                                F<HTTPSDConfig, &HTTPSDConfig::refresh_interval>("refresh_interval")}};
    AddHTTPClient<HTTPSDConfig, &HTTPSDConfig::http_client>(r.fields);
    return r;
  }();
  return m;
}

const RecordMeta<KubernetesSDConfig::Namespaces>& Meta(const KubernetesSDConfig::Namespaces*) {
  using N = KubernetesSDConfig::Namespaces;
  static const RecordMeta<N> m{"kubernetes.NamespaceDiscovery",
                               {F<N, &N::own_namespace>("own_namespace"), F<N, &N::names>("names")}};
  return m;
}

const RecordMeta<KubernetesSDConfig::Selector>& Meta(const KubernetesSDConfig::Selector*) {
  using S = KubernetesSDConfig::Selector;
  static const RecordMeta<S> m{"kubernetes.SelectorConfig",
                               {F<S, &S::role>("role"), F<S, &S::label>("label"), F<S, &S::field>("field")}};
  return m;
}

const RecordMeta<KubernetesSDConfig::AttachMetadata>& Meta(const KubernetesSDConfig::AttachMetadata*) {
  using A = KubernetesSDConfig::AttachMetadata;
  static const RecordMeta<A> m{"kubernetes.AttachMetadataConfig", {F<A, &A::node>("node")}};
  return m;
}

const RecordMeta<KubernetesSDConfig>& Meta(const KubernetesSDConfig*) {
  using K = KubernetesSDConfig;
  // Namespaces, selectors and attach_metadata are read through their own Meta tables, declared at
  // the top, so their keys are nested, while the client settings added below sit directly in this
  // section.
  static const RecordMeta<K> m = [] {
    RecordMeta<K> r{"kubernetes.SDConfig",
                    {F<K, &K::api_server>("api_server"), F<K, &K::role>("role"),
                     F<K, &K::kubeconfig_file>("kubeconfig_file"), F<K, &K::namespaces>("namespaces"),
                     F<K, &K::selectors>("selectors"), F<K, &K::attach_metadata>("attach_metadata")}};
    AddHTTPClient<K, &K::http_client>(r.fields);
    return r;
  }();
  return m;
}

const RecordMeta<GlobalConfig>& Meta(const GlobalConfig*) {
  using G = GlobalConfig;
  static const RecordMeta<G> m = [] {
    RecordMeta<G> r{
        "config.GlobalConfig",
        {F<G, &G::scrape_interval>("scrape_interval"), F<G, &G::scrape_timeout>("scrape_timeout"),
         F<G, &G::evaluation_interval>("evaluation_interval"), F<G, &G::scrape_protocols>("scrape_protocols"),
         F<G, &G::external_labels>("external_labels"), F<G, &G::query_log_file>("query_log_file"),
         F<G, &G::scrape_failure_log_file>("scrape_failure_log_file"),
         F<G, &G::metric_name_validation_scheme>("metric_name_validation_scheme"),
         F<G, &G::metric_name_escaping_scheme>("metric_name_escaping_scheme")}};
    // The limits of the global section are appended under the same names a job uses, next to the
    // section's own keys.
    AddLimits<G, &G::limits>(r.fields);
    return r;
  }();
  return m;
}

const RecordMeta<ScrapeConfig>& Meta(const ScrapeConfig*) {
  using S = ScrapeConfig;
  // The order of this table is the order in which ScrapeConfigKeyTexts lists the keys: the job's
  // own first, then the limits, then the client settings. A key added here should get an entry in
  // ScrapeKeyTexts as well, or the reference lists it with no description.
  static const RecordMeta<S> m = [] {
    RecordMeta<S> r{"config.ScrapeConfig",
                    {F<S, &S::job_name>("job_name"),
                     F<S, &S::honor_labels>("honor_labels"),
                     F<S, &S::honor_timestamps>("honor_timestamps"),
                     F<S, &S::track_timestamps_staleness>("track_timestamps_staleness"),
                     F<S, &S::params>("params"),
                     F<S, &S::scrape_interval>("scrape_interval"),
                     F<S, &S::scrape_timeout>("scrape_timeout"),
                     F<S, &S::scrape_protocols>("scrape_protocols"),
                     F<S, &S::fallback_scrape_protocol>("fallback_scrape_protocol"),
                     F<S, &S::enable_compression>("enable_compression"),
                     F<S, &S::scrape_classic_histograms>("scrape_classic_histograms"),
                     F<S, &S::native_histogram_bucket_limit>("native_histogram_bucket_limit"),
                     F<S, &S::native_histogram_min_bucket_factor>("native_histogram_min_bucket_factor"),
                     F<S, &S::metrics_path>("metrics_path"),
                     F<S, &S::scheme>("scheme"),
                     F<S, &S::static_configs>("static_configs"),
                     F<S, &S::file_sd_configs>("file_sd_configs"),
                     F<S, &S::http_sd_configs>("http_sd_configs"),
                     F<S, &S::kubernetes_sd_configs>("kubernetes_sd_configs"),
                     F<S, &S::relabel_configs>("relabel_configs"),
                     F<S, &S::metric_relabel_configs>("metric_relabel_configs")}};
    AddLimits<S, &S::limits>(r.fields);
    AddHTTPClient<S, &S::http_client>(r.fields);
    return r;
  }();
  return m;
}

// The texts of the scrape job's keys, for the configuration reference: one
// per key of the table above (the limits and the HTTP client settings read
// inline included).
const std::map<std::string_view, KeyText>& ScrapeKeyTexts() {
  // Built once and then only read, so the reference returned stays valid for the life of the
  // program. The map exists for lookup by key; the order of the entries below has no effect on the
  // reference, which follows the field table.
  static const std::map<std::string_view, KeyText> texts = [] {
    std::map<std::string_view, KeyText> m;
    for (const KeyText& t : std::initializer_list<KeyText>{
             {"job_name", "string", "",
              "Name of the job: the `job` label of its targets and the name of its metrics' scope. Required; unique "
              "among the jobs."},
             {"honor_labels", "bool", "false",
              "On a clash of a scraped label with a target's label (job, instance ...), keep the scraped one; false: "
              "keep the target's and rename the scraped one `exported_<name>`."},
             {"honor_timestamps", "bool", "true",
              "Keep the timestamps the target exposes; false: stamp each sample with the scrape's time."},
             {"track_timestamps_staleness", "bool", "false",
              "Mark a series with an exposed timestamp stale when it disappears from the target, as series without "
              "one are."},
             {"params", "map of string to list of string", "", "Query parameters added to each scrape request's URL."},
             {"scrape_interval", "duration", "",
              "Time between two scrapes of a target; left out: the global scrape_interval (1m)."},
             {"scrape_timeout", "duration", "",
              "Time one scrape may take; longer than scrape_interval is refused. Left out: the global "
              "scrape_timeout (10s), cut to scrape_interval."},
             {"scrape_protocols", "list of string", "",
              "Exposition formats asked for in the Accept header, in order of preference: OpenMetricsText1.0.0, "
              "OpenMetricsText0.0.1, PrometheusText1.0.0, PrometheusText0.0.4, PrometheusProto; each at most once. "
              "Left out: the global scrape_protocols."},
             {"fallback_scrape_protocol", "string", "",
              "Format a reply is parsed as when its Content-Type is missing or unknown; empty: such a reply fails "
              "the scrape."},
             {"enable_compression", "bool", "true",
              "Ask for gzip-compressed replies (`Accept-Encoding: gzip`); false: `identity`."},
             {"scrape_classic_histograms", "bool", "false",
              "Also keep the classic buckets of a histogram scraped as a native one."},
             {"native_histogram_bucket_limit", "uint", "0",
              "Most buckets a native histogram keeps; one with more is merged to a coarser schema until it fits. 0: "
              "no limit."},
             {"native_histogram_min_bucket_factor", "float", "0",
              "Least growth factor between two buckets of a native histogram; a finer one is merged to a coarser "
              "schema. 0: any."},
             {"metrics_path", "string", "/metrics", "Path of the URL scraped on each target."},
             {"scheme", "string", "http", "Scheme of the URL scraped on each target: http or https."},
             {"static_configs", "list of section", "",
              "Fixed target groups: `targets` (a list of host:port addresses) and `labels` (labels added to each "
              "of them)."},
             {"file_sd_configs", "list of section", "",
              "Targets read from files: `files` (paths or patterns, ending in .json, .yml or .yaml) and "
              "`refresh_interval` (time between two re-reads, 5m when left out)."},
             {"http_sd_configs", "list of section", "",
              "Targets fetched from an HTTP endpoint: `url` (http or https), `refresh_interval` (1m when left out) "
              "and the HTTP client settings of a job."},
             {"kubernetes_sd_configs", "list of section", "",
              "Targets found through the Kubernetes API: `role` (pod, service, endpoints, endpointslice, node or "
              "ingress; required), `api_server` or `kubeconfig_file`, `namespaces`, `selectors`, "
              "`attach_metadata` and the HTTP client settings of a job."},
             {"relabel_configs", "list of section", "",
              "Relabelling rules applied to each discovered target before it is scraped (source_labels, separator, "
              "regex, modulus, target_label, replacement, action)."},
             {"metric_relabel_configs", "list of section", "",
              "Relabelling rules applied to each scraped series before it is kept; a series a rule drops is not "
              "stored."},
             {"sample_limit", "uint", "0",
              "Most samples one scrape may bring once relabelled; a scrape with more fails. 0: the global one (none "
              "when that is 0 too)."},
             {"target_limit", "uint", "0",
              "Most targets the job keeps once relabelled; more fail every target of the job. 0: the global one (none "
              "when that is 0 too)."},
             {"label_limit", "uint", "0",
              "Most labels one series may have; a scrape with a series over it fails. 0: the global one (none when "
              "that is 0 too)."},
             {"label_name_length_limit", "uint", "0",
              "Longest label name a series may have, in bytes; a scrape with a longer one fails. 0: the global one "
              "(none when that is 0 too)."},
             {"label_value_length_limit", "uint", "0",
              "Longest label value a series may have, in bytes; a scrape with a longer one fails. 0: the global one "
              "(none when that is 0 too)."},
             {"keep_dropped_targets", "uint", "0",
              "Most targets dropped by relabelling kept for the targets listing. 0: the global one (all when "
              "that is 0 too)."},
             {"body_size_limit", "size", "0",
              "Most bytes of one reply once inflated, as a count or with a unit (`10MB`, `512KiB`); a larger reply "
              "fails the scrape. 0: the global one (256 MiB when "
              "that is 0 too)."},
             {"basic_auth", "section", "",
              "Basic authentication: `username` or `username_file`, `password` or `password_file`."},
             {"authorization", "section", "",
              "The Authorization header: `type` (Bearer when left out) and `credentials` or `credentials_file`."},
             {"oauth2", "section", "",
              "OAuth 2.0 client credentials: `client_id`, `client_secret` or `client_secret_file`, `token_url`, "
              "`scopes`, `endpoint_params`, `tls_config`, `proxy_url`."},
             {"bearer_token", "string", "",
              "Bearer token sent in the Authorization header; not with `authorization` or `bearer_token_file`. "
              "Hidden when printed."},
             {"bearer_token_file", "string", "", "File holding the bearer token, read for each request."},
             {"tls_config", "section", "",
              "TLS settings of the scrape connections: `ca` or `ca_file`, `cert` or `cert_file`, `key` or "
              "`key_file`, `server_name`, `insecure_skip_verify`, `min_version`, `max_version`."},
             {"proxy_url", "string", "", "HTTP proxy the scrape requests go through."},
             {"no_proxy", "string", "",
              "Comma-separated hosts, domains and networks reached without the proxy; needs `proxy_url`."},
             {"proxy_from_environment", "bool", "false",
              "Take the proxy from HTTP_PROXY, HTTPS_PROXY and NO_PROXY; not with `proxy_url`."},
             {"http_headers", "map of section", "",
              "Headers added to each scrape request, by name: `values`, `secrets` (hidden when printed) or `files` "
              "(read for each request)."},
             {"follow_redirects", "bool", "true", "Follow HTTP redirects of a scrape request."},
             {"enable_http2", "bool", "true", "Offer HTTP/2 to the target; false: HTTP/1.1 only."},
         }) {
      // emplace keeps the first entry if a key is listed twice, so a second text for the same key
      // would be ignored without notice.
      m.emplace(t.key, t);
    }
    return m;
  }();
  return texts;
}

// Blocks kept as given: secrets inside them are hidden by key name.
Plain Redacted(const Plain& p, const EncodeOptions& opts) {
  // Returns a copy with secrets masked, walking lists and maps to any depth. The raw blocks have
  // no typed Secret members to go by, so the key name decides here. With show_secrets the value
  // comes back as it is.
  if (opts.show_secrets) return p;
  // Names are compared whole: "password" is masked, while "password_file" does not match and its
  // path stays readable. A raw block that gains a secret under another name needs that name added
  // here.
  static const std::set<std::string, std::less<>> kSecretKeys = {
      "password", "credentials", "bearer_token", "client_secret", "key", "secret_key", "secrets"};
  if (p.IsList()) {
    Plain::List out;
    for (const Plain& item : p.AsList()) out.push_back(Redacted(item, opts));
    return Plain(std::move(out));
  }
  if (!p.IsMap()) return p;
  Plain::Map out;
  for (const auto& [k, v] : p.AsMap()) {
    // Under a secret name, everything but a map is replaced by a single mark, so secrets: [a, b]
    // prints as one mark, not two. A map there is walked instead: key: {name: n, password: p}
    // keeps name and masks only password.
    out[k] = kSecretKeys.count(k) != 0 && !v.IsMap() ? Plain(Secret::kShown) : Redacted(v, opts);
  }
  return Plain(std::move(out));
}

// The block's outer shape: a map or a list.
Error ReadRaw(Value& out, const Value& v, bool list) {
  // Checks only whether the block is a list or a map, as the flag asks, and keeps the value
  // unread. Mistakes inside the block are not reported at this point.
  if (list ? !v.IsList() : !v.IsMap()) return Mismatch(v, list ? "[]" : "struct");
  out = v;
  return {};
}

}  // namespace

// Fills cfg in place, key by key. An empty document is valid and leaves cfg as it was. After an
// error, the keys read before it are already stored, and jobs are appended to whatever
// scrape_configs held, so callers should pass a fresh Config and drop it on failure.
Error DecodeDocument(Config& cfg, const Value& doc) {
  if (doc.IsNull()) return {};
  if (!doc.IsMap()) return Mismatch(doc, "config.plain");
  // Read global first: jobs need it.
  if (const Value* g = doc.Find("global"); g != nullptr && !g->IsNull()) {
    if (Error err = DecodeRecord(cfg.global, *g, Meta(&cfg.global))) return Errorf("global: {}", err);
  }
  for (const auto& [key, v] : doc.map()) {
    // The global section was handled above and must not be decoded twice. A key with a null value
    // counts as not given, so it keeps the default whatever its name.
    if (key == "global" || v.IsNull()) continue;
    Error err;
    if (key == "scrape_configs") {
      if (!v.IsList()) return Errorf("scrape_configs: {}", Mismatch(v, "[]*config.ScrapeConfig"));
      for (size_t index = 0; index < v.list().size(); ++index) {
        const Value& item = v.list()[index];
        ScrapeConfig job;
        // Discovery kinds the engine does not offer are named before
        // anything else in the job is read.
        if (item.IsMap()) {
          for (const auto& [k, unused] : item.map()) {
            static const std::set<std::string, std::less<>> kOffered = {"static_configs", "file_sd_configs",
                                                                        "http_sd_configs", "kubernetes_sd_configs"};
            // The suffix tells a discovery key from the job's other keys: dns_sd_configs ends in
            // it and is not in the set, so it is refused, while relabel_configs does not end in it
            // and is left to DecodeRecord. The name alone decides; the value is not looked at.
            if (k.ends_with("_sd_configs") && kOffered.count(k) == 0) {
              const Value* name = item.Find("job_name");
              // The job has not been decoded yet, so its name is fetched from the raw map. A
              // missing name, or one that is a list or map, becomes an empty quoted string, and
              // the message is still produced.
              std::string job_name = name != nullptr && name->IsScalar() ? cfgmap::DefaultString(*name) : "";
              return Errorf("unsupported service discovery {} in scrape config with job name {}", k, Quote(job_name));
            }
          }
        }
        if (Error e = DecodeRecord(job, item, Meta(&job))) {
          // The error carries the position apart from the message: the message starts with
          // "scrape_configs: ", and the prefix gives the index counted from zero, so a fault in
          // the third job has scrape_configs[2]. The original error is passed along as well.
          return Error::Make<KeyPrefixError>("scrape_configs: " + e.Message(),
                                             "scrape_configs[" + std::to_string(index) + "]", e);
        }
        cfg.scrape_configs.push_back(std::move(job));
      }
      // This branch has returned its own errors already, so it skips the shared check after the
      // chain of keys.
      continue;
    }
    if (key == "scrape_config_files") {
      err = Read(cfg.scrape_config_files, v);
    } else if (key == "rule_files") {
      err = Read(cfg.rule_files, v);
    } else if (key == "remote_write") {
      // The last argument is the outer shape: true for blocks that must be a list, as the two
      // remote ones are, false for those that must be a map. The contents stay a raw Value and are
      // masked by key name when printed.
      err = ReadRaw(cfg.remote_write, v, true);
    } else if (key == "remote_read") {
      err = ReadRaw(cfg.remote_read, v, true);
    } else if (key == "alerting") {
      err = ReadRaw(cfg.alerting, v, false);
    } else if (key == "storage") {
      err = ReadRaw(cfg.storage, v, false);
    } else if (key == "tracing") {
      err = ReadRaw(cfg.tracing, v, false);
    } else if (key == "runtime") {
      err = ReadRaw(cfg.runtime, v, false);
    } else if (key == "otlp") {
      err = ReadRaw(cfg.otlp, v, false);
    } else {
      return Errorf("field {} not found in type config.plain", key);
    }
    if (err) return Errorf("{}: {}", key, err);
  }
  return {};
}

// Reads a separate file of jobs by running it through DecodeDocument on a scratch Config, so its
// jobs follow the same rules and give the same errors as those in the main document. out is
// replaced only on success; an empty document gives an empty list.
Error DecodeScrapeConfigFile(std::vector<ScrapeConfig>& out, const Value& doc) {
  Config cfg;
  if (!doc.IsNull() && doc.IsMap()) {
    for (const auto& [key, v] : doc.map()) {
      // Sections such as global are valid in the main document, so DecodeDocument would accept
      // them; they have to be refused here, before the call. A document that is not a map skips
      // this loop and gets its error from DecodeDocument.
      if (key != "scrape_configs") return Errorf("field {} not found in type config.ScrapeConfigs", key);
    }
  }
  if (Error err = DecodeDocument(cfg, doc)) return err;
  out = std::move(cfg.scrape_configs);
  return {};
}

std::vector<KeyText> ScrapeConfigKeyTexts() {
  std::vector<KeyText> out;
  // Walks the field table the decoder uses, so the reference lists the keys that are really
  // accepted, in table order. The null pointer only selects the Meta overload and is never
  // followed.
  for (const FieldOf<ScrapeConfig>& f : Meta(static_cast<const ScrapeConfig*>(nullptr)).fields) {
    auto it = ScrapeKeyTexts().find(f.key);
    // A key without a text is still listed, with its name and nothing else, so a forgotten
    // description shows up as a gap rather than as a missing key.
    out.push_back(it != ScrapeKeyTexts().end() ? it->second : KeyText{.key = f.key});
  }
  return out;
}

Plain ToPlain(const ScrapeConfig& job, const EncodeOptions& opts) { return EncodeRecord(job, Meta(&job), opts); }

Plain ToPlain(const Config& cfg, const EncodeOptions& opts) {
  Plain::Map m;
  m["global"] = EncodeRecord(cfg.global, Meta(&cfg.global), opts);
  // Raw blocks that were never set are null and stay out of the output. The others are turned into
  // plain values first and then masked by Redacted, which honours show_secrets in the same way as
  // the typed members do.
  auto raw = [&](std::string_view key, const Value& v) {
    if (!v.IsNull()) m[std::string(key)] = Redacted(v.ToPlain(), opts);
  };
  raw("runtime", cfg.runtime);
  raw("alerting", cfg.alerting);
  Write(cfg.rule_files, "rule_files", m, opts);
  raw("storage", cfg.storage);
  raw("tracing", cfg.tracing);
  raw("remote_write", cfg.remote_write);
  raw("remote_read", cfg.remote_read);
  raw("otlp", cfg.otlp);
  Write(cfg.scrape_config_files, "scrape_config_files", m, opts);
  // The jobs are typed, so their secrets are masked through the Secret overloads of Write and do
  // not depend on the list of key names in Redacted.
  Write(cfg.scrape_configs, "scrape_configs", m, opts);
  return Plain(std::move(m));
}

}  // namespace quarnel::promengine::config
