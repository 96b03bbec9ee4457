/*
 * Turns JSON text from a Kubernetes API server into pages, objects, watch events and status values
 * with simdjson. A list page is first cut into raw spans by Scanner, and Parse then runs on the
 * metadata span and on one item span after another; single objects, events and status bodies go to
 * Parse whole. On a watch, EventFramer cuts the byte stream into frames for DecodeEvent and keeps
 * its scan state between calls. Parsed elements point into a parser kept per thread, so a decoder
 * holds its ParserUse and finishes with one element before it parses the next.
 */
#include "internal/k8sclient/decode.h"

#include <cstring>
#include <new>

#include <simdjson.h>

#include "internal/base/kept.h"

namespace quarnel::k8sclient {

namespace dom = simdjson::dom;

// Keeps simdjson types behind this one struct: an element is built in the view's raw storage and
// read back from there. The static_assert stops the build if a simdjson upgrade makes the element
// outgrow that storage.
struct ViewAccess {
  static_assert(sizeof(dom::element) <= 16 && alignof(dom::element) <= 8);
  static ObjectView Make(dom::element e) {
    ObjectView v;
    new (v.element_) dom::element(e);
    v.valid_ = true;
    return v;
  }
  static const dom::element* Get(const ObjectView& v) {
    // A view with no element gives null here, which is what makes every accessor below answer with
    // its empty value. The launder is needed because the element was created by placement new
    // inside a buffer of another type.
    return v.valid_ ? std::launder(reinterpret_cast<const dom::element*>(v.element_)) : nullptr;
  }
};

namespace {

// Follows the keys down from the view's element, one object per key. An empty path gives the
// element itself; a missing key, or a step into something that is not an object, gives nullopt.
std::optional<dom::element> Walk(const ObjectView& v, ObjectView::Path path) {
  const dom::element* e = ViewAccess::Get(v);
  if (e == nullptr) return std::nullopt;
  dom::element cur = *e;
  for (std::string_view key : path) {
    dom::object obj;
    if (cur.get(obj) != simdjson::SUCCESS) return std::nullopt;
    if (obj.at_key(key).get(cur) != simdjson::SUCCESS) return std::nullopt;
  }
  return cur;
}

// A parser per thread, reused for small objects; a decoding holds it while
// it reads what the parse gave.
using ParserUse = Kept<dom::parser>::Use;
ParserUse KeptParser() {
  thread_local Kept<dom::parser> kept;
  return kept.Take();
}

// The parser set up for the limits; null when it cannot be.
dom::parser* Parser(const ParserUse& use, const Limits& limits) {
  dom::parser& parser = *use;
  // allocate is called only when the depth limit differs from the parser's, and it passes the
  // present capacity so that the buffers keep their size.
  if (parser.max_depth() != limits.max_depth &&
      parser.allocate(parser.capacity(), limits.max_depth) != simdjson::SUCCESS) {
    return nullptr;
  }
  return &parser;
}

Error JsonError(std::string_view what, simdjson::error_code code) {
  return Errorf("invalid {}: {}", what, simdjson::error_message(code));
}

// The element returned lives in the parser's document: the next Parse with the same use overwrites
// it, along with every string view taken from it.
Result<dom::element> Parse(const ParserUse& use, std::string_view text, std::string_view what, const Limits& limits) {
  // The size is checked before the parser sees the text, so an oversized input cannot make its
  // buffers grow.
  if (text.size() > limits.max_object_bytes) {
    return Errorf("{} of {} bytes is larger than the limit of {} bytes", what, text.size(), limits.max_object_bytes);
  }
  dom::parser* parser = Parser(use, limits);
  if (parser == nullptr) return JsonError(what, simdjson::MEMALLOC);
  dom::element root;
  if (text.empty()) return JsonError(what, simdjson::EMPTY);  // an empty body has no data pointer to hand on
  // Called without a padding argument, parse copies the text when it has to, so a span from the
  // middle of a page can be passed as it is.
  if (auto code = parser->parse(text.data(), text.size()).get(root)) return JsonError(what, code);
  return root;
}

// Spans of the top-level "metadata" member and of each element of "items".
struct ListSpans {
  // Both members view the scanned body and must not outlive it. The metadata span stays empty when
  // the list has no such member.
  std::string_view metadata;
  std::vector<std::string_view> items;
};

class Scanner {
 public:
  // The limits are kept by reference, so they must outlive the scanner.
  Scanner(std::string_view t, const Limits& l) : t_(t), limits_(l) {}

