/*
 * Turns path texts into typed paths, and reads, writes, merges or deletes the value a path names
 * inside an entry. JSON and YAML input is first reduced to one string and handed to the type's own
 * UnmarshalText, which splits it, checks the leading key and stores the rest. Entry access rests
 * on two walks: a reading walk that gives up at the first gap, and a creating walk that puts maps
 * in place. Deletes and writes of a single value stop one key short, so that they can act on the
 * parent map. Field forwards to whichever path kind it holds.
 */
#include "lumbra/entry/field.h"

#include <nlohmann/json.hpp>

#include "cfgmap/yaml.h"

namespace quarnel::entry {

namespace {

// The text of a JSON document that holds one string.
Result<std::string> JSONText(std::string_view json) {
  // The false argument turns exceptions off, so bad input comes back as a discarded value and has
  // to be tested for before its type is looked at.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON document");
  if (!doc.is_string()) return Errorf("cannot decode JSON {} into a string", doc.type_name());
  return doc.get<std::string>();
}

// The text of a YAML document that holds one scalar.
Result<std::string> YAMLText(std::string_view yaml) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (!v->IsString()) return Errorf("cannot decode YAML {} into a string", Quote(v->KindName()));
  return v->ToPlain(false).AsString();
}

// The path kinds' own form: "the field is not a string: %w".
template <typename F>
Error UnmarshalPathKind(F& field, Result<std::string> text) {
  if (!text.ok()) return Errorf("the field is not a string: {}", text.error());
  return field.UnmarshalText(*text);
}

// Passes errors on unchanged, so a Field given broken JSON reports just "invalid JSON document",
// without the prefix the path kinds add.
template <typename F>
Error UnmarshalAny(F& field, Result<std::string> text) {
  if (!text.ok()) return text.error();
  return field.UnmarshalText(*text);
}

}  // namespace

Error BodyField::UnmarshalJSON(std::string_view json) { return UnmarshalPathKind(*this, JSONText(json)); }
Error BodyField::UnmarshalYAML(std::string_view yaml) { return UnmarshalPathKind(*this, YAMLText(yaml)); }
// One definition serves attribute and resource paths alike, since UnmarshalText compares the first
// key with Name(), which follows resource_.
Error MapField::UnmarshalJSON(std::string_view json) { return UnmarshalPathKind(*this, JSONText(json)); }
Error MapField::UnmarshalYAML(std::string_view yaml) { return UnmarshalPathKind(*this, YAMLText(yaml)); }
Error Field::UnmarshalJSON(std::string_view json) { return UnmarshalAny(*this, JSONText(json)); }
Error Field::UnmarshalYAML(std::string_view yaml) { return UnmarshalAny(*this, YAMLText(yaml)); }
// UnmarshalText is not virtual. These two must exist beside Field's own pair so that the template
// is instantiated for RootableField and reaches the parser that accepts bare roots.
Error RootableField::UnmarshalJSON(std::string_view json) { return UnmarshalAny(*this, JSONText(json)); }
Error RootableField::UnmarshalYAML(std::string_view yaml) { return UnmarshalAny(*this, YAMLText(yaml)); }

