/*
 * Turns XML text into nested maps, or edits it through XPath and gives XML text back. Work comes
 * in two stages: WithXPath and TextToElements compile a query once and return a closure, and that
 * closure then runs on one text after another. A run parses its text into a Document of its own,
 * so runs share nothing but the compiled query. The editing converters select their nodes before
 * they change the tree and write it out through Written as the last step, so a run that fails
 * yields an error and no partial text.
 */
#include "tsl/tslfuncs/xml.h"

#include <unordered_map>
#include <unordered_set>

#include "tsl/tslfuncs/internal/xpath/xpath.h"

namespace quarnel::tsl::tslfuncs::xmlfuncs {
namespace {

using xpath::Document;
using xpath::Kind;
using xpath::Node;

// One level more than kMaxXmlDepth below the document node: the root
// element of a decoded document stands at depth 0.
constexpr xpath::Limits kLimits{.max_depth = kMaxXmlDepth + 1, .max_bytes = kMaxXmlBytes};

Error NestingError() { return Errorf("exceeded maximum XML nesting depth of {}", kMaxXmlDepth); }

bool IsNestingError(const Error& e) {
  // Matched by prefix, without the number: the parser is given kMaxXmlDepth + 1 as its limit,
  // while NestingError() always names kMaxXmlDepth. The prefix must stay the same as the start of
  // the text in NestingError().
  return std::string_view(e.Message()).starts_with("exceeded maximum XML nesting depth");
}

// Parses text; a document nested too deeply gives NestingError() itself.
Error ParseDocument(std::string_view text, std::unique_ptr<Document>& out) {
  Error e = Document::Parse(text, kLimits, out);
  // Swapping in NestingError() lets callers recognise the case by comparing whole messages, and so
  // choose a different prefix for it.
  if (e && IsNestingError(e)) return NestingError();
  return e;
}

// parseNodesXML: "parse xml: %w".
Error ParseNodes(std::string_view text, std::unique_ptr<Document>& out) {
  if (Error e = ParseDocument(text, out)) return Errorf("parse xml: {}", e);
  return {};
}

// Cuts at the first colon, so "n:k" gives "k" and "xmlns:n" gives "n". The result is a view into
// the argument and lives no longer than the text behind it.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Text that is all white space ends here; below this line both searches are sure to find a
  // character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Result<Val> Written(const Document& doc, Node n) {
  std::string out;
  // Writes what stands below n, not n itself. InsertXML relies on this to keep its nameless holder
  // element out of the result.
  if (Error e = doc.WriteChildren(n, out)) return e;
  return Val::Str(std::move(out));
}

// The first element below the document, and whether anything follows it.
Node RootElement(const Document& doc, bool& trailing) {
  Node root;
  trailing = false;
  // A declaration or comment before the root is passed over because root is still unset. After the
  // root, the first node of whatever kind sets trailing: "<a></a><b/>" and "<a></a><!-- c -->"
  // both do.
  for (const Node& c : doc.Root().Children()) {
    if (root.node != nullptr) {
      trailing = true;
      break;
    }
    if (c.kind() == Kind::kElement) root = c;
  }
  return root;
}

// The end of the markup construct that starts at text[i] ('<'), quotes in
// tags respected; npos when it does not end.
size_t ConstructEnd(std::string_view text, size_t i) {
  if (text.substr(i).starts_with("<!--")) {
    // The search starts behind the four opening characters, so their dashes can't serve as the
    // closing ones. e is the first character of "-->", and e + 2 is its '>'.
    const size_t e = text.find("-->", i + 4);
    return e == std::string_view::npos ? e : e + 2;
  }
  if (text.substr(i).starts_with("<?")) {
    const size_t e = text.find("?>", i + 2);
    return e == std::string_view::npos ? e : e + 1;
  }
  // Holds the quote character that is open, or 0 outside quotes. In <a x=">"/> the first '>' comes
  // while quote is '"' and is passed over, so the tag ends at the last character.
  char quote = 0;
  for (size_t j = i + 1; j < text.size(); ++j) {
    const char c = text[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return j;
    }
  }
  return std::string_view::npos;
}

// Bytes after the root element that the parser does not keep as nodes
// (text and white space outside the root): the text must end with the
// root's own end, its end tag or, for a root without content, its
// empty-element tag.
bool EndsAtRoot(std::string_view text, const Node& root) {
  if (!text.ends_with('>')) return false;
  if (!root.Children().empty()) {
    const size_t lt = text.rfind('<');
    std::string_view last = text.substr(lt);
    if (!last.starts_with("</")) return false;
    // Drops "</" and the final '>' and compares the rest with the full name, prefix included. For
    // "<a>t</a>x>" the last piece is "</a>x>", whose middle "a>x" is not "a", so the stray text is
    // noticed. Trimming allows "</a >".
    return TrimSpace(last.substr(2, last.size() - 3)) == root.Name();
  }
  // The root's tag is the first construct that is no declaration,
  // instruction, comment or document type (white space between them).
  size_t i = 0;
  while (true) {
    while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
    if (i >= text.size() || text[i] != '<') return false;
    const size_t end = ConstructEnd(text, i);
    if (end == std::string_view::npos) return false;
    const std::string_view construct = text.substr(i, end + 1 - i);
    if (construct.starts_with("<?") || construct.starts_with("<!")) {
      // Continues behind the construct's '>', so tags inside a leading comment, as in <!-- <b/>
      // -->, are never taken for the root.
      i = end + 1;
      continue;
    }
    // <a .../> at the very end, or <a ...></a> with the end tag last.
    if (construct.ends_with("/>")) return end == text.size() - 1;
    const size_t lt = text.rfind('<');
    // The end tag must start right behind the start tag and be the last markup. In "<a></a>" end
    // is 2 and lt is 3, and the name between "</" and the last '>' is "a".
    return lt == end + 1 && text.substr(lt).starts_with("</") &&
           TrimSpace(text.substr(lt + 2, text.size() - lt - 3)) == root.Name();
  }
}

Error DeclaredEncoding(const Document& doc) {
  // A document with no declaration, or a declaration with no encoding, passes. The comparison
  // ignores case, while the error quotes the value as it was written.
  for (const Node& c : doc.Root().Children()) {
    if (c.kind() != Kind::kDeclaration) continue;
    for (const auto& [name, value] : c.Attributes()) {
      if (name != "encoding") continue;
      std::string lower(value);
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which bytes above 127 have where char is signed.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != "utf-8") return Errorf("encoding {} declared, only UTF-8 is read", Quote(value));
    }
  }
  return {};
}

}  // namespace

