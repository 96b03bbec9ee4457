#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cfgmap/conf.h"

namespace quarnel::cfgmap {

const Error& ErrNotApplicable() {
  static const Error err = Error::Sentinel("the provided value is not applicable for handling by this type");
  return err;
}

namespace detail {

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  // The short name: the last component outside template arguments.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (depth == 0 && s[i] == ':' && s[i + 1] == ':') start = i + 2;
  }
  return s.substr(start);
}

Error JoinDecodeErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors[0];
  std::string text = "decoding failed due to the following error(s):\n\n";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Message();
  }
  return Error::Wrapping(std::move(text), std::move(errors));
}

std::string GivenTypeName(const Value& v) {
  const Value& at = v.IsExpanded() ? v.expanded().value : v;
  if (at.IsNull()) return "null";
  if (at.IsMap()) return "section";
  if (at.IsList()) return "list";
  if (at.IsString()) return "string";
  const Plain& p = at.scalar();
  if (p.kind() == Plain::Kind::Bool) return "bool";
  if (p.IsFloat()) return "float";
  if (p.IsSigned() || p.IsUnsigned()) return "int";
  return "any";
}

Error WrongTypeHint(Error err, const Value& from, const std::string& expected) {
  const Value& at = from.IsExpanded() ? from.expanded().value : from;
  const std::string given = GivenTypeName(at);
  std::string shown;
  if (at.IsString()) {
    shown = "value " + Quote(at.str()) + " is of type string";
  } else if (at.IsScalar()) {
    shown = "value " + DefaultString(at.scalar()) + " is of type " + given;
  } else {
    shown = "the value is of type " + given;
  }
  return WithHint(std::move(err), "", shown + "; accepted: " + expected);
}

void WarnBareDuration(const std::string& path, int64_t nanoseconds) {
  AddDecodeWarning({"A duration written as a bare number is read in nanoseconds; write its unit (e.g. \"10s\")",
                    {{"key", WarningKeyPath(KeyPathOf(path))},
                     {"value", std::to_string(nanoseconds)},
                     {"read_as", FormatDuration(Duration(nanoseconds))}}});
}

std::string JoinSourceNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(',', start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ToldByEnclosing(const std::vector<PathErr>& found, const std::vector<std::string>& path, const Error& err) {
  const std::string text = err.Message();
  for (const PathErr& pe : found) {
    // The same path too: a squashed record is checked at its enclosing
    // record's path, after that record's own check, which may include it.
    if (pe.path.size() > path.size() || !std::equal(pe.path.begin(), pe.path.end(), path.begin())) continue;
    if (pe.err.Message().find(text) != std::string::npos) return true;
  }
  return false;
}

void AddCheckError(std::vector<PathErr>& out, const std::vector<std::string>& path, Error err) {
  if (!err || ToldByEnclosing(out, path, err)) return;
  std::vector<std::string> at = path;
  if (const auto* f = dynamic_cast<const FieldError*>(err.get())) {
    // A key below the record ("actions::0") is one path element a level.
    std::string_view key = f->Key();
    for (size_t cut = key.find("::"); cut != std::string_view::npos; cut = key.find("::")) {
      at.emplace_back(key.substr(0, cut));
      key.remove_prefix(cut + 2);
    }
    at.emplace_back(key);
    Error inner = f->Inner();
    err = std::move(inner);
  }
  out.push_back(PathErr{std::move(err), std::move(at)});
}

void SetFieldTag(FieldInfo& f, std::string_view tag, std::string_view field_name) {
  size_t comma = tag.find(',');
  f.name = std::string(tag.substr(0, comma));
  f.field_name = std::string(field_name);
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "squash") f.squash = true;
    if (opt == "remain") f.remain = true;
    if (opt == "omitempty") f.omit_empty = true;
  }
  f.skip = f.name == "-";
}

void CheckSquash(const FieldInfo& f) {
  if (f.ops->decode_squashed == nullptr && f.ops->unmarshal == nullptr) {
    Misuse("cfgmap: field " + f.field_name + " is squashed but is not a record");
  }
}

bool KnownKeysOf(const std::vector<FieldInfo>& fields, KeySet& keys) {
  for (const FieldInfo& f : fields) {
    if (f.skip) continue;
    if (f.remain) return false;
    if (f.squash) {
      if (f.ops->known_keys != nullptr && !f.ops->known_keys(keys)) return false;
      continue;
    }
    keys.insert(f.name);
  }
  return true;
}

void DecodeFieldsOf(const std::vector<FieldInfo>& fields, const Value::Map& m, void* out, DecodeState& st,
                    const std::string& path, KeySet& used, bool skip_squash_unmarshalers) {
  for (const FieldInfo& f : fields) {
    if (f.skip || f.remain) continue;
    if (f.squash) {
      if (f.ops->unmarshal != nullptr && skip_squash_unmarshalers) continue;
      if (f.ops->decode_squashed != nullptr) f.ops->decode_squashed(m, f.MemberOf(out), st, path, used);
      continue;
    }
    auto it = m.find(f.name);
    if (it == m.end()) continue;
    used.insert(f.name);
    SourceScope at(st, f.name);
    f.ops->decode(it->second, f.MemberOf(out), st, ChildPath(path, f.name));
  }
}