namespace {

// Where SplitPath stands between two characters. Quoted is inside the quotes, Closed is past the
// closing quote but before the bracket's end, and AfterBracket is past that end.
enum class State { Start, Bracket, Quoted, Closed, AfterBracket, Plain };

// One step of a read walk: the member under key when v is a map holding it.
Value* Step(Value* v, const std::string& key) {
  Map* m = v->AsMap();
  return m == nullptr ? nullptr : m->Find(key);
}

// The nested map rule: the map under key, made (replacing any other value)
// when missing or not a map.
Map& NestedMap(Map& m, const std::string& key) {
  Value& slot = m.Slot(key);
  // Assigns through the reference, so the new map takes the old value's place under the same key.
  // With body "text", setting a.b to 1 ends as {a: {b: 1}}.
  if (slot.AsMap() == nullptr) slot = Map();
  return *slot.AsMap();
}

// Follows the first count keys and returns the map reached, which lives inside m, so writes to it
// change the entry. Callers pass one less than the key count to get the parent of the last key;
// count must not exceed keys.size().
Map& WalkCreating(Map& m, const std::vector<std::string>& keys, size_t count) {
  Map* cur = &m;
  for (size_t i = 0; i < count; ++i) cur = &NestedMap(*cur, keys[i]);
  return *cur;
}

// Never changes the entry. A count of 0 returns root itself, whatever its kind, so a caller that
// needs a map must still check the result.
Value* WalkReading(Value* root, const std::vector<std::string>& keys, size_t count) {
  Value* cur = root;
  for (size_t i = 0; i < count && cur != nullptr; ++i) cur = Step(cur, keys[i]);
  return cur;
}

void MergeInto(Map& dest, Map src) { dest.Merge(std::move(src)); }

// Needs at least one key, because keys.size() - 1 would wrap around on an empty list; both Delete
// methods deal with the root before calling. A missing parent, a parent that is not a map and a
// missing key all give nullopt, and no maps are created on the way.
std::optional<Value> DeleteLast(Value* root, const std::vector<std::string>& keys) {
  Value* parent = WalkReading(root, keys, keys.size() - 1);
  if (parent == nullptr) return std::nullopt;
  Map* m = parent->AsMap();
  Value out;
  if (m == nullptr || !m->Remove(keys.back(), &out)) return std::nullopt;
  return out;
}

// Returns the keys after the kind's name: "body.a" gives {"a"}, and "body" alone gives an empty
// list, which is the root. Reading front() relies on SplitPath failing rather than returning no
// keys.
Result<std::vector<std::string>> SplitForKind(std::string_view text, std::string_view name) {
  auto keys = SplitPath(text);
  if (!keys.ok()) return keys.error();
  if (keys.value().front() != name) return Errorf("must start with '{}': {}", name, text);
  keys.value().erase(keys.value().begin());
  return keys;
}

// Parses a path text; `rootable` allows the bare attribute and resource roots.
Result<Field> ParseField(std::string_view text, bool rootable) {
  auto split = SplitPath(text);
  if (!split.ok()) return Errorf("splitting field: {}", split.error());
  std::vector<std::string> keys = std::move(split).value();
  // The first key is moved out before the erase, which would otherwise destroy it. What remains in
  // keys is the path below the root.
  std::string first = std::move(keys.front());
  keys.erase(keys.begin());
  // A bare "body" is accepted whatever rootable says, as the body may be a value of any kind.
  if (first == "body") return Field(BodyField(std::move(keys)));
  if (first == "attributes") {
    if (keys.empty() && !rootable) return Error::New("attributes cannot be referenced without subfield");
    return Field(AttributeField(std::move(keys)));
  }
  if (first == "resource") {
    if (keys.empty() && !rootable) return Error::New("resource cannot be referenced without subfield");
    return Field(ResourceField(std::move(keys)));
  }
  return Error::New("unrecognized prefix");
}

}  // namespace