  Result<ListSpans> Scan() {
    ListSpans out;
    Ws();
    if (!Eat('{')) return Bad();
    Ws();
    if (Eat('}')) return out;
    for (;;) {
      Ws();
      std::string_view key;
      if (!String(key)) return Bad();
      Ws();
      if (!Eat(':')) return Bad();
      Ws();
      size_t start = pos_;
      // An "items" that is not an array, such as null, takes the other branch: it is stepped over
      // and the page has no items.
      if (key == "items" && Peek() == '[') {
        ++pos_;
        Ws();
        // The empty array is handled apart because Skip needs a value and would fail on the
        // closing bracket.
        if (!Eat(']')) {
          for (;;) {
            Ws();
            size_t item = pos_;
            // The item is only delimited here; its syntax is checked when Parse gets the span. The
            // argument 2 counts the top object and the items array around it.
            if (Error err = Skip(2)) return err;
            out.items.push_back(t_.substr(item, pos_ - item));
            Ws();
            if (Eat(']')) break;
            if (!Eat(',')) return Bad();
          }
        }
      } else {
        if (Error err = Skip(1)) return err;
        if (key == "metadata") out.metadata = t_.substr(start, pos_ - start);
      }
      Ws();
      if (Eat('}')) break;
      if (!Eat(',')) return Bad();
    }
    Ws();
    // Anything but whitespace after the closing brace makes the page malformed.
    if (pos_ != t_.size()) return Bad();
    return out;
  }

 private:
  // Gives a NUL at the end of the text, so callers can compare the next byte without a bounds
  // check.
  char Peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || pos_ >= t_.size()) return false;
    ++pos_;
    return true;
  }
  void Ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\n' || t_[pos_] == '\r' || t_[pos_] == '\t')) ++pos_;
  }
  Error Bad() const { return Errorf("invalid list: malformed JSON near byte {}", pos_); }
  // Gives the raw bytes between the quotes, with escapes left undecoded, and leaves pos_ after the
  // closing quote.
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    size_t start = pos_;
    while (pos_ < t_.size()) {
      char c = t_[pos_++];
      if (c == '\\') {
        // The escaped byte is passed unseen, so \" does not end the string. After a backslash at
        // the very end pos_ lands one past the text; the loop then stops and the call fails.
        ++pos_;
      } else if (c == '"') {
        out = t_.substr(start, pos_ - 1 - start);
        return true;
      }
    }
    return false;
  }
  // Skips one value nested at `depth` (the top object is depth 1).
  Error Skip(size_t depth) {
    char c = Peek();
    if (c == '"') {
      std::string_view s;
      return String(s) ? Error() : Bad();
    }
    // A number or literal runs up to the next delimiter. An item such as 1 passes here and is
    // refused later by DecodeList, while a value of no length, as in "a":, is malformed.
    if (c != '{' && c != '[') {
      size_t start = pos_;
      while (pos_ < t_.size() && std::strchr(",}] \n\r\t", t_[pos_]) == nullptr) ++pos_;
      return pos_ == start ? Bad() : Error();
    }
    // Counts the brackets open inside this value. The first byte is an opening one and the loop
    // returns when the count is back at zero, so the decrement never goes below zero.
    size_t d = 0;
    while (pos_ < t_.size()) {
      char ch = t_[pos_];
      // Strings are passed whole so that brackets in them do not count. This comes before pos_
      // moves on, since String expects to stand on the opening quote.
      if (ch == '"') {
        std::string_view s;
        if (!String(s)) return Bad();
        continue;
      }
      ++pos_;
      if (ch == '{' || ch == '[') {
        // With max_depth 16, an item (depth 2) may open 15 levels: the 16th gives 2 + 16 = 18,
        // which is more than 17. Other members (depth 1) may open 16.
        if (depth + ++d > limits_.max_depth + 1) {
          return Errorf("invalid list: nested deeper than {} levels", limits_.max_depth);
        }
      } else if (ch == '}' || ch == ']') {
        if (--d == 0) return {};
      }
    }
    return Bad();
  }

  std::string_view t_;
  const Limits& limits_;
  size_t pos_ = 0;
};

