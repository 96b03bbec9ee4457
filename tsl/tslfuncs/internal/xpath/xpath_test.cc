/*
 * Tests parsing, selection, editing and writing of documents, with xmllint as an independent judge
 * of what queries select. Small helpers parse, compile and write while reporting failures through
 * EXPECT, so the tests can stay short. The later tests go for the bounds: capped insertion and
 * output, the wording of errors, and nesting at the depth limit on a thread with a small stack.
 */
#include "tsl/tslfuncs/internal/xpath/xpath.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/testing/command.h"

namespace quarnel::tsl::xpath {
namespace {

// An Error converts to true when it holds a failure, so EXPECT_FALSE passes on success. After a
// failed parse the result is null, which is why several tests check it before use.
std::unique_ptr<Document> MustParse(std::string_view text, Limits limits = {}) {
  std::unique_ptr<Document> d;
  Error err = Document::Parse(text, limits, d);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return d;
}

// Compile leaves q null on failure, and the EXPECT does not stop the test, so this is for queries
// known to compile.
std::unique_ptr<Query> MustCompile(std::string_view text) {
  std::unique_ptr<Query> q;
  Error err = Query::Compile(text, q);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return q;
}

std::string Written(const Document& d, Node n) {
  std::string out;
  Error err = d.WriteChildren(n, out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The XPath string-value of a node: its text and CDATA descendants, or an
// attribute's value.
std::string StringValue(Node n) {
  // A comment has a string-value when it is selected itself, but the loop below leaves it out of
  // its parent's value, as XPath does.
  if (n.kind() == Kind::kAttribute || n.kind() == Kind::kText || n.kind() == Kind::kCdata ||
      n.kind() == Kind::kComment) {
    return std::string(n.Value());
  }
  std::string s;
  for (Node c : n.Children()) {
    if (c.kind() == Kind::kElement || c.kind() == Kind::kText || c.kind() == Kind::kCdata) s += StringValue(c);
  }
  return s;
}

// The command's output without xmllint's closing line feed; rc its status.
std::string RunCommand(const std::string& cmd, int& rc) {
  std::string out;
  rc = quarnel::proctest::RunCommand(cmd, out);
  // Takes off a single line feed, so one that belongs to the selected text itself is kept.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// xmllint --xpath reads the same documents: the number of nodes each query
// selects and the string-value of the first.
TEST(XPathTest, SelectsWhatXmllintSelects) {
  int rc = 0;
  RunCommand("xmllint --version 2>&1", rc);
  if (rc != 0) GTEST_SKIP() << "xmllint (libxml2-utils) is needed";
  const std::string doc =
      R"(<?xml version="1.0"?><root a="1"><item id="x">one<b>bold</b></item><item id="y" lang="en">two</item>)"
      R"(<!-- note --><other><![CDATA[raw <text>]]></other><item>three</item><deep><deeper><item id="z">four</item></deeper></deep></root>)";
  // A predicate after // counts among the children of each parent: //item[2] selects just the item
  // y, while //item[last()] selects two, the one holding three and the one holding four.
  const std::vector<std::string> queries = {
      "/root/item", "//item",    "//item[@id]",          "//item[2]", "//@id",          "//item[@lang='en']/text()",
      "//other",    "/root/*",   "//comment()",          "//*[b]",    "//deeper//item", "//item[last()]",
      "/root/@a",   "//nothing", "//item[position()>1]", "//node()",  "//text()",       "/",
  };
  char path[] = "/tmp/xpath_test_XXXXXX";
  // mkstemp writes the chosen name over the X characters, so path has to be a writable array.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  close(fd);
  std::unique_ptr<Document> d = MustParse(doc);
  ASSERT_NE(d, nullptr);
  for (const std::string& q : queries) {
    std::unique_ptr<Query> compiled = MustCompile(q);
    std::vector<Node> got;
    ASSERT_FALSE(d->Select(*compiled, got)) << q;
    // The shell command puts the expression in double quotes because one of the queries contains
    // single quotes.
    const std::string count = RunCommand("xmllint --xpath \"count(" + q + ")\" " + path + " 2>&1", rc);
    EXPECT_EQ(std::to_string(got.size()), count) << q;
    if (!got.empty()) {
      // string() of a node set takes the first node in document order, which got[0] matches only
      // because Select sorts.
      const std::string value = RunCommand("xmllint --xpath \"string(" + q + ")\" " + path + " 2>&1", rc);
      EXPECT_EQ(StringValue(got[0]), value) << q;
    }
  }
  std::remove(path);
}

TEST(XPathTest, WritesTheConvertersForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Covers closing tags for empty elements, escaping, the forms of the other node kinds, and
  // xml:space. A declaration survives only at the very start of the text: one leading space is
  // enough to lose it. Under xml:space "default" the inner c switches back to "preserve" and keeps
  // its blanks.
  const std::vector<Case> cases = {
      {"<a><b/></a>", "<a><b></b></a>"},
      {"<a x=\"1 &amp; 'q'\">it's &lt;&gt; \"</a>", "<a x=\"1 &amp; &#39;q&#39;\">it&#39;s &lt;&gt; &#34;</a>"},
      {"<a><![CDATA[<raw>&]]><!--c--><?pi data?><?empty?></a>",
       "<a><![CDATA[<raw>&]]><!--c--><?pi data?><?empty?></a>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a></a>"},
      {" <?xml version=\"1.0\"?><a/>", "<a></a>"},
      {"<p:a xmlns:p=\"u\" p:k=\"v\"/>", "<p:a xmlns:p=\"u\" p:k=\"v\"></p:a>"},
      {"<a>\n  <b> x </b>\n</a>", "<a>\n  <b> x </b>\n</a>"},
      {"<a xml:space=\"default\">\n  <b> x </b><c xml:space=\"preserve\"> y </c>\n</a>",
       "<a xml:space=\"default\"><b>x</b><c xml:space=\"preserve\"> y </c></a>"},
      {"<!DOCTYPE a><a/>", "<!DOCTYPE a><a></a>"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Document> d = MustParse(c.in);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Written(*d, d->Root()), c.out) << c.in;
  }
}

// One node written alone: itself and all it holds, nothing after it, the
// text setting of its ancestors applied.
TEST(XPathTest, WritesOneNode) {
  std::unique_ptr<Document> d = MustParse("<r xml:space=\"default\"><a k=\"&lt;\"> t <b/></a><a>u</a>x<c/></r>");
  std::vector<Node> nodes;
  // The union is returned in document order, not in the order of its parts, so @k comes right
  // after the first a. The writer must find the setting of r from outside the selected node, which
  // turns " t " into "t".
  ASSERT_FALSE(d->Select(*MustCompile("/r/a | /r/text() | /r/c | /r/a/@k"), nodes));
  std::vector<std::string> out;
  for (const Node& n : nodes) {
    std::string s;
    ASSERT_FALSE(d->Write(n, s));
    out.push_back(s);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"<a k=\"&lt;\">t<b></b></a>", "&lt;", "<a>u</a>", "x", "<c></c>"}));
}

TEST(XPathTest, EditsTheTree) {
  std::unique_ptr<Document> d = MustParse(R"(<a x="1"><b>t</b><!--c--><b>u</b></a>)");
  std::vector<Node> nodes;
  // The comment stands between the two b elements, so the result is the comment followed by the
  // second b.
  ASSERT_FALSE(d->Select(*MustCompile("//b[2] | //comment()"), nodes));
  ASSERT_EQ(nodes.size(), 2u);
  d->RemoveAll(nodes);
  ASSERT_FALSE(d->Select(*MustCompile("//@x"), nodes));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].kind(), Kind::kAttribute);
  EXPECT_EQ(nodes[0].Name(), "x");
  // Turns the attribute into a child element. Its value has to be read before RemoveAll, which
  // ends the attribute's handle.
  d->AppendElement(nodes[0].Parent(), "x", nodes[0].Value());
  d->RemoveAll(nodes);
  ASSERT_FALSE(d->Select(*MustCompile("//b/text()"), nodes));
  d->SetValue(nodes[0], "");
  EXPECT_EQ(Written(*d, d->Root()), "<a><b></b><x>1</x></a>");

