/*
 * Runs the XML converters as expressions and compares the rendered result or error text. Most
 * tests hand a table of cases to Check, which builds a parser from XmlFactories and evaluates each
 * expression. The later tests work at the bounds: nesting depth on a small stack, the cap on the
 * size of a result, and a document of over a million bytes. Errors found while an expression is
 * built start with "bind: ", those found while it runs with "run: ".
 */
#include "tsl/tslfuncs/xml.h"

#include <gtest/gtest.h>

#include <thread>

#include "tsl/tslfuncs/eval_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Eval;
using testing::K;

// A converter missing from this list can't be called in any expression here and also escapes the
// argument record test at the end, which loops over the same list.
std::vector<FactoryPtr<K>> XmlFactories() {
  return {NewParseXMLFactory<K>(),
          NewParseSimplifiedXMLFactory<K>(),
          NewGetXMLFactory<K>(),
          NewInsertXMLFactory<K>(),
          NewRemoveXMLFactory<K>(),
          NewConvertAttributesToElementsXMLFactory<K>(),
          NewConvertTextToElementsXMLFactory<K>()};
}

struct Case {
  std::string text;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  Parser<K> p = testing::MakeParser(XmlFactories());
  // The expression is added to the failure message, as the tables share this one line and its
  // number would not tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

// The trailing cases reach different checks. "<a/>x" fails because it doesn't end in '>',
// "<a/>x/>" because the root's tag ends before the text does, and "<a></a><b/>" because a second
// node stands behind the root. "<a></a>x</a>" gets no further than the parser, which meets an end
// tag with nothing open.
TEST(ParseXML, Elements) {
  Check({
      {R"(ParseXML("<a id=\"1\">hi<b/></a>"))",
       R"({"attributes":{"id":"1"},"children":[{"tag":"b"}],"content":"hi","tag":"a"})"},
      // Text split by children is joined, each piece trimmed; CDATA counts.
      {R"(ParseXML("<a> x <c/> y <![CDATA[<z>]]></a>"))",
       R"({"children":[{"tag":"c"}],"content":"xy\u003cz\u003e","tag":"a"})"},
      // Local names; the later of two attributes with one local name wins.
      {R"(ParseXML("<n:a xmlns:n=\"u\" n:k=\"1\" k=\"2\"><n:b>t</n:b></n:a>"))",
       R"({"attributes":{"k":"2","n":"u"},"children":[{"content":"t","tag":"b"}],"tag":"a"})"},
      {R"(ParseXML("<?xml version=\"1.0\"?><!-- c --><a>&lt;&amp;&#65;</a>"))",
       R"({"content":"\u003c\u0026A","tag":"a"})"},
      {R"(ParseXML("<a><b><c>1</c></b><b/></a>"))",
       R"({"children":[{"children":[{"content":"1","tag":"c"}],"tag":"b"},{"tag":"b"}],"tag":"a"})"},
      // Anything after the root element, even a line feed.
      {R"(ParseXML("<a></a>\n"))", "run: trailing bytes after parsing xml"},
      {R"(ParseXML("<a></a><b/>"))", "run: trailing bytes after parsing xml"},
      {R"(ParseXML("<a/>x"))", "run: trailing bytes after parsing xml"},
      {R"(ParseXML("<a/>x/>"))", "run: trailing bytes after parsing xml"},
      {R"(ParseXML("<a></a>x</a>"))", "run: unmarshal xml: decode next token: Start-end tags mismatch at offset 10"},
      // A greater-than sign in an attribute of an empty root is no end.
      {R"(ParseXML("<?xml version=\"1.0\"?>\n<!-- <b/> --><a x=\">\"/>"))",
       R"({"attributes":{"x":"\u003e"},"tag":"a"})"},
      {R"(ParseXML("<a x='/>'></a>"))", R"({"attributes":{"x":"/\u003e"},"tag":"a"})"},
      {R"(ParseXML("<a></a><!-- c -->"))", "run: trailing bytes after parsing xml"},
      {R"(ParseXML(""))", "run: unmarshal xml: decode next token: no element"},
      {R"(ParseXML("<a><b></a>"))", "run: unmarshal xml: decode next token: Start-end tags mismatch at offset 8"},
      {R"(ParseXML("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>"))",
       "run: unmarshal xml: decode next token: encoding \"ISO-8859-1\" declared, only UTF-8 is read"},
      {R"(ParseXML(attributes["i"]))", "run: expected string but got int64"},
  });
}