const std::vector<ParamSpec>& TargetParams() {
  // NewTextFactory captures the parameter list by reference in the factory it builds, so this and
  // the lists below must be statics that outlive every factory. Their order fixes the indexes by
  // which arguments are read: Target 0, XPath 1, then a third one at 2.
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}};
  return kParams;
}
const std::vector<ParamSpec>& XPathParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"XPath", "string"}};
  return kParams;
}
const std::vector<ParamSpec>& InsertParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "StringGetter"}, {"XPath", "string"}, {"SubDocument", "StringGetter"}};
  return kParams;
}
const std::vector<ParamSpec>& AttributesParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"XPath", "string", true}};
  return kParams;
}
const std::vector<ParamSpec>& TextParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "StringGetter"}, {"XPath", "string", true}, {"ElementName", "string", true}};
  return kParams;
}

Result<QueryPtr> ValidateXPath(std::string_view text) {
  std::unique_ptr<xpath::Query> q;
  // Compiled while the statement is built, so a malformed path is reported then and not once for
  // each text.
  if (Error e = xpath::Query::Compile(text, q)) return Errorf("invalid xpath: {}", e);
  return QueryPtr(std::move(q));
}

Result<TextRun> WithXPath(const Arguments& a, Result<Val> (*f)(std::string_view, const xpath::Query&),
                          std::string_view fallback) {
  std::string text = a.GetOptional<std::string>(1).value_or("");
  // An empty path counts as a missing one when there is a fallback: "" given to
  // ConvertAttributesToElementsXML becomes "//@*". With an empty fallback, "" goes to the compiler
  // as it is.
  if (text.empty() && !fallback.empty()) text = fallback;
  Result<QueryPtr> q = ValidateXPath(text);
  if (!q.ok()) return q.error();
  // The closure holds a share of the compiled query, which keeps the reference passed to f valid
  // for as long as the closure exists.
  return TextRun([f, q = *q](std::string_view s) { return f(s, *q); });
}

Result<TextRun> TextToElements(const Arguments& a) {
  const std::string text = a.GetOptional<std::string>(1).value_or("");
  std::string element = a.GetOptional<std::string>(2).value_or("");
  if (element.empty()) element = "value";
  QueryPtr q;
  // Without a path q stays null, and ConvertTextToElementsXML then starts at the document node
  // with no query to run.
  if (!text.empty()) {
    Result<QueryPtr> r = ValidateXPath(text);
    if (!r.ok()) return r.error();
    q = *r;
  }
  return TextRun([q, element](std::string_view s) { return ConvertTextToElementsXML(s, q.get(), element); });
}