  std::unique_ptr<Document> mixed = MustParse("<a>t<b/>u</a>");
  ASSERT_FALSE(mixed->Select(*MustCompile("/a/text()"), nodes));
  // Each call replaces only the text node it is given, so the handles still to come in the list
  // stay valid.
  for (Node n : nodes) mixed->WrapText(n, "value");
  EXPECT_EQ(Written(*mixed, mixed->Root()), "<a><value>t</value><b></b><value>u</value></a>");

  // Nested selections with attributes in between.
  std::unique_ptr<Document> nested = MustParse(R"(<r><a k="1"><a k="2"><a/></a></a><keep/></r>)");
  ASSERT_FALSE(nested->Select(*MustCompile("//a | //@k"), nodes));
  // Three a elements and two k attributes. Removal runs from the innermost a outwards, so each
  // attribute goes while its element still exists.
  EXPECT_EQ(nodes.size(), 5u);
  nested->RemoveAll(nodes);
  EXPECT_EQ(Written(*nested, nested->Root()), "<r><keep></keep></r>");

  std::unique_ptr<Document> target = Document::Empty({});
  std::unique_ptr<Document> sub = MustParse("<s>1</s>");
  ASSERT_FALSE(target->Select(*MustCompile("/*"), nodes));
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_FALSE(target->AppendCopies(nodes[0], *sub));
  // Writing the children of the nameless element leaves out its own tags and gives just the
  // inserted content.
  EXPECT_EQ(Written(*target, nodes[0]), "<s>1</s>");