// In the list cases every <b> counts towards making a list, but only those with content are kept.
// In <b><d/></b> a map is made for b, gets nothing from the empty d, and is taken out again, which
// leaves a list of one item.
TEST(ParseSimplifiedXML, ElementNamesAsKeys) {
  Check({
      {R"(ParseSimplifiedXML("<Log><User><ID>00001</ID><Name>Joe</Name></User><Text>hi</Text></Log>"))",
       R"({"Log":{"Text":"hi","User":{"ID":"00001","Name":"Joe"}}})"},
      // Repeated names make a list; empty elements are not added to it.
      {R"(ParseSimplifiedXML("<a><b>1</b><b></b><b>2</b></a>"))", R"({"a":{"b":["1","2"]}})"},
      {R"(ParseSimplifiedXML("<a><b><c>1</c></b><b><d/></b></a>"))", R"({"a":{"b":[{"c":"1"}]}})"},
      // Attributes are lost, and so is text beside child elements.
      {R"(ParseSimplifiedXML("<a><b x=\"1\"/><c>t<d>u</d></c></a>"))", R"({"a":{"c":{"d":"u"}}})"},
      {R"(ParseSimplifiedXML("<a x=\"1\"></a>"))", "{}"},
      {R"(ParseSimplifiedXML("<a><![CDATA[raw]]></a>"))", R"({"a":"raw"})"},
      {R"(ParseSimplifiedXML("<a><!--only a comment--></a>"))", "{}"},
      {R"(ParseSimplifiedXML("<a>"))", "run: parse xml: Start-end tags mismatch at offset 2"},
      {R"(ParseSimplifiedXML(""))", "run: parse xml: no element"},
  });
}

// Expected node texts from xmllint --xpath on the same documents (which
// writes the nodes of a set on separate lines; here they stand together).
TEST(GetXML, SelectedNodes) {
  // The backslashes are meant for the expression parser, which reads the document as a quoted
  // string. Cases whose path contains text() or node() need the R"q(...)q" form, because the )" in
  // them would end a plain raw literal. The path b[2] counts b elements only, so it means the one
  // with id 2 although c stands between them. A path that doesn't compile fails at "bind: ", while
  // count(/a) compiles and fails at "run: ", as it yields a number.
  const std::string doc = R"("<a><b id=\"1\">x</b><c>no</c><b id=\"2\">y &amp; z</b></a>")";
  Check({
      {"GetXML(" + doc + R"(, "/a/b"))", R"("<b id="1">x</b><b id="2">y &amp; z</b>")"},
      {"GetXML(" + doc + R"q(, "/a/b/text()"))q", R"q("xy &amp; z")q"},
      {"GetXML(" + doc + R"(, "/a/b[@id='2']"))", R"("<b id="2">y &amp; z</b>")"},
      {"GetXML(" + doc + R"(, "/a/b[2]/@id"))", R"("2")"},
      {R"(GetXML("<a k=\"&lt;'&quot;\"/>", "/a/@k"))", R"("&lt;&#39;&#34;")"},
      {R"q(GetXML("<s><![CDATA[<raw>]]></s>", "/s/node()"))q", R"q("&lt;raw&gt;")q"},
      {R"q(GetXML("<a><!--c--><?p q?></a>", "/a/node()"))q", R"q("")q"},
      {"GetXML(" + doc + R"(, "/nothing"))", R"("")"},
      {R"(GetXML("", "/a"))", R"("")"},
      {R"(GetXML("not xml", "/a"))", "run: parse xml: no element"},
      {R"(GetXML("<a/>", "/a["))",
       "bind: 1:1: couldn't create function: invalid xpath: Unrecognized node test at offset 3"},
      {R"q(GetXML("<a/>", "count(/a)"))q", "run: query does not select nodes"},
  });
}