Result<Val> ParseXML(std::string_view text) {
  std::unique_ptr<Document> doc;
  if (Error e = ParseDocument(text, doc)) {
    // The nesting error is prefixed with "unmarshal xml: " alone; other parse errors get "decode
    // next token: " as well.
    if (e.Message() == NestingError().Message()) return Errorf("unmarshal xml: {}", e);
    return Errorf("unmarshal xml: decode next token: {}", e);
  }
  if (Error e = DeclaredEncoding(*doc)) return Errorf("unmarshal xml: decode next token: {}", e);
  bool trailing = false;
  const Node root = RootElement(*doc, trailing);
  // Two checks are needed: trailing covers nodes the parser kept behind the root, EndsAtRoot
  // covers bytes it dropped, such as the line feed in "<a></a>\n".
  if (trailing || !EndsAtRoot(text, root)) return Error::New("trailing bytes after parsing xml");

  tdata::Owned<tcommon::Map> out = tcommon::NewMap();
  // Each element fills the map made for it in its parent's children (all
  // made before any is filled, so none moves), so the walk keeps no more
  // than the elements still to visit.
  struct Item {
    Node node;
    tcommon::Slice siblings;  // invalid for the root
    int index = 0;
  };
  std::vector<Item> todo = {{root, {}, -1}};
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    const Node n = item.node;
    // The root carries index -1 and fills the result map itself; other elements look up their own
    // slot among their siblings.
    tcommon::Map dest = item.index < 0 ? *out : item.siblings.At(item.index).Map();
    dest.PutStr("tag", LocalName(n.Name()));
    const std::vector<Node> kids = n.Children();
    std::string content;
    int elements = 0;
    for (const Node& c : kids) {
      // Pieces are trimmed one by one and joined with nothing between them: " x ", " y " and a
      // CDATA section "<z>" give "xy<z>".
      if (c.kind() == Kind::kText || c.kind() == Kind::kCdata) content += TrimSpace(c.Value());
      elements += c.kind() == Kind::kElement ? 1 : 0;
    }
    // Keys with nothing to hold are left out, so <b/> gives only {"tag": "b"}.
    if (!content.empty()) dest.PutStr("content", content);
    const auto attrs = n.Attributes();
    if (!attrs.empty()) {
      tcommon::MapIndex am(dest.PutEmptyMap("attributes"));
      // Prefixes are dropped, so n:k="1" and k="2" meet under "k", and the later value, "2", is
      // kept.
      for (const auto& [name, value] : attrs) am.PutStr(LocalName(name), value);
    }
    if (elements == 0) continue;
    tcommon::Slice children = dest.PutEmptySlice("children");
    children.EnsureCapacity(elements);
    int i = 0;
    for (const Node& c : kids) {
      if (c.kind() != Kind::kElement) continue;
      children.AppendEmpty().SetEmptyMap();
      // The last child pushed is filled first, but order in the result is unaffected: the slots
      // were appended in document order, and i counts elements only, matching the slot numbers.
      todo.push_back({c, children, i++});
    }
  }
  return Val::OwnedPMap(std::move(out));
}

namespace {

// One element (or the document) of ParseSimplifiedXML's walk. Its map is
// made in place in its parent's (or in the list under its name) before it
// is filled, and taken out again when it stays empty.
struct SimpleFrame {
  Node node;
  int depth = 0;
  std::vector<Node> kids;
  size_t next = 0;
  // Number of element children under each local name, empty ones included. The keys are views into
  // the document, which must therefore outlive the frame.
  std::unordered_map<std::string_view, int> counts;
  tcommon::Map out;
  tcommon::Map parent;  // where out was put (invalid for the document)
  std::string_view name;
  std::optional<tcommon::Slice> list;  // out is the last item of this list

  // Counting comes before any child is handled, so the first <b> already knows whether it belongs
  // in a list. <a><b>1</b><b></b></a> counts two, hence "b" becomes ["1"] although only one is
  // kept.
  SimpleFrame(Node n, int d, tcommon::Map m) : node(n), depth(d), kids(n.Children()), out(m) {
    for (const Node& c : kids) {
      if (c.kind() == Kind::kElement) ++counts[LocalName(c.Name())];
    }
  }
};

// The list under name, made at the first child of that name kept.
tcommon::Slice ListOf(tcommon::Map m, std::string_view name) {
  auto [v, found] = m.Get(name);
  if (found && v.Type() == tcommon::ValueType::Slice) return v.Slice();
  return m.PutEmptySlice(name);
}

}  // namespace

