// XML converters: decoding XML text into maps, and XPath edits that return
// XML text.
//
//   NewParseXMLFactory<K>()                       ParseXML(Target) -> Map (tag, content, attributes, children)
//   NewParseSimplifiedXMLFactory<K>()             ParseSimplifiedXML(Target) -> Map (element names as keys)
//   NewGetXMLFactory<K>()                         GetXML(Target, XPath string)
//   NewInsertXMLFactory<K>()                      InsertXML(Target, XPath string, SubDocument)
//   NewRemoveXMLFactory<K>()                      RemoveXML(Target, XPath string)
//   NewConvertAttributesToElementsXMLFactory<K>() ConvertAttributesToElementsXML(Target, XPath optional string =
//   "//@*") NewConvertTextToElementsXMLFactory<K>()       ConvertTextToElementsXML(Target, XPath optional string = "/",
//                                                                          ElementName optional string = "value")
//
// Target and SubDocument are StringGetters; XPath texts are compiled when
// the statement is built ("invalid xpath: %w"). Errors per call: "parse
// xml: %w", "unmarshal xml: %w", "trailing bytes after parsing xml",
// "exceeded maximum XML nesting depth of 10000", "InsertXML XPath selected
// non-element: %q" (joined), the query's own error.
//
// Bounds: a document nested deeper than 10000 element levels (10001 below
// the document node) is refused by every converter, and every walk over a
// document is iterative, so no document costs a thread's stack. A result
// (an insertion into every element, too) is capped at kMaxXmlBytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::xpath {
class Query;
}

namespace quarnel::tsl::tslfuncs {

inline constexpr int kMaxXmlDepth = 10000;
inline constexpr size_t kMaxXmlBytes = 16 << 20;

namespace xmlfuncs {

using QueryPtr = std::shared_ptr<const xpath::Query>;

const std::vector<ParamSpec>& TargetParams();
const std::vector<ParamSpec>& XPathParams();
const std::vector<ParamSpec>& InsertParams();
const std::vector<ParamSpec>& AttributesParams();
const std::vector<ParamSpec>& TextParams();

Result<QueryPtr> ValidateXPath(std::string_view xpath);

Result<Val> ParseXML(std::string_view text);
Result<Val> ParseSimplifiedXML(std::string_view text);
Result<Val> GetXML(std::string_view text, const xpath::Query& q);
Result<Val> RemoveXML(std::string_view text, const xpath::Query& q);
// sub: the SubDocument getter's result, looked at once the target parsed.
Result<Val> InsertXML(std::string_view text, const xpath::Query& q, const Result<Text>& sub);
Result<Val> ConvertAttributesToElementsXML(std::string_view text, const xpath::Query& q);
// q null: the document itself.
Result<Val> ConvertTextToElementsXML(std::string_view text, const xpath::Query* q, const std::string& element);

// A converter over its Target alone, with `run` applied to the text.
template <class K, class Run>
FactoryPtr<K> NewTextFactory(std::string name, const std::vector<ParamSpec>& params, Run make_run) {
  using SG = std::shared_ptr<const StringGetter<K>>;
  return NewFactory<K>(
      name, params, [name, &params, make_run](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, params, name)) return e;
        auto run = make_run(*a);
        if (!run.ok()) return run.error();
        return ExprFunc<K>([target = a->Get<SG>(0), run = std::move(*run)](const Context& ctx, K* t) -> Result<Val> {
          Result<Text> s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return run(s->View());
        });
      });
}

using TextRun = std::function<Result<Val>(std::string_view)>;
Result<TextRun> WithXPath(const Arguments& a, Result<Val> (*f)(std::string_view, const xpath::Query&),
                          std::string_view fallback);
Result<TextRun> TextToElements(const Arguments& a);

}  // namespace xmlfuncs