// Positions refer to the tree before any removal: in /a/node()[3] the element b is 1, the comment
// 2 and the CDATA section 3, although the same query also selects the comment. The text of b goes
// but b stays, giving <b></b>. With a space before the declaration, the declaration is missing
// from the output.
TEST(RemoveXML, SelectedNodes) {
  Check({
      // Nothing selected: the document written again.
      {R"(RemoveXML("<a><b/>it's</a>", "/x"))", R"("<a><b></b>it&#39;s</a>")"},
      {R"(RemoveXML("<?xml version=\"1.0\"?><a/>", "/x"))", R"("<?xml version="1.0"?><a></a>")"},
      {R"(RemoveXML(" <?xml version=\"1.0\"?><a/>", "/x"))", R"("<a></a>")"},
      {R"(RemoveXML("<a><b><c/></b><d>t</d></a>", "/a/b"))", R"("<a><d>t</d></a>")"},
      {R"q(RemoveXML("<a><b>t</b><!--c--><![CDATA[d]]></a>", "/a/b/text() | /a/comment() | /a/node()[3]"))q",
       R"("<a><b></b></a>")"},
      {R"(RemoveXML("<a x=\"1\" y=\"2\"/>", "/a/@x"))", R"("<a y="2"></a>")"},
      {R"(RemoveXML("<a><b/><b/></a>", "//b"))", R"("<a></a>")"},
      {R"(RemoveXML("", "//b"))", R"("")"},
  });
}

// A sub-document may have several top-level elements, and each selected element gets its own copy
// of all of them. An empty target is accepted, whereas a sub-document of plain text fails to parse
// for want of an element. Two selected attributes give two messages joined by a line feed.
TEST(InsertXML, SubDocuments) {
  Check({
      {R"(InsertXML("", "/", "<s>1</s>"))", R"("<s>1</s>")"},
      {R"(InsertXML("<a><b/><b/></a>", "//b", "<s/><t/>"))", R"("<a><b><s></s><t></t></b><b><s></s><t></t></b></a>")"},
      {R"(InsertXML("<a/>", "/", "<s/>"))", R"("<a></a><s></s>")"},
      {R"q(InsertXML("<a>t</a>", "/a/text()", "<s/>"))q", R"q(run: InsertXML XPath selected non-element: "t")q"},
      {R"(InsertXML("<a x=\"1\" y=\"2\"/>", "/a/@*", "<s/>"))",
       "run: InsertXML XPath selected non-element: \"x\"\nInsertXML XPath selected non-element: \"y\""},
      {R"(InsertXML("<a/>", "/a", "text only"))", "run: parse xml: no element"},
      {R"(InsertXML("<a", "/a", "<s/>"))", "run: parse xml: Error parsing start element tag at offset 1"},
      {R"(InsertXML("<a/>", "/a", attributes["missing"]))", "run: expected string but got nil"},
      // A declaration stands only at the top of a document: inserted into an
      // element, it is left out.
      {R"(InsertXML("<a/>", "/a", "<?xml version=\"1.0\"?><s/>"))", R"("<a><s></s></a>")"},
  });
}

// An empty path acts like an omitted one, so "" here selects all attributes. The declaration
// xmlns:n stays where it is, because XPath doesn't count namespace declarations as attributes,
// while n:y becomes an element named y.
TEST(ConvertXML, AttributesAndTextToElements) {
  Check({
      {R"(ConvertAttributesToElementsXML("<a x=\"1\"><b/></a>"))", R"("<a><b></b><x>1</x></a>")"},
      {R"(ConvertAttributesToElementsXML("<a x=\"1\" n:y=\"&lt;\" xmlns:n=\"u\"><b z=\"3\"/></a>", ""))",
       R"("<a xmlns:n="u"><b><z>3</z></b><x>1</x><y>&lt;</y></a>")"},
      {R"(ConvertAttributesToElementsXML("<a x=\"1\" y=\"2\"/>", "/a/@y"))", R"("<a x="1"><y>2</y></a>")"},
      {R"(ConvertAttributesToElementsXML("<a x=\"1\"/>", "/nothing"))", R"("<a x="1"></a>")"},
      {R"(ConvertAttributesToElementsXML(""))", "run: parse xml: no element"},
      {R"(ConvertTextToElementsXML("<a>t<b/></a>"))", R"("<a><value>t</value><b></b></a>")"},
      {R"(ConvertTextToElementsXML("<a>t</a>"))", R"("<a>t</a>")"},
      {R"(ConvertTextToElementsXML("<a>t<b/>u<![CDATA[c]]><!--k--></a>", "", "v"))",
       R"("<a><v>t</v><b></b><v>u</v><![CDATA[c]]><!--k--></a>")"},
      {R"(ConvertTextToElementsXML("<r><a>t<b/></a><c>u<d/></c></r>", "/r/c", "v"))",
       R"("<r><a>t<b></b></a><c><v>u</v><d></d></c></r>")"},
      // White space between elements is text too.
      {R"(ConvertTextToElementsXML("<a>\n <b/>\n</a>"))", "\"<a><value>\n </value><b></b><value>\n</value></a>\""},
      {R"(ConvertTextToElementsXML("<a>t<b>u<c/></b></a>", "//*"))",
       R"("<a><value>t</value><b><value>u</value><c></c></b></a>")"},
      {R"(ConvertTextToElementsXML(""))", "run: parse xml: no element"},
      {R"(ConvertTextToElementsXML("<a/>", "]"))",
       "bind: 1:1: couldn't create function: invalid xpath: Unrecognized node test at offset 0"},
  });
}