Result<Val> ParseSimplifiedXML(std::string_view text) {
  std::unique_ptr<Document> doc;
  if (Error e = ParseDocument(text, doc)) {
    if (e.Message() == NestingError().Message()) return e;
    return Errorf("parse xml: {}", e);
  }
  tdata::Owned<tcommon::Map> result = tcommon::NewMap();
  std::vector<SimpleFrame> stack;
  stack.emplace_back(doc->Root(), 0, *result);
  while (true) {
    SimpleFrame& f = stack.back();
    // A frame is judged when its children are used up. Removing an empty map can leave its parent
    // empty too, and the parent is judged the same way later: in <a><b><d/></b></a> first b goes,
    // then a, and the result is {}.
    if (f.next == f.kids.size()) {
      if (stack.size() == 1) return Val::OwnedPMap(std::move(result));
      if (f.out.Len() == 0) {
        if (f.list) {
          const int last = f.list->Len() - 1;
          int i = 0;
          // The map to drop is still the last item, because the parent adds no later sibling until
          // this frame is popped. i counts the items visited, so just that one matches.
          f.list->RemoveIf([&](tcommon::Value) { return i++ == last; });
        } else {
          f.parent.Remove(f.name);
        }
      }
      stack.pop_back();
      continue;
    }
    const Node c = f.kids[f.next++];
    if (c.kind() != Kind::kElement) continue;
    const std::vector<Node> grand = c.Children();
    if (grand.empty()) continue;
    const std::string_view name = LocalName(c.Name());
    const bool repeated = f.counts[name] > 1;
    bool has_element = false;
    const Node* first_text = nullptr;
    for (const Node& g : grand) {
      has_element = has_element || g.kind() == Kind::kElement;
      if (first_text == nullptr && (g.kind() == Kind::kText || g.kind() == Kind::kCdata)) first_text = &g;
    }
    // An element without child elements becomes a plain string, taken from its first text or CDATA
    // node and not trimmed. One that holds only a comment goes on to get a map, which stays empty
    // and is removed again.
    if (!has_element && first_text != nullptr) {
      if (repeated) {
        ListOf(f.out, name).AppendEmpty().SetStr(first_text->Value());
      } else {
        f.out.PutStr(name, first_text->Value());
      }
      continue;
    }
    if (f.depth + 1 > kMaxXmlDepth) return NestingError();
    std::optional<tcommon::Slice> list;
    tcommon::Map m;
    if (repeated) {
      list = ListOf(f.out, name);
      m = list->AppendEmpty().SetEmptyMap();
    } else {
      m = f.out.PutEmptyMap(name);
    }
    // Both values are copied before emplace_back, which may move the frames to new storage and
    // leave f dangling.
    const tcommon::Map parent = f.out;
    const int depth = f.depth + 1;
    SimpleFrame& child = stack.emplace_back(c, depth, m);  // f is gone from here on
    child.parent = parent;
    child.name = name;
    child.list = list;
  }
}

Result<Val> GetXML(std::string_view text, const xpath::Query& q) {
  if (text.empty()) return Val::Str("");
  std::unique_ptr<Document> doc;
  if (Error e = ParseNodes(text, doc)) return e;
  std::vector<Node> nodes;
  if (Error e = doc->Select(q, nodes)) return e;
  std::string out;
  for (const Node& n : nodes) {
    switch (n.kind()) {
      case Kind::kElement:
      case Kind::kText:
        if (Error e = doc->Write(n, out)) return e;
        break;
      case Kind::kCdata:
      // CDATA content is written as ordinary escaped text, so <raw> comes out as &lt;raw&gt;. An
      // attribute gives its value without its name. Kinds handled by default, such as comments,
      // add nothing.
      case Kind::kAttribute: Document::AppendEscapedText(out, n.Value()); break;
      default: break;
    }
    // Tested after each node, since selected nodes may lie inside one another: "//e" on nested
    // elements writes the inner ones again with each outer one, so a small input can give a far
    // larger result.
    if (out.size() > kMaxXmlBytes) return Errorf("result exceeds {} bytes", kMaxXmlBytes);
  }
  return Val::Str(std::move(out));
}

Result<Val> RemoveXML(std::string_view text, const xpath::Query& q) {
  if (text.empty()) return Val::Str("");
  std::unique_ptr<Document> doc;
  if (Error e = ParseNodes(text, doc)) return e;
  std::vector<Node> nodes;
  if (Error e = doc->Select(q, nodes)) return e;
  std::vector<Node> remove;
  for (const Node& n : nodes) {
    switch (n.kind()) {
      case Kind::kElement:
      case Kind::kCdata:
      case Kind::kComment:
      case Kind::kAttribute: remove.push_back(n); break;
      // Text nodes are emptied in place instead of joining the removal list; an empty text writes
      // as nothing.
      case Kind::kText: doc->SetValue(n, ""); break;
      default: break;
    }
  }
  doc->RemoveAll(remove);
  return Written(*doc, doc->Root());
}

