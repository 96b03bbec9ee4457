// The XML converters over arbitrary XML: the first line is an XPath, the
// rest a document (and, after a form feed, a sub-document). Every converter
// runs; each either fails or returns a value within the size cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tsl/tslfuncs/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::tsl::tslfuncs;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view query = in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::string_view sub = "<s/>";
  if (const size_t ff = text.find('\f'); ff != std::string_view::npos) {
    sub = text.substr(ff + 1);
    text = text.substr(0, ff);
  }
  auto check = [](const Result<tsl::Val>& r) {
    if (r.ok() && r->Kind() == tsl::ValKind::Str && r->AsStr().size() > kMaxXmlBytes) std::abort();
  };
  (void)xmlfuncs::ParseXML(text);
  (void)xmlfuncs::ParseSimplifiedXML(text);
  Result<xmlfuncs::QueryPtr> q = xmlfuncs::ValidateXPath(query);
  check(xmlfuncs::ConvertTextToElementsXML(text, nullptr, "value"));
  if (!q.ok()) return 0;
  check(xmlfuncs::GetXML(text, **q));
  check(xmlfuncs::RemoveXML(text, **q));
  check(xmlfuncs::InsertXML(text, **q, Result<tsl::Text>(tsl::Text{tsl::Val::View(sub)})));
  check(xmlfuncs::ConvertAttributesToElementsXML(text, **q));
  check(xmlfuncs::ConvertTextToElementsXML(text, q->get(), "v"));
  return 0;
}