  // A document inserted into itself gets one copy of what it held.
  std::unique_ptr<Document> self = MustParse("<a><b/></a>");
  ASSERT_FALSE(self->Select(*MustCompile("/a"), nodes));
  // The top-level nodes are listed before copying, so the copy placed inside a does not become a
  // source itself.
  ASSERT_FALSE(self->AppendCopies(nodes[0], *self));
  EXPECT_EQ(Written(*self, self->Root()), "<a><b></b><a><b></b></a></a>");
  ASSERT_FALSE(self->AppendCopies(self->Root(), *self));
  // The document held one top-level element, and its copy becomes the second.
  EXPECT_EQ(self->Root().Children().size(), 2u);
}

// Inserting a sub-document under every element multiplies it: the growth is
// capped and a refused insertion changes nothing.
TEST(XPathTest, InsertionIsCapped) {
  Limits limits{.max_depth = 10000, .max_bytes = 64 << 10};
  std::string doc = "<r>";
  for (int i = 0; i < 100; ++i) doc += "<e/>";
  doc += "</r>";
  std::unique_ptr<Document> d = MustParse(doc, limits);
  std::unique_ptr<Document> sub = MustParse("<s>" + std::string(1000, 'x') + "</s>", limits);
  std::vector<Node> nodes;
  // Selects r and the 100 e elements, 101 targets in all. The document starts at 407 bytes and
  // each copy adds 1007: 64 copies reach 64855, and one more would pass 65536.
  ASSERT_FALSE(d->Select(*MustCompile("//*"), nodes));
  size_t inserted = 0;
  Error err;
  for (Node n : nodes) {
    if ((err = d->AppendCopies(n, *sub))) break;
    ++inserted;
  }
  EXPECT_EQ(err.Message(), "result exceeds 65536 bytes");
  EXPECT_LT(inserted, nodes.size());
  std::string out;
  EXPECT_FALSE(d->WriteChildren(d->Root(), out));
  // Written text is longer than the parsed text here, since <e/> becomes <e></e>: 707 bytes for
  // the elements and 64448 for the copies, 65155 together.
  EXPECT_LE(out.size(), limits.max_bytes);
  // Writing is capped too.
  Limits tiny{.max_depth = 10, .max_bytes = 10};
  // Parse checks depth and not max_bytes, so this text of 107 bytes is accepted and the bound
  // first applies when writing.
  std::unique_ptr<Document> big = MustParse("<a>" + std::string(100, 'y') + "</a>", tiny);
  // The bound looks at the whole of out, so text left from before would count.
  out.clear();
  EXPECT_EQ(big->WriteChildren(big->Root(), out).Message(), "result exceeds 10 bytes");
}

TEST(XPathTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The descriptions and offsets after the first two cases are pugixml's own, so a change of its
  // wording shows up here.
  for (const Case& c : std::vector<Case>{
           {"", "no element"},
           {"just text", "no element"},
           {"<a>", "Start-end tags mismatch at offset 2"},
           {"<a></b>", "Start-end tags mismatch at offset 5"},
           {"<a x=1/>", "Error parsing element attribute at offset 5"},
       }) {
    std::unique_ptr<Document> d;
    EXPECT_EQ(Document::Parse(c.text, {}, d).Message(), c.want) << c.text;
  }
  for (const Case& c : std::vector<Case>{
           {"//[", "Unrecognized node test at offset 2"},
           {"", "Unrecognized node test at offset 0"},
       }) {
    std::unique_ptr<Query> q;
    EXPECT_EQ(Query::Compile(c.text, q).Message(), c.want) << c.text;
  }
  std::unique_ptr<Query> q;
  // The length is tested before compiling, so it does not matter that a row of slashes is no valid
  // query.
  EXPECT_EQ(Query::Compile(std::string(kMaxQueryBytes + 1, '/'), q).Message(), "query too long");
  // Not cut short at the NUL byte (which would read as "/").
  EXPECT_EQ(Query::Compile(std::string_view("/\0/x", 4), q).Message(), "query holds a NUL byte");
  std::unique_ptr<Document> d = MustParse("<a/>");
  std::vector<Node> nodes;
  // The expression compiles, but it yields a number; this comes out only when nodes are asked of
  // it.
  EXPECT_EQ(d->Select(*MustCompile("1 + 1"), nodes).Message(), "query does not select nodes");
}

// Runs f on a thread with a small stack (what a pipeline thread may have).
void OnSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB over 10000 levels leaves about 26 bytes a level, too little for a stack frame each, so
  // a recursive walk would overflow.
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t t;
  // The copy passes to the thread as a plain pointer, and the thread deletes it after the call.
  // pthread_create takes a C function pointer, so the lambda cannot capture f.
  auto* fn = new std::function<void()>(f);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* g = static_cast<std::function<void()>*>(p);
                  (*g)();
                  delete g;
                  return nullptr;
                },
                fn),
            0);
  // Waits for the end, so that whatever f refers to in the caller lives long enough.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Nested(2) gives <e><e>x</e></e>, so levels counts elements and leaves out the text inside.