Result<Val> InsertXML(std::string_view text, const xpath::Query& q, const Result<Text>& sub) {
  std::unique_ptr<Document> doc;
  const bool empty = text.empty();
  if (empty) {
    doc = Document::Empty(kLimits);
  } else if (Error e = ParseNodes(text, doc)) {
    return e;
  }
  // Looked at only now, so when both the target and SubDocument fail, the target's parse error is
  // the one returned.
  if (!sub.ok()) return sub.error();
  std::unique_ptr<Document> subdoc;
  if (Error e = ParseNodes(sub->View(), subdoc)) return e;
  // The nameless element an empty target is made of.
  const Node holder = empty ? doc->Root().Children().front() : doc->Root();
  std::vector<Node> nodes;
  std::vector<Error> errs;
  if (Error e = doc->Select(q, nodes)) errs.push_back(e);
  for (Node n : nodes) {
    // On an empty target "/" selects the document node, and the copies are redirected into the
    // holder, whose content is what gets written at the end.
    if (empty && n == doc->Root()) n = holder;
    if (n.kind() == Kind::kDocument || n.kind() == Kind::kElement) {
      // Fails, changing nothing, once the document would pass the cap.
      if (Error e = doc->AppendCopies(n, *subdoc)) return e;
      continue;
    }
    // Errors are gathered so that a path selecting two attributes reports both, one per line.
    // Copies already made for other nodes are dropped with the document.
    errs.push_back(Errorf("InsertXML XPath selected non-element: {}", Quote(n.Name())));
  }
  if (!errs.empty()) return Join(errs);
  return Written(*doc, holder);
}

Result<Val> ConvertAttributesToElementsXML(std::string_view text, const xpath::Query& q) {
  std::unique_ptr<Document> doc;
  if (Error e = ParseNodes(text, doc)) return e;
  std::vector<Node> nodes;
  if (Error e = doc->Select(q, nodes)) return e;
  for (const Node& n : nodes) {
    if (n.kind() != Kind::kAttribute) continue;
    // The element is added before the attribute is removed, because name, value and parent are all
    // read through n. It goes behind existing children: <a x="1"><b/></a> gives
    // <a><b></b><x>1</x></a>.
    doc->AppendElement(n.Parent(), LocalName(n.Name()), n.Value());
    doc->RemoveAll({n});
  }
  return Written(*doc, doc->Root());
}

Result<Val> ConvertTextToElementsXML(std::string_view text, const xpath::Query* q, const std::string& element) {
  std::unique_ptr<Document> doc;
  if (Error e = ParseDocument(text, doc)) {
    if (e.Message() == NestingError().Message()) return e;
    return Errorf("parse xml: {}", e);
  }
  std::vector<Node> nodes = {doc->Root()};
  if (q != nullptr) {
    if (Error e = doc->Select(*q, nodes)) return e;
  }
  // A node inside one already treated is treated already: each element is
  // visited once, however many selected nodes hold it.
  std::unordered_set<const void*> seen;
  std::vector<std::pair<Node, int>> todo;
  for (const Node& s : nodes) {
    todo.assign(1, {s, 0});
    while (!todo.empty()) {
      auto [n, depth] = todo.back();
      todo.pop_back();
      // Depth is counted from the selected node. From the document node the root element is at 1,
      // so an element 10001 levels down is refused; from the root element the same one is at 10000
      // and passes.
      if (depth > kMaxXmlDepth) return NestingError();
      if (n.kind() != Kind::kDocument && n.kind() != Kind::kElement) continue;
      if (!seen.insert(n.node).second) continue;
      const std::vector<Node> kids = n.Children();
      size_t elements = 0, texts = 0;
      for (const Node& c : kids) {
        if (c.kind() == Kind::kElement) {
          ++elements;
          todo.emplace_back(c, depth + 1);
        } else if (c.kind() == Kind::kText) {
          ++texts;
        }
      }
      // Text is wrapped only when it has company. "t" alone is left as it is, "t" beside <b/>
      // counts 1 + 1 and is wrapped. CDATA and comments count as neither.
      if (texts == 0 || texts + elements <= 1) continue;
      for (const Node& c : kids) {
        if (c.kind() == Kind::kText) doc->WrapText(c, element);
      }
    }
  }
  return Written(*doc, doc->Root());
}

}  // namespace quarnel::tsl::tslfuncs::xmlfuncs