// Builds the elements inside one another: Nested(2, "t") is <e><e>t</e></e>. The leaf may itself
// add a level, which the depth limits in the tests have to allow for.
std::string Nested(int levels, std::string_view leaf = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<e>";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "</e>";
  return s;
}

// "ok" or the error of text; the value itself is not walked (the value
// walks stop at their own, smaller, nesting limit).
std::string RunOnly(const Parser<K>& p, const std::string& text) {
  auto e = p.ParseValueExpression(text);
  if (!e.ok()) return "bind: " + e.error().Message();
  // The slice owns the record that ctx refers to, so it has to stay alive until the evaluation is
  // over.
  auto slice = tlog::NewLogRecordSlice();
  K ctx{slice->AppendEmpty()};
  Result<Val> v = (*e)->Eval(Context::Background(), &ctx);
  return v.ok() ? "ok" : "run: " + v.error().Message();
}

// 10,000 levels on a thread with a 1 MiB stack (an eighth of a pipeline
// thread's): the walks keep their state on the heap, and deeper documents
// are refused by every converter.
TEST(XmlConverters, DeepDocumentsOnASmallStack) {
  Parser<K> p = testing::MakeParser(XmlFactories());
  auto expr = [&](std::string_view fn, const std::string& doc, std::string_view rest = "") {
    return std::string(fn) + "(\"" + doc + "\"" + std::string(rest) + ")";
  };
  // 10,000 e elements and the f inside them make 10,001 levels, the deepest document the parser
  // accepts.
  const std::string ok = Nested(10000, "<f>x</f>");
  // One level more than the parser accepts, so refusal is expected from whichever converter is
  // given it.
  const std::string over = Nested(10002, "x");
  std::vector<std::pair<std::string, std::string>> results;
  // pthread_create passes a single void* to its thread function; this struct carries the capturing
  // lambda through it.
  struct Job {
    std::function<void()> run;
  } job{[&] {
    for (std::string_view fn : {"ParseXML", "ParseSimplifiedXML", "ConvertTextToElementsXML"}) {
      // Uses exactly 10,000 levels and not the ok document: ConvertTextToElementsXML counts from
      // the document node, and would find f at depth 10,001 and refuse it.
      results.emplace_back(std::string(fn) + " ok", RunOnly(p, expr(fn, Nested(10000, "t"))));
      results.emplace_back(std::string(fn) + " over", RunOnly(p, expr(fn, over)));
    }
    results.emplace_back("ConvertTextToElementsXML mixed",
                         RunOnly(p, expr("ConvertTextToElementsXML", Nested(9999, "t<g/>"), ", \"//*\"")));
    // Eval can render these results because they are flat strings, however deep the document was.
    results.emplace_back("GetXML", Eval(p, expr("GetXML", ok, ", \"//f\"")));
    // All the selected elements lie on one chain, so the removal has to cope with nodes whose
    // ancestors are removed as well. Nothing is left to write, hence the empty string.
    results.emplace_back("RemoveXML", Eval(p, expr("RemoveXML", ok, ", \"//e\"")));
    results.emplace_back("InsertXML over", Eval(p, expr("InsertXML", over, ", \"/\", \"<s/>\"")));
  }};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size is the reason for using pthreads directly, as std::thread has no way to set it.
  // A walk that recursed once per level would have about 100 bytes for each of the 10,000 levels.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* j) -> void* {
                  // The lambda captures nothing, which is what lets it convert to the plain
                  // function pointer that pthread_create takes.
                  static_cast<Job*>(j)->run();
                  return nullptr;
                },
                &job),
            0);
  // The thread uses p, job and results from this function's frame, so it must be finished before
  // results is read or the frame is left.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  const std::string nesting = "exceeded maximum XML nesting depth of 10000";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ParseXML ok", "ok"},
      {"ParseXML over", "run: unmarshal xml: " + nesting},
      {"ParseSimplifiedXML ok", "ok"},
      {"ParseSimplifiedXML over", "run: " + nesting},
      {"ConvertTextToElementsXML ok", "ok"},
      {"ConvertTextToElementsXML over", "run: " + nesting},
      {"ConvertTextToElementsXML mixed", "ok"},
      {"GetXML", R"("<f>x</f>")"},
      {"RemoveXML", R"("")"},
      {"InsertXML over", "run: parse xml: " + nesting},
  };
  // Compared as a whole, so the entries in want must stand in the order in which the job adds its
  // results.
  EXPECT_EQ(results, want);
}

