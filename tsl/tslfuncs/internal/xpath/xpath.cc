/*
 * Wraps pugixml trees behind small handles and adds size and depth bounds. A document comes from
 * Parse or Empty, Select turns a compiled query into handles in document order, and the editing
 * methods take those handles back. Both write methods go through WriteFrom, which walks the tree
 * with parent and sibling links and a heap-held vector instead of recursion. Handles point
 * straight into the tree, so removing a node ends the use of its handle and of those below it. The
 * running size_ of a document decides whether a further insertion is allowed.
 */
#include "tsl/tslfuncs/internal/xpath/xpath.h"

#include <pugixml.hpp>

#include <cstring>

#include "internal/base/error.h"

namespace quarnel::tsl::xpath {
namespace {

pugi::xml_node Wrap(pugi::xml_node_struct* n) { return pugi::xml_node(n); }
Node FromPugi(pugi::xml_node n) { return Node{n.internal_object(), nullptr}; }

// A string_view must not be built from a null pointer, so null reads as empty.
std::string_view View(const char* s) { return s == nullptr ? std::string_view() : std::string_view(s); }

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
}

void AppendAttributes(std::string& out, pugi::xml_node n) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    out.push_back(' ');
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value());
    out.push_back('"');
  }
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // Text of white space alone becomes empty; without this the subtraction below would work on
  // npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Error TooLarge(size_t max) { return Errorf("result exceeds {} bytes", max); }

// Writes first (one) or first and its following siblings, below top.
Error WriteFrom(pugi::xml_node first, const pugi::xml_node top, bool one, size_t max, std::string& out) {
  // Whether text is trimmed at each open element (the top's own setting
  // first).
  std::vector<bool> trim = {false};
  // Climbs to the nearest element with an explicit setting. A value other than "default" or
  // "preserve" does not count, and the search goes on upwards.
  for (pugi::xml_node a = top; a; a = a.parent()) {
    const std::string_view space = View(a.attribute("xml:space").value());
    if (space == "default" || space == "preserve") {
      trim[0] = space == "default";
      break;
    }
  }
  pugi::xml_node cur = first;
  while (cur) {
    bool descend = false;
    switch (cur.type()) {
      case pugi::node_element: {
        out.push_back('<');
        out += cur.name();
        AppendAttributes(out, cur);
        out.push_back('>');
        const std::string_view space = View(cur.attribute("xml:space").value());
        // One entry is pushed per open element, inheriting the enclosing setting unless the
        // element names its own; the climb below pops it when it writes the closing tag.
        trim.push_back(space == "default" ? true : space == "preserve" ? false : trim.back());
        if (cur.first_child()) {
          descend = true;
        } else {
          // A childless element is closed on the spot, since the climb only closes parents it
          // comes back to. Its entry must go here too, or later siblings would use the wrong
          // setting.
          trim.pop_back();
          out += "</";
          out += cur.name();
          out.push_back('>');
        }
        break;
      }
      // When trimming applies, text made of white space alone disappears, which drops the
      // indentation between elements.
      case pugi::node_pcdata: AppendEscaped(out, trim.back() ? TrimSpace(cur.value()) : View(cur.value())); break;
      case pugi::node_cdata:
        out += "<![CDATA[";
        out += cur.value();
        out += "]]>";
        break;
      case pugi::node_comment:
        out += "<!--";
        out += cur.value();
        out += "-->";
        break;
      case pugi::node_declaration:
        out += "<?";
        out += cur.name();
        AppendAttributes(out, cur);
        out += "?>";
        break;
      case pugi::node_pi:
        out += "<?";
        out += cur.name();
        // Without data there is no space after the name: <?empty?> stays as it is.
        if (*cur.value() != '\0') {
          out.push_back(' ');
          out += cur.value();
        }
        out += "?>";
        break;
      case pugi::node_doctype:
        out += "<!DOCTYPE ";
        out += cur.value();
        out.push_back('>');
        break;
      default: break;
    }
    // Checked after each node, so out can already hold more than max bytes when the error is
    // returned. Whatever the caller had in out beforehand counts too.
    if (out.size() > max) return TooLarge(max);
    if (descend) {
      cur = cur.first_child();
      continue;
    }
    // Up through the last children, closing their elements.
    while (true) {
      // Reached for a leaf at once, and for an element after the climb has written its closing
      // tag; its following siblings are left alone.
      if (one && cur == first) return {};
      if (cur.next_sibling()) break;
      cur = cur.parent();
      // The walk did not open top, so it returns before writing a closing tag for it.
      if (cur == top || !cur) return {};
      trim.pop_back();
      out += "</";
      out += cur.name();
      out.push_back('>');
      if (out.size() > max) return TooLarge(max);
    }
    cur = cur.next_sibling();
  }
  return {};
}

}  // namespace

// Defined here because the header only declares pugi::xpath_query, and unique_ptr needs the
// complete type to delete it.
Query::~Query() = default;