template <class K>
FactoryPtr<K> NewParseXMLFactory() {
  return xmlfuncs::NewTextFactory<K>("ParseXML", xmlfuncs::TargetParams(), [](const Arguments&) {
    return Result<xmlfuncs::TextRun>(xmlfuncs::TextRun(xmlfuncs::ParseXML));
  });
}
template <class K>
FactoryPtr<K> NewParseSimplifiedXMLFactory() {
  return xmlfuncs::NewTextFactory<K>("ParseSimplifiedXML", xmlfuncs::TargetParams(), [](const Arguments&) {
    return Result<xmlfuncs::TextRun>(xmlfuncs::TextRun(xmlfuncs::ParseSimplifiedXML));
  });
}
template <class K>
FactoryPtr<K> NewGetXMLFactory() {
  return xmlfuncs::NewTextFactory<K>("GetXML", xmlfuncs::XPathParams(),
                                     [](const Arguments& a) { return xmlfuncs::WithXPath(a, xmlfuncs::GetXML, ""); });
}
template <class K>
FactoryPtr<K> NewRemoveXMLFactory() {
  return xmlfuncs::NewTextFactory<K>("RemoveXML", xmlfuncs::XPathParams(), [](const Arguments& a) {
    return xmlfuncs::WithXPath(a, xmlfuncs::RemoveXML, "");
  });
}
template <class K>
FactoryPtr<K> NewConvertAttributesToElementsXMLFactory() {
  return xmlfuncs::NewTextFactory<K>(
      "ConvertAttributesToElementsXML", xmlfuncs::AttributesParams(),
      [](const Arguments& a) { return xmlfuncs::WithXPath(a, xmlfuncs::ConvertAttributesToElementsXML, "//@*"); });
}
template <class K>
FactoryPtr<K> NewConvertTextToElementsXMLFactory() {
  return xmlfuncs::NewTextFactory<K>("ConvertTextToElementsXML", xmlfuncs::TextParams(),
                                     [](const Arguments& a) { return xmlfuncs::TextToElements(a); });
}

template <class K>
FactoryPtr<K> NewInsertXMLFactory() {
  namespace xf = xmlfuncs;
  using SG = std::shared_ptr<const StringGetter<K>>;
  return NewFactory<K>(
      "InsertXML", xf::InsertParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, xf::InsertParams(), "InsertXML")) return e;
        Result<xf::QueryPtr> q = xf::ValidateXPath(a->Get<std::string>(1));
        if (!q.ok()) return q.error();
        return ExprFunc<K>(
            [target = a->Get<SG>(0), q = *q, sub = a->Get<SG>(2)](const Context& ctx, K* t) -> Result<Val> {
              Result<Text> s = target->Get(ctx, t);
              if (!s.ok()) return s.error();
              return xf::InsertXML(s->View(), *q, sub->Get(ctx, t));
            });
      });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kXmlDocs[] = {
    {"ParseXML", "Parses an XML document into a map of its root element: tag, attributes, content and children.",
     R"(ParseXML("<a x='1'>hi</a>"))", R"({"attributes":{"x":"1"},"content":"hi","tag":"a"})"},
    {"ParseSimplifiedXML", "Parses an XML document into a map keyed by element names.",
     R"(ParseSimplifiedXML("<a><b>1</b><c>2</c></a>"))", R"({"a":{"b":"1","c":"2"}})"},
    {"GetXML", "The elements an XPath selects, as XML text.", R"(GetXML("<a><b>1</b><c>2</c></a>", "/a/b"))",
     R"("<b>1</b>")"},
    {"InsertXML", "The document with SubDocument inserted into every element an XPath selects.",
     R"(InsertXML("<a></a>", "/a", "<b/>"))", R"("<a><b></b></a>")"},
    {"RemoveXML", "The document without the nodes an XPath selects.", R"(RemoveXML("<a><b/><c/></a>", "/a/b"))",
     R"("<a><c></c></a>")"},
    {"ConvertAttributesToElementsXML",
     "The document with the attributes an XPath selects (all by default) turned into child elements.",
     R"(ConvertAttributesToElementsXML("<a x='1'/>"))", R"("<a><x>1</x></a>")"},
    {"ConvertTextToElementsXML",
     "The document with the text of mixed-content elements wrapped in elements (named value by default).",
     R"(ConvertTextToElementsXML("<a>hi<b/></a>"))", R"("<a><value>hi</value><b></b></a>")"},
};

}  // namespace quarnel::tsl::tslfuncs