// The two inputs are small and only their product is large. A copy is 10,007 bytes, so 2,000
// copies need 20,014,000 against a cap of 16,777,216, which has room for at most 1,676 of them.
// The run must therefore fail partway through the insertions, with an error and no shortened
// document.
TEST(XmlConverters, InsertionIntoEveryElementIsCapped) {
  Parser<K> p = testing::MakeParser(XmlFactories());
  // 2,000 elements, each receiving a copy of a 10 KB sub-document: 20 MB.
  std::string doc = "<r>";
  for (int i = 0; i < 2000; ++i) doc += "<e/>";
  doc += "</r>";
  const std::string sub = "<s>" + std::string(10000, 'x') + "</s>";
  EXPECT_EQ(Eval(p, "InsertXML(\"" + doc + "\", \"//e\", \"" + sub + "\")"), "run: result exceeds 16777216 bytes");
  // Under the cap the same insertion is done.
  EXPECT_EQ(Eval(p, "InsertXML(\"<r><e/><e/></r>\", \"//e\", \"" + sub + "\")"),
            "\"<r><e>" + sub + "</e><e>" + sub + "</e></r>\"");
}

// A body of about 1 MiB: 20,000 records of one log document.
TEST(XmlConverters, LargeDocument) {
  Parser<K> p = testing::MakeParser(XmlFactories());
  std::string doc = "<log>";
  std::string texts;
  for (int i = 0; i < 20000; ++i) {
    const std::string t = "entry " + std::to_string(i) + std::string(30, '.');
    // A record takes 48 characters plus its number twice, so the whole document comes to roughly
    // 1.14 million bytes, above the minimum asserted below.
    doc += "<r n=\"" + std::to_string(i) + "\">" + t + "</r>";
    // The texts are collected in the same loop, since GetXML writes selected text nodes in
    // document order with nothing between them.
    texts += t;
  }
  doc += "</log>";
  ASSERT_GT(doc.size(), 1000000u);
  // The document is supplied as an attribute of the record, so its quotes need no escaping as they
  // would inside an expression.
  auto fill = [&](tcommon::Map m) { m.PutStr("doc", doc); };
  EXPECT_EQ(testing::EvalWith(p, R"q(GetXML(attributes["doc"], "/log/r/text()"))q", fill), "\"" + texts + "\"");
  EXPECT_EQ(testing::EvalWith(p, R"(RemoveXML(attributes["doc"], "/log/r"))", fill), R"("<log></log>")");
  const std::string simple = testing::EvalWith(p, R"(ParseSimplifiedXML(attributes["doc"]))", fill);
  // All 20,000 records share the name r and so form one list of strings, without their n
  // attributes. Only the start is compared.
  const std::string simple_start = R"({"log":{"r":["entry 0....)";
  EXPECT_EQ(simple.substr(0, simple_start.size()), simple_start);
  const std::string full = testing::EvalWith(p, R"(ParseXML(attributes["doc"]))", fill);
  // Here the n attribute is kept. The root has neither attributes nor text of its own, so its map
  // begins with children.
  const std::string full_start = R"({"children":[{"attributes":{"n":"0"},"content":"entry 0....)";
  EXPECT_EQ(full.substr(0, full_start.size()), full_start);
}

TEST(XmlConverters, RefuseAnotherArgumentRecord) {
  // Creates every function with a record holding one unrelated parameter. The message depends on
  // the function's name alone, so it is built from Name() and a newly listed converter is covered
  // without another line here.
  for (const auto& f : XmlFactories()) {
    EXPECT_EQ(testing::CreateWith(f, {{"Other", "Getter"}}),
              f->Name() + "Factory args must be of type *" + f->Name() + "Arguments");
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