Error InvalidKeysOf(const std::vector<FieldInfo>& fields, TypeNameFn /*type_name*/,
                    const std::vector<std::string_view>& unused, DecodeState& st, const std::string& path) {
  std::string keys;
  std::vector<std::string> sources;  // of the keys, each once
  for (std::string_view k : unused) {
    if (!keys.empty()) keys += ", ";
    keys += k;
    std::string source = st.sources.Child(k).Name();
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  }
  // At the top of a decoding the section has no key to name it by here:
  // the layers above put theirs in front ("'section' has invalid keys: a",
  // "error reading configuration for ...: has invalid keys: a").
  Error err = path.empty() ? Errorf("has invalid keys: {}", keys)
                           : Errorf("'{}' has invalid keys: {}", DottedPathOf(path), keys);
  // Each key on a line of its own: the key that was meant, or those taken.
  KeySet known;
  if (KnownKeysOf(fields, known)) {
    std::vector<std::string> taken(known.begin(), known.end());
    std::vector<HintLine> lines;
    for (std::string_view k : unused) {
      lines.push_back({path.empty() ? std::string(k) : KeyPathOf(path) + "::" + std::string(k),
                       "unknown key; " + SuggestOrList(k, taken, "accepted keys")});
    }
    err = WithHints(std::move(err), std::move(lines));
  }
  if (st.sources) err = WithSource(JoinSourceNames(sources), std::move(err));
  return err;
}

namespace {

// Refuses, warns of or ignores the keys of the record at path that no field
// takes, as the decoding's rule for that record says.
void ReportUnused(const std::vector<FieldInfo>& fields, TypeNameFn type_name,
                  const std::vector<std::string_view>& unused, DecodeState& st, const std::string& path) {
  if (unused.empty()) return;
  switch (st.RuleAt(path)) {
    case UnusedKeys::Unset:
    case UnusedKeys::Refuse: st.errors.push_back(InvalidKeysOf(fields, type_name, unused, st, path)); return;
    case UnusedKeys::Warn: {
      KeySet known;
      if (!KnownKeysOf(fields, known)) return;
      WarnIgnoredKeys(KeyPathOf(path), std::vector<std::string>(unused.begin(), unused.end()),
                      std::vector<std::string>(known.begin(), known.end()));
      return;
    }
    case UnusedKeys::Ignore: return;
  }
}

}  // namespace

void DecodeState::SetUnusedRules(const UnusedKeysRule& from) {
  handed = from;
  if (!opts.ignore_unused) {
    // A record that refuses unknown keys refuses them at every depth of
    // its own.
    top_rule = below_rule = UnusedKeys::Refuse;
  } else if (from.below == UnusedKeys::Unset) {
    // A map no decoding handed on: a caller that ignores the keys of its
    // own section warns of them itself; below it they are warned of.
    top_rule = UnusedKeys::Ignore;
    below_rule = UnusedKeys::Warn;
  } else if (from.own_keys_checked) {
    // Embedded: the record that embeds this one checks the keys of the
    // level, the sections below follow the rule of that record.
    top_rule = UnusedKeys::Ignore;
    below_rule = from.below;
  } else {
    // A nested record that ignores unknown keys: they are warned of.
    top_rule = below_rule = UnusedKeys::Warn;
  }
}

void DecodeRecordOf(const std::vector<FieldInfo>& fields, TypeNameFn type_name, const Value& from, void* out,
                    DecodeState& st, const std::string& path) {
  if (from.IsNull()) return;  // keeps the defaults
  if (!from.IsMap()) {
    st.Fail(path, WrongTypeHint(Errorf("expected a map or struct, got {}", Quote(from.KindName())), from, "section"));
    return;
  }
  const Value::Map& m = from.map();
  // Embedded records that decode themselves get the whole section, with
  // its keys left to this record to check; the other fields are then
  // decoded from it as usual.
  bool self_decoding = false;
  for (const FieldInfo& f : fields) {
    if (!f.SquashUnmarshals()) continue;
    self_decoding = true;
    Conf c = st.SubConf(Conf::NewFromStringMap(m));
    c.SetUnusedRule({.below = st.below_rule, .own_keys_checked = true});
    c.SetSkipTopLevelUnmarshaler(true);
    WarningPrefix below(KeyPathOf(path));
    if (Error err = f.ops->unmarshal(c, f.MemberOf(out))) {
      st.Fail(path, err);
      return;
    }
  }
  KeySet used;
  DecodeFieldsOf(fields, m, out, st, path, used, self_decoding);
  if (self_decoding) {
    // The keys that neither these fields nor the embedded records take
    // are reported, as for any record.
    if (!KnownKeysOf(fields, used)) return;
    std::vector<std::string_view> unused;
    for (const auto& [k, v] : m) {
      if (used.count(k) == 0) unused.push_back(k);
    }
    ReportUnused(fields, type_name, unused, st, path);
    return;
  }
  const FieldInfo* remain = nullptr;
  for (const FieldInfo& f : fields) {
    if (f.remain) remain = &f;
  }
  Value::Map leftover;
  for (const auto& [k, v] : m) {
    if (used.count(k) == 0) leftover.emplace(k, v);
  }
  if (leftover.empty()) return;
  if (remain != nullptr) {
    remain->ops->decode(Value(std::move(leftover)), remain->MemberOf(out), st, ChildPath(path, remain->name));
  } else {
    std::vector<std::string_view> unused;
    for (const auto& [k, v] : leftover) unused.push_back(k);
    ReportUnused(fields, type_name, unused, st, path);
  }
}