// Scans once, byte by byte, and stores a key when its end is seen. For "a['b'].c" the bracket ends
// a, the closing quote ends b, and the end of the text ends c.
Result<std::vector<std::string>> SplitPath(std::string_view text) {
  std::vector<std::string> keys;
  State state = State::Start;
  char quote = 0;
  size_t key_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::Start:
        if (c == '[') {
          state = State::Bracket;
        } else {
          // The first character is not tested for a dot, so ".a" becomes the single key ".a" and
          // not an empty key followed by "a".
          key_start = i;
          state = State::Plain;
        }
        break;
      case State::Bracket:
        if (c != '\'' && c != '"') return Error::New("strings in brackets must be surrounded by quotes");
        quote = c;
        key_start = i + 1;
        state = State::Quoted;
        break;
      case State::Quoted:
        // Only the quote that opened the key ends it, so dots, brackets and the other quote are
        // kept as they are. There is no escape: a key holding a single quote has to be written in
        // double quotes.
        if (c == quote) {
          keys.emplace_back(text.substr(key_start, i - key_start));
          state = State::Closed;
        }
        break;
      case State::Closed:
        if (c != ']') return Error::New("found characters between closed quote and closing bracket");
        state = State::AfterBracket;
        break;
      case State::AfterBracket:
        if (c == '.') {
          key_start = i + 1;
          state = State::Plain;
        } else if (c == '[') {
          state = State::Bracket;
        } else {
          return Error::New("bracketed access must be followed by a dot or another bracketed access");
        }
        break;
      case State::Plain:
        if (c == '.') {
          keys.emplace_back(text.substr(key_start, i - key_start));
          key_start = i + 1;
        } else if (c == '[') {
          // Also stores an empty key when a bracket directly follows a dot: "a.['b']" gives "a",
          // "" and "b".
          keys.emplace_back(text.substr(key_start, i - key_start));
          state = State::Bracket;
        }
        break;
    }
  }
  switch (state) {
    case State::Bracket:
    case State::Closed: return Error::New("found unclosed left bracket");
    case State::Quoted: return Error::New(quote == '"' ? "found unclosed double quote" : "found unclosed single quote");
    // The last plain key has no character to end it and is stored here. After a trailing dot
    // key_start equals the text's size, which substr allows, so "a." gives "a" and "".
    case State::Plain: keys.emplace_back(text.substr(key_start)); break;
    default: break;
  }
  // Only an empty text gets here without keys, since the other states that pass the switch have
  // stored at least one.
  if (keys.empty()) return Error::New("fields size is 0");
  return keys;
}

// A single key with a dot puts the whole path in brackets: {"a", "b.c"} under attributes becomes
// attributes['a']['b.c'].
std::string JoinPath(std::string_view name, const std::vector<std::string>& keys) {
  bool dotted = false;
  for (const auto& k : keys) dotted = dotted || k.find('.') != std::string::npos;
  std::string out(name);
  for (const auto& k : keys) {
    if (dotted) {
      out += "['";
      out += k;
      out += "']";
    } else {
      out += '.';
      out += k;
    }
  }
  return out;
}

// ---- BodyField

Value* BodyField::Get(Entry& e) const { return WalkReading(&e.body, keys_, keys_.size()); }

Error BodyField::Set(Entry& e, Value v) const {
  // A map is merged into what stands at the path, so members it does not name survive; any other
  // value replaces the old one.
  if (Map* m = v.AsMap()) {
    Merge(e, std::move(*m));
    return {};
  }
  if (keys_.empty()) {
    e.body = std::move(v);
    return {};
  }
  // The root case has returned by now, so the subtraction cannot wrap.
  Map& parent = WalkCreating(Entry::Ensure(e.body), keys_, keys_.size() - 1);
  parent.Put(keys_.back(), std::move(v));
  return {};
}

void BodyField::Merge(Entry& e, Map m) const {
  MergeInto(WalkCreating(Entry::Ensure(e.body), keys_, keys_.size()), std::move(m));
}

std::optional<Value> BodyField::Delete(Entry& e) const {
  // Deleting the root leaves a null body and always returns a value, even if that value was null
  // already.
  if (keys_.empty()) return std::exchange(e.body, Value());
  return DeleteLast(&e.body, keys_);
}

BodyField BodyField::Parent() const {
  // The root is its own parent, so a loop that climbs upward must stop on IsRoot().
  if (keys_.empty()) return *this;
  return BodyField(std::vector<std::string>(keys_.begin(), keys_.end() - 1));
}

BodyField BodyField::Child(std::string_view key) const {
  auto keys = keys_;
  keys.emplace_back(key);
  return BodyField(std::move(keys));
}

Error BodyField::UnmarshalText(std::string_view text) {
  auto keys = SplitForKind(text, "body");
  if (!keys.ok()) return keys.error();
  keys_ = std::move(keys).value();
  return {};
}

// ---- attribute and resource paths

Value* MapField::Get(Entry& e) const {
  Value& root = Root(e);
  // An absent root map is reported as not found even for the root path, whereas the body root is
  // found when null.
  if (root.AsMap() == nullptr) return nullptr;
  return WalkReading(&root, keys_, keys_.size());
}

