// XML documents with XPath 1.0 queries (pugixml underneath): the parse,
// select, insert, remove and write steps of the XML converters, bounded.
//
// Bounds: a document nested deeper than its limit is refused when parsed
// (walks over it elsewhere may then recurse safely), the written text and
// the growth by insertion are capped, and query texts are capped in
// length. Every walk here is iterative, so a deep document costs no stack.
//
// Texts of errors (the converters wrap them):
//   parse: the parser's description and byte offset, "no element", or
//     "exceeded maximum XML nesting depth of N"
//   query: the compiler's description and offset, "query too long",
//     "query holds a NUL byte", or "query does not select nodes"
//   size: "result exceeds N bytes"
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
struct xml_node_struct;
struct xml_attribute_struct;
class xml_document;  // NOLINT(readability-identifier-naming): pugixml's names
class xpath_query;   // NOLINT(readability-identifier-naming)
}  // namespace pugi

namespace quarnel {
class Error;
}

namespace quarnel::tsl::xpath {

inline constexpr size_t kMaxQueryBytes = 4096;

// A compiled XPath 1.0 expression. Compiling is thread-safe; one Query may
// select in several threads at once.
class Query {
 public:
  static Error Compile(std::string_view text, std::unique_ptr<Query>& out);
  ~Query();

 private:
  friend class Document;
  Query() = default;
  std::unique_ptr<pugi::xpath_query> q_;
};

enum class Kind { kDocument, kElement, kText, kCdata, kComment, kDeclaration, kPi, kDoctype, kAttribute };

// A node of a document, or one attribute of an element; valid while the
// document lives and the node is not removed.
struct Node {
  pugi::xml_node_struct* node = nullptr;  // the element for an attribute
  pugi::xml_attribute_struct* attr = nullptr;

  Kind kind() const;
  // Element, declaration, instruction or attribute name; text, CDATA,
  // comment or doctype content; an attribute's value for Value().
  std::string_view Name() const;
  std::string_view Value() const;
  // Children, in order (none for an attribute).
  std::vector<Node> Children() const;
  // Attributes as (name, value), in order.
  std::vector<std::pair<std::string_view, std::string_view>> Attributes() const;
  Node Parent() const;
  bool operator==(const Node& o) const { return node == o.node && attr == o.attr; }
};

struct Limits {
  size_t max_depth = 10000;     // element levels below the document
  size_t max_bytes = 16 << 20;  // written text, and a document grown by insertion
};

class Document {
 public:
  // Parses text (a declaration is kept only when the text begins with
  // "<?xml"; comments, CDATA, instructions and white space are kept).
  static Error Parse(std::string_view text, const Limits& limits, std::unique_ptr<Document>& out);
  // A document of one nameless element (what an empty target becomes).
  static std::unique_ptr<Document> Empty(const Limits& limits);
  ~Document();

  Node Root() const;

  // The nodes the query selects, in document order.
  Error Select(const Query& q, std::vector<Node>& out) const;

  // Appends a copy of every top-level node of other as last children of
  // parent (a document or an element). Fails, changing nothing, when the
  // document would grow past max_bytes.
  Error AppendCopies(Node parent, const Document& other);
  // Removes each node with all it holds, or an attribute from its element;
  // nodes in document order, as Select gives them, nested ones included
  // (they go before what holds them).
  void RemoveAll(const std::vector<Node>& nodes);
  void SetValue(Node n, std::string_view value);
  // A new last child element named name holding one text node.
  void AppendElement(Node parent, std::string_view name, std::string_view text);
  // Replaces the text node n by an element named name holding its text.
  void WrapText(Node n, std::string_view name);

  // Writes the children of n one after another: elements with their
  // closing tag always, attributes and text escaped (& ' < > " as &amp;
  // &#39; &lt; &gt; &#34;), CDATA, comments, declarations, instructions
  // and doctypes in their own forms. Below an element whose xml:space is
  // "default" text is trimmed of surrounding white space until an element
  // says "preserve" again. Fails past max_bytes.
  Error WriteChildren(Node n, std::string& out) const;
  // Writes n itself (an element with all it holds) the same way; the text
  // setting of its ancestors applies.
  Error Write(Node n, std::string& out) const;

  // Appends s escaped as WriteChildren escapes text.
  static void AppendEscapedText(std::string& out, std::string_view s);

  // The number of element levels below n (iterative).
  static size_t Depth(Node n);

  // The size of the document's text as written, an estimate of its cost.
  size_t WrittenSizeForTests() const { return size_; }

 private:
  Document();
  void Remove(Node n);
  std::unique_ptr<pugi::xml_document> doc_;
  Limits limits_;
  size_t size_ = 0;  // bytes of the parsed text plus what was inserted
};

}  // namespace quarnel::tsl::xpath