Error Query::Compile(std::string_view text, std::unique_ptr<Query>& out) {
  if (text.size() > kMaxQueryBytes) return Error::New("query too long");
  // pugixml takes a C string here and would compile only the part before the NUL.
  if (text.find('\0') != std::string_view::npos) return Error::New("query holds a NUL byte");
  std::unique_ptr<Query> q(new Query);
  try {
    q->q_ = std::make_unique<pugi::xpath_query>(std::string(text).c_str());
  } catch (const pugi::xpath_exception& e) {
    return Errorf("{} at offset {}", e.what(), e.result().offset);
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  }
  // out is assigned only on success; on an error it keeps what it held.
  out = std::move(q);
  return {};
}

Kind Node::kind() const {
  // Tested first, because an attribute's handle also carries its element in node.
  if (attr != nullptr) return Kind::kAttribute;
  switch (Wrap(node).type()) {
    case pugi::node_document: return Kind::kDocument;
    case pugi::node_pcdata: return Kind::kText;
    case pugi::node_cdata: return Kind::kCdata;
    case pugi::node_comment: return Kind::kComment;
    case pugi::node_declaration: return Kind::kDeclaration;
    case pugi::node_pi: return Kind::kPi;
    case pugi::node_doctype: return Kind::kDoctype;
    default: return Kind::kElement;
  }
}

std::string_view Node::Name() const {
  if (attr != nullptr) return View(pugi::xml_attribute(attr).name());
  const pugi::xml_node n = Wrap(node);
  switch (n.type()) {
    case pugi::node_element:
    case pugi::node_declaration:
    case pugi::node_pi: return View(n.name());
    // Text, CDATA, comments and doctypes have no name, so their content is returned instead.
    default: return View(n.value());
  }
}

std::string_view Node::Value() const {
  if (attr != nullptr) return View(pugi::xml_attribute(attr).value());
  return View(Wrap(node).value());
}

// The list is taken in full before it is returned, so a caller may add or remove nodes while going
// through it, as long as it skips the handles of removed ones.
std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  if (attr != nullptr) return out;
  for (pugi::xml_node c = Wrap(node).first_child(); c; c = c.next_sibling()) out.push_back(FromPugi(c));
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> Node::Attributes() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (attr != nullptr) return out;
  for (pugi::xml_attribute a = Wrap(node).first_attribute(); a; a = a.next_attribute()) {
    out.emplace_back(View(a.name()), View(a.value()));
  }
  return out;
}

Node Node::Parent() const {
  // node already holds the owning element; dropping attr turns the handle into one for that
  // element.
  if (attr != nullptr) return Node{node, nullptr};
  return FromPugi(Wrap(node).parent());
}

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}
Document::~Document() = default;

std::unique_ptr<Document> Document::Empty(const Limits& limits) {
  std::unique_ptr<Document> d(new Document);
  d->limits_ = limits;
  d->doc_->append_child(pugi::node_element);
  return d;
}

Error Document::Parse(std::string_view text, const Limits& limits, std::unique_ptr<Document>& out) {
  std::unique_ptr<Document> d(new Document);
  d->limits_ = limits;
  // Counts the input as given, not as it would be written: <a/> counts 4 bytes although it is
  // written as <a></a>.
  d->size_ = text.size();
  // parse_full keeps comments, instructions, the declaration and the doctype; parse_ws_pcdata adds
  // text nodes that are white space alone. load_buffer works on its own copy, so text may go away
  // afterwards.
  const pugi::xml_parse_result res = d->doc_->load_buffer(
      text.data(), text.size(), pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_auto);
  // This status is also a failure of res, so it has to be tested first to get its own message
  // without an offset.
  if (res.status == pugi::status_no_document_element) return Error::New("no element");
  if (!res) return Errorf("{} at offset {}", res.description(), res.offset);
  if (!text.starts_with("<?xml")) {
    for (pugi::xml_node c = d->doc_->first_child(); c;) {
      // Read before the removal, after which c can no longer lead to its sibling.
      pugi::xml_node next = c.next_sibling();
      if (c.type() == pugi::node_declaration) d->doc_->remove_child(c);
      c = next;
    }
  }
  // The tree is still owned by d, so a refused document is freed on return and out is left
  // untouched.
  if (Depth(d->Root()) > limits.max_depth) return Errorf("exceeded maximum XML nesting depth of {}", limits.max_depth);
  out = std::move(d);
  return {};
}

Node Document::Root() const { return FromPugi(*doc_); }

Error Document::Select(const Query& q, std::vector<Node>& out) const {
  out.clear();
  try {
    pugi::xpath_node_set set = q.q_->evaluate_node_set(*doc_);
    // An evaluated set may come unsorted. RemoveAll relies on document order, and so do callers
    // that take the first node.
    set.sort();
    out.reserve(set.size());
    for (const pugi::xpath_node& x : set) {
      // Declarations are no nodes of the XPath data model.
      if (x.node().type() == pugi::node_declaration) continue;
      // For an attribute x.node() is null, so the test above lets it pass, and x.parent() is the
      // element that owns it.
      if (x.attribute()) {
        out.push_back(Node{x.parent().internal_object(), x.attribute().internal_object()});
      } else {
        out.push_back(FromPugi(x.node()));
      }
    }
  } catch (const pugi::xpath_exception&) {
    return Error::New("query does not select nodes");
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  }
  return {};
}