std::string Nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<e>";
  s += "x";
  for (int i = 0; i < levels; ++i) s += "</e>";
  return s;
}

TEST(XPathTest, DeepDocumentsCostNoStack) {
  OnSmallStack([] {
    const std::string deep = Nested(10000);
    std::unique_ptr<Document> d;
    Error err = Document::Parse(deep, {}, d);
    ASSERT_FALSE(err) << err.Message();
    // Exactly the default max_depth, and accepted, because Parse refuses only depths above it.
    EXPECT_EQ(Document::Depth(d->Root()), 10000u);
    std::vector<Node> nodes;
    ASSERT_FALSE(d->Select(*MustCompile("//e"), nodes));
    EXPECT_EQ(nodes.size(), 10000u);
    std::string out;
    ASSERT_FALSE(d->WriteChildren(d->Root(), out));
    // Every element holds something, so the written form equals the input byte for byte.
    EXPECT_EQ(out, deep);
    std::unique_ptr<Document> copy = Document::Empty({.max_depth = 20000, .max_bytes = 16 << 20});
    ASSERT_FALSE(copy->Select(*MustCompile("/*"), nodes));
    // AppendCopies checks the size alone, so the copy may lie one level deeper than its source,
    // below the nameless element.
    ASSERT_FALSE(copy->AppendCopies(nodes[0], *d));
    // Every element, nested in each other: each is removed once.
    ASSERT_FALSE(d->Select(*MustCompile("//e | //text()"), nodes));
    // The list holds 10001 handles, each inside the one before it. Taken backwards, the text goes
    // first and then one childless element at a time.
    d->RemoveAll(nodes);
    EXPECT_TRUE(d->Root().Children().empty());
    // One level more than the limit is refused.
    std::unique_ptr<Document> over;
    EXPECT_EQ(Document::Parse(Nested(10001), {}, over).Message(), "exceeded maximum XML nesting depth of 10000");
    // A query nested deeply is refused or compiled, never a crash.
    std::unique_ptr<Query> q;
    const std::string parens = std::string(2000, '(') + "1" + std::string(2000, ')');
    (void)Query::Compile(parens, q);
  });
}

}  // namespace
}  // namespace quarnel::tsl::xpath