// Without a transform the object is reduced to its metadata. The result may be null, which means
// the transform skipped the object.
ObjectPtr Apply(const Transform& transform, dom::element e) {
  ObjectView v = ViewAccess::Make(e);
  return transform ? transform(v) : MetadataTransform(v);
}

}  // namespace

// A path that leads nowhere gives a view with no element, so calls can be chained on the result
// without a check between them.
ObjectView ObjectView::At(Path path) const {
  std::optional<dom::element> e = Walk(*this, path);
  return e ? ViewAccess::Make(*e) : ObjectView();
}

// A missing member, a member of another type and an empty string all read as "". The view returned
// is good only until the parser is used again.
std::string_view ObjectView::String(Path path) const {
  std::optional<dom::element> e = Walk(*this, path);
  std::string_view s;
  if (!e || e->get(s) != simdjson::SUCCESS) return {};
  return s;
}

// Nothing is converted: 3 gives a value, while 3.5, "3", true and numbers beyond int64_t give
// nullopt.
std::optional<int64_t> ObjectView::Int(Path path) const {
  std::optional<dom::element> e = Walk(*this, path);
  int64_t v = 0;
  if (!e || e->get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::optional<bool> ObjectView::Bool(Path path) const {
  std::optional<dom::element> e = Walk(*this, path);
  bool v = false;
  if (!e || e->get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

bool ObjectView::IsObject() const {
  const dom::element* e = ViewAccess::Get(*this);
  return e != nullptr && e->is_object();
}

bool ObjectView::IsArray() const {
  const dom::element* e = ViewAccess::Get(*this);
  return e != nullptr && e->is_array();
}

// Calls fn in document order, and not at all when the path is missing or is not an object. The
// views handed to fn must not be kept past the decoding.
void ObjectView::ForEachField(Path path, const std::function<void(std::string_view, const ObjectView&)>& fn) const {
  std::optional<dom::element> e = Walk(*this, path);
  dom::object obj;
  if (!e || e->get(obj) != simdjson::SUCCESS) return;
  for (dom::key_value_pair kv : obj) fn(kv.key, ViewAccess::Make(kv.value));
}

void ObjectView::ForEachItem(Path path, const std::function<void(const ObjectView&)>& fn) const {
  std::optional<dom::element> e = Walk(*this, path);
  dom::array arr;
  if (!e || e->get(arr) != simdjson::SUCCESS) return;
  for (dom::element item : arr) fn(ViewAccess::Make(item));
}

// Writes the element out again without whitespace, so the text can differ from the input in
// layout; a missing path gives an empty string.
std::string ObjectView::Json(Path path) const {
  std::optional<dom::element> e = Walk(*this, path);
  return e ? simdjson::minify(*e) : std::string();
}

void FillObject(const ObjectView& v, Object& out) {
  ObjectView meta = v.At({"metadata"});
  out.ns = meta.String({"namespace"});
  out.name = meta.String({"name"});
  out.uid = meta.String({"uid"});
  out.resource_version = meta.String({"resourceVersion"});
}

namespace {

void FillMeta(const ObjectView& v, ObjectMeta& m) {
  FillObject(v, m);
  ObjectView meta = v.At({"metadata"});
  // emplace keeps the first value when a key is repeated, and a value that is not a string is
  // stored as empty.
  meta.ForEachField({"labels"}, [&](std::string_view k, const ObjectView& val) { m.labels.emplace(k, val.String()); });
  meta.ForEachField({"annotations"},
                    [&](std::string_view k, const ObjectView& val) { m.annotations.emplace(k, val.String()); });
  meta.ForEachItem({"ownerReferences"}, [&](const ObjectView& o) {
    m.owner_references.push_back({.api_version = std::string(o.String({"apiVersion"})),
                                  .kind = std::string(o.String({"kind"})),
                                  .name = std::string(o.String({"name"})),
                                  .uid = std::string(o.String({"uid"})),
                                  .controller = o.Bool({"controller"}).value_or(false)});
  });
  m.creation_timestamp = meta.String({"creationTimestamp"});
  m.deletion_timestamp = meta.String({"deletionTimestamp"});
}

}  // namespace

ObjectPtr MetadataTransform(const ObjectView& v) {
  auto m = std::make_shared<ObjectMeta>();
  FillMeta(v, *m);
  return m;
}

// Keeps the whole object as minified text beside the metadata, so it costs memory in proportion to
// the object's size.
ObjectPtr UnstructuredTransform(const ObjectView& v) {
  auto u = std::make_shared<Unstructured>();
  FillMeta(v, *u);
  u->api_version = v.String({"apiVersion"});
  u->kind = v.String({"kind"});
  u->json = v.Json();
  return u;
}

// The first bad item fails the whole page; no partial page is returned.
Result<ListPage> DecodeList(std::string_view body, const Transform& transform, const Limits& limits) {
  if (body.size() > limits.max_page_bytes) {
    return Errorf("list page of {} bytes is larger than the limit of {} bytes", body.size(), limits.max_page_bytes);
  }
  Result<ListSpans> spans = Scanner(body, limits).Scan();
  if (!spans.ok()) return spans.error();
  ListPage page;
  const ParserUse parser = KeptParser();
  if (!spans->metadata.empty()) {
    Result<dom::element> meta = Parse(parser, spans->metadata, "list metadata", limits);
    if (!meta.ok()) return meta.error();
    ObjectView mv = ViewAccess::Make(*meta);
    // Both values are copied into the page's own strings here, before the item loop reuses the
    // parser and overwrites the metadata.
    page.resource_version = mv.String({"resourceVersion"});
    page.continue_token = mv.String({"continue"});
  }
  page.items.reserve(spans->items.size());
  for (std::string_view item : spans->items) {
    Result<dom::element> e = Parse(parser, item, "list item", limits);
    if (!e.ok()) return e.error();
    if (!e->is_object()) return Error::New("invalid list: an item is not an object");
    // Skipped objects are left out, so the page can hold fewer items than the list did.
    if (ObjectPtr p = Apply(transform, *e)) page.items.push_back(std::move(p));
  }
  return page;
}

Result<ObjectPtr> DecodeObject(std::string_view body, const Transform& transform, const Limits& limits) {
  const ParserUse parser = KeptParser();
  Result<dom::element> e = Parse(parser, body, "object", limits);
  if (!e.ok()) return e.error();
  if (!e->is_object()) return Error::New("invalid object: not a JSON object");
  // The parser is still held while the transform runs, so the transform can read the view freely.
  return Apply(transform, *e);
}

Result<WatchEvent> DecodeEvent(std::string_view frame, const Transform& transform, const Limits& limits) {
  const ParserUse parser = KeptParser();
  Result<dom::element> e = Parse(parser, frame, "watch event", limits);
  if (!e.ok()) return e.error();
  ObjectView v = ViewAccess::Make(*e);
  std::string_view type = v.String({"type"});
  ObjectView obj = v.At({"object"});
  // Checked before the type, so an event that has neither an object nor a known type is reported
  // for its missing object.
  if (!obj.IsObject()) return Errorf("invalid watch event: no object (type {})", Quote(type));
  WatchEvent ev;
  // The object of an ERROR event is a status and not a resource, so it never reaches the
  // transform. A missing code becomes 0.
  if (type == "ERROR") {
    ev.type = WatchEvent::Type::kError;
    ev.code = static_cast<int>(obj.Int({"code"}).value_or(0));
    ev.message = obj.String({"message"});
    return ev;
  }
  if (type == "ADDED") {
    ev.type = WatchEvent::Type::kAdded;
  } else if (type == "MODIFIED") {
    ev.type = WatchEvent::Type::kModified;
  } else if (type == "DELETED") {
    ev.type = WatchEvent::Type::kDeleted;
  } else if (type == "BOOKMARK") {
    ev.type = WatchEvent::Type::kBookmark;
    ev.resource_version = obj.String({"metadata", "resourceVersion"});
    return ev;
  } else {
    return Errorf("invalid watch event: unknown type {}", Quote(type));
  }
  // Read from the event's object and not from the transform's result, which may be null; the
  // version is thus known even for a skipped object.
  ev.resource_version = obj.String({"metadata", "resourceVersion"});
  ev.object = transform ? transform(obj) : MetadataTransform(obj);
  return ev;
}

// Returns at most one frame per call, so callers repeat it after each Feed until it gives nullopt.
// Depth, string and escape state persist, so a value split between chunks is scanned on from pos_
// and not again from its start.
Result<std::optional<std::string>> EventFramer::Next() {
  for (;;) {
    if (depth_ == 0 && !in_string_) {
      // Between values: drop whitespace.
      while (pos_ < buf_.size() && std::strchr(" \n\r\t", buf_[pos_]) != nullptr && buf_[pos_] != '\0') ++pos_;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = start_ = 0;
        return std::optional<std::string>();
      }
      if (buf_[pos_] != '{') return Error::New("invalid watch stream: an event is not a JSON object");
      start_ = pos_;
    }
    while (pos_ < buf_.size()) {
      char c = buf_[pos_++];
      if (in_string_) {
        if (escape_) {
          // The flag is a member because a chunk may end between a backslash and the byte it
          // escapes.
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        if (++depth_ > limits_.max_depth) {
          return Errorf("invalid watch stream: an event nests deeper than {} levels", limits_.max_depth);
        }
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          std::string frame = buf_.substr(start_, pos_ - start_);
          // Drops the frame and any whitespace before it; bytes of later values move to the front
          // for the next call.
          buf_.erase(0, pos_);
          pos_ = start_ = 0;
          return std::optional<std::string>(std::move(frame));
        }
      }
    }
    // Bounds the buffer while a value is unfinished: with a limit of 64, the 65th byte held fails.
    // A value that completes has returned above, and DecodeEvent checks its size through Parse.
    if (pos_ - start_ > limits_.max_object_bytes) {
      return Errorf("invalid watch stream: an event is larger than the limit of {} bytes", limits_.max_object_bytes);
    }
    return std::optional<std::string>();
  }
}

// Knows only what Next has scanned; bytes that were fed since then do not count.
bool EventFramer::Pending() const { return depth_ > 0 || in_string_; }

// Never fails: a body that is too large, is not JSON or has another kind gives the default
// StatusBody, so callers can pass any error body.
StatusBody DecodeStatus(std::string_view body) {
  StatusBody st;
  Limits limits;
  const ParserUse parser = KeptParser();
  Result<dom::element> e = Parse(parser, body, "status", limits);
  if (!e.ok()) return st;
  ObjectView v = ViewAccess::Make(*e);
  if (v.String({"kind"}) != "Status") return st;
  st.code = static_cast<int>(v.Int({"code"}).value_or(0));
  st.reason = v.String({"reason"});
  st.message = v.String({"message"});
  return st;
}

}  // namespace quarnel::k8sclient