Error Document::AppendCopies(Node parent, const Document& other) {
  // Tested before the tree is touched, so a refused insertion leaves the document as it was. The
  // sum uses the running sizes, not the length of the written text.
  if (size_ + other.size_ > limits_.max_bytes) return TooLarge(limits_.max_bytes);
  pugi::xml_node p = Wrap(parent.node);
  // Taken first: other may be this document, whose children then grow.
  std::vector<pugi::xml_node> top;
  for (pugi::xml_node c = other.doc_->first_child(); c; c = c.next_sibling()) top.push_back(c);
  for (pugi::xml_node c : top) p.append_copy(c);
  size_ += other.size_;
  return {};
}

// Going forwards would free a holder first and leave the handles below it dangling: for
// <a><b/></a> b has to go before a.
void Document::RemoveAll(const std::vector<Node>& nodes) {
  // Backwards through document order: what a node holds comes after it.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) Remove(*it);
}

// size_ is not lowered by a removal, so removing nodes makes no room for later insertions.
void Document::Remove(Node n) {
  if (n.attr != nullptr) {
    Wrap(n.node).remove_attribute(pugi::xml_attribute(n.attr));
    return;
  }
  pugi::xml_node node = Wrap(n.node);
  // The document node has no parent and cannot be removed.
  if (!node.parent()) return;
  // pugixml frees a subtree recursively, one frame per level: take the
  // descendants off leaf first, so that each removal frees one node.
  pugi::xml_node cur = node;
  while (true) {
    while (cur.first_child()) cur = cur.first_child();
    if (cur == node) break;
    // Kept before the removal, since cur is freed by it.
    pugi::xml_node parent = cur.parent();
    parent.remove_child(cur);
    cur = parent;
  }
  node.parent().remove_child(node);
}

void Document::SetValue(Node n, std::string_view value) {
  // pugixml expects a terminated string, which a string_view does not promise.
  const std::string v(value);
  if (n.attr != nullptr) {
    pugi::xml_attribute(n.attr).set_value(v.c_str());
  } else {
    Wrap(n.node).set_value(v.c_str());
  }
}

void Document::AppendElement(Node parent, std::string_view name, std::string_view text) {
  pugi::xml_node e = Wrap(parent.node).append_child(pugi::node_element);
  e.set_name(std::string(name).c_str());
  e.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  // The name stands in both tags, and the five other characters are < > < / >. Name x with text 1
  // adds 8, the length of <x>1</x>.
  size_ += 2 * name.size() + text.size() + 5;
}

void Document::WrapText(Node n, std::string_view name) {
  pugi::xml_node t = Wrap(n.node);
  pugi::xml_node parent = t.parent();
  // Inserting next to t before removing it keeps the place among the siblings. The text is copied
  // into the new node while t still exists; afterwards the handle n is no longer valid.
  pugi::xml_node e = parent.insert_child_before(pugi::node_element, t);
  e.set_name(std::string(name).c_str());
  e.append_child(pugi::node_pcdata).set_value(t.value());
  parent.remove_child(t);
  // The text was counted already, so only the two tags are added: 15 bytes for the name value.
  size_ += 2 * name.size() + 5;
}

Error Document::WriteChildren(Node n, std::string& out) const {
  const pugi::xml_node top = Wrap(n.node);
  return WriteFrom(top.first_child(), top, false, limits_.max_bytes, out);
}

Error Document::Write(Node n, std::string& out) const {
  if (n.attr != nullptr) {
    AppendEscaped(out, View(pugi::xml_attribute(n.attr).value()));
    return out.size() > limits_.max_bytes ? TooLarge(limits_.max_bytes) : Error();
  }
  const pugi::xml_node first = Wrap(n.node);
  // The parent goes in as top, so the search for a text setting starts at the ancestors; the
  // node's own setting is read when it is opened.
  return WriteFrom(first, first.parent(), true, limits_.max_bytes, out);
}

void Document::AppendEscapedText(std::string& out, std::string_view s) { AppendEscaped(out, s); }

size_t Document::Depth(Node n) {
  if (n.attr != nullptr) return 0;
  const pugi::xml_node top = Wrap(n.node);
  size_t depth = 0;
  size_t max = 0;
  pugi::xml_node cur = top.first_child();
  // Without a child the climb below would start from nothing.
  if (!cur) return 0;
  depth = 1;
  while (cur) {
    // depth rises on every step down, but only elements raise max: <a>t</a> seen from the document
    // gives 1, although its text lies at level 2.
    if (cur.type() == pugi::node_element && depth > max) max = depth;
    if (cur.first_child()) {
      cur = cur.first_child();
      ++depth;
      continue;
    }
    while (!cur.next_sibling()) {
      cur = cur.parent();
      --depth;
      // Tested before siblings are looked at again, so the walk does not leave the subtree of n.
      if (cur == top) return max;
    }
    cur = cur.next_sibling();
  }
  return max;
}

}  // namespace quarnel::tsl::xpath