Result<Value> EncodeRecordOf(const std::vector<FieldInfo>& fields, const void* v, EncodeState& st) {
  Value::Map out;
  for (const FieldInfo& f : fields) {
    if (f.skip) continue;
    const void* member = f.MemberOf(v);
    if (f.omit_empty && f.ops->is_zero(member)) continue;
    if (f.ops->omit_from_encoding != nullptr && f.ops->omit_from_encoding(member)) continue;
    Result<Value> r = f.ops->encode(member, st);
    if (!r.ok()) return Errorf("error encoding field {}: {}", Quote(f.name.empty() ? f.field_name : f.name), r.error());
    if (!f.squash && !f.remain) {
      out.insert_or_assign(f.name, std::move(*r));
    } else if (r->IsMap()) {
      for (const auto& [k, e] : r->map()) out.insert_or_assign(k, e);
    }
  }
  return Value(std::move(out));
}

bool IsZeroRecordOf(const std::vector<FieldInfo>& fields, const void* v) {
  for (const FieldInfo& f : fields) {
    if (!f.ops->is_zero(f.MemberOf(v))) return false;
  }
  return true;
}

void ValidateRecordOf(const std::vector<FieldInfo>& fields, const void* v, std::vector<std::string>& stack,
                      std::vector<PathErr>& out, Check check) {
  for (const FieldInfo& f : fields) {
    // The keys of an embedded record, and those a remain field takes, are
    // at the level of the record's own, and so is what their checks say.
    if (f.squash || f.remain) {
      f.ops->validate(f.MemberOf(v), stack, out, check);
      continue;
    }
    stack.push_back(f.PathName());
    f.ops->validate(f.MemberOf(v), stack, out, check);
    stack.pop_back();
  }
}

void DescribeRecordOf(const std::vector<FieldInfo>& fields, const std::string& prefix, int depth,
                      std::vector<KeyDoc>& out) {
  for (const FieldInfo& f : fields) {
    if (f.skip) continue;
    if (f.squash) {
      f.ops->describe(prefix, f.description, depth, out, true);
      continue;
    }
    std::string key = f.remain ? "<name>" : f.name;
    const size_t at = out.size();
    f.ops->describe(prefix.empty() ? key : prefix + "::" + key, f.description, depth, out, false);
    if (out.size() > at) {
      out[at].required = f.required;
      out[at].values = f.one_of;
    }
  }
}

std::string PathError::KeyPrefix() const {
  std::string p;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) p += "::";
    p += path_[i];
  }
  return p;
}

std::string PathError::Message() const {
  if (path_.empty()) return err_.Message();
  return fmt::format("{}: {}", KeyPrefix(), err_.Message());
}

namespace {

// A decoding error named by its key: "'<dotted path>' <error>", with a hint
// line naming the key in full ("exporters::otlp::sizer: <error>") when the
// error has none of its own. An error of
// a record that decodes itself (a decoding of its own, whose errors name
// keys from that record on) is named by the whole path from here, once:
// "'sending_queue.sizer' ...", not "'sending_queue' '' 'sizer' ...".
class KeyedDecodeError final : public KeyPrefixed {
 public:
  KeyedDecodeError(std::string path, Error err) : path_(std::move(path)), err_(std::move(err)) {}
  std::string Message() const override { return "'" + DottedPathOf(path_) + "' " + err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  std::string KeyPrefix() const override { return KeyPathOf(path_); }
  const std::string& Path() const { return path_; }
  const Error& Inner() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

Error Keyed(const std::string& path, const Error& err) {
  if (path.empty()) return err;  // the top of this decoding: the layer above names it
  const auto* inner = dynamic_cast<const KeyedDecodeError*>(err.get());
  if (inner == nullptr) {
    // A failure that says nothing more of its key gets the line that names
    // the key in full, as every refusal has.
    if (HintsOf(err).empty()) return Error::Make<KeyedDecodeError>(path, WithHint(err, "", err.Message()));
    return Error::Make<KeyedDecodeError>(path, err);
  }
  return Error::Make<KeyedDecodeError>(ChildPath(path, inner->Path()), inner->Inner());
}

}  // namespace

void DecodeState::Fail(const std::string& path, const Error& err) {
  errors.push_back(Named(WrapKeepingSource(err, [&](const Error& e) { return Keyed(path, e); })));
}

Error DecodeState::Named(Error err) const { return sources ? WithSource(sources.Name(), std::move(err)) : err; }

}  // namespace detail

std::string FieldInfo::PathName() const {
  if (!name.empty()) return name;
  std::string n = field_name;
  for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

}  // namespace quarnel::cfgmap