Error MapField::Set(Entry& e, Value v) const {
  Value& root_value = Root(e);
  if (keys_.empty() && v.AsMap() != nullptr && root_value.AsMap() == nullptr) {
    root_value = std::move(v);  // an absent root takes the map whole
    return {};
  }
  // Runs before the root check below, so a refused plain value still leaves an empty map behind.
  Map& root = Entry::Ensure(root_value);
  if (Map* m = v.AsMap()) {
    MergeInto(WalkCreating(root, keys_, keys_.size()), std::move(*m));
    return {};
  }
  if (keys_.empty()) return Errorf("cannot set {} root", Name());
  WalkCreating(root, keys_, keys_.size() - 1).Put(keys_.back(), std::move(v));
  return {};
}

void MapField::Merge(Entry& e, Map m) const {
  MergeInto(WalkCreating(Entry::Ensure(Root(e)), keys_, keys_.size()), std::move(m));
}

std::optional<Value> MapField::Delete(Entry& e) const {
  Value& root = Root(e);
  if (root.AsMap() == nullptr) return std::nullopt;
  if (keys_.empty()) return std::exchange(root, Value());
  return DeleteLast(&root, keys_);
}

Error MapField::UnmarshalText(std::string_view text) {
  auto keys = SplitForKind(text, Name());
  if (!keys.ok()) return keys.error();
  // Reached only after a successful split; a failed parse leaves the earlier keys in place.
  keys_ = std::move(keys).value();
  return {};
}

AttributeField AttributeField::Parent() const {
  if (keys_.empty()) return *this;
  return AttributeField(std::vector<std::string>(keys_.begin(), keys_.end() - 1));
}

AttributeField AttributeField::Child(std::string_view key) const {
  auto keys = keys_;
  keys.emplace_back(key);
  return AttributeField(std::move(keys));
}

ResourceField ResourceField::Parent() const {
  if (keys_.empty()) return *this;
  return ResourceField(std::vector<std::string>(keys_.begin(), keys_.end() - 1));
}

ResourceField ResourceField::Child(std::string_view key) const {
  auto keys = keys_;
  keys.emplace_back(key);
  return ResourceField(std::move(keys));
}

// ---- Field

Value* Field::Get(Entry& e) const {
  // Dereferences path_ without a check, so callers must rule out an empty Field with IsEmpty()
  // first. The same holds for Set and Delete.
  return std::visit([&](const auto& f) { return f.Get(e); }, *path_);
}

Error Field::Set(Entry& e, Value v) const {
  // Moving v inside the lambda is sound because visit calls it once, for the kind held.
  return std::visit([&](const auto& f) { return f.Set(e, std::move(v)); }, *path_);
}

std::optional<Value> Field::Delete(Entry& e) const {
  return std::visit([&](const auto& f) { return f.Delete(e); }, *path_);
}

std::string Field::String() const {
  if (!path_) return "";
  return std::visit([](const auto& f) { return f.String(); }, *path_);
}

Error Field::UnmarshalText(std::string_view text) {
  auto f = ParseField(text, false);
  if (!f.ok()) return f.error();
  *this = std::move(f).value();
  return {};
}

Error RootableField::UnmarshalText(std::string_view text) {
  auto f = ParseField(text, true);
  if (!f.ok()) return f.error();
  // ParseField returns a Field, so only the base part is assigned; RootableField adds no members
  // of its own.
  static_cast<Field&>(*this) = std::move(f).value();
  return {};
}

Field NewBodyField(std::vector<std::string> keys) { return BodyField(std::move(keys)); }
// Building from keys skips ParseField's root check, so an empty list gives the attribute root,
// which NewField refuses as text.
Field NewAttributeField(std::vector<std::string> keys) { return AttributeField(std::move(keys)); }
Field NewResourceField(std::vector<std::string> keys) { return ResourceField(std::move(keys)); }
Result<Field> NewField(std::string_view text) { return ParseField(text, false); }

}  // namespace quarnel::entry
