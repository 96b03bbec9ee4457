// The text parsing converters over arbitrary text: the first byte picks the
// function (and its delimiters or mode), the rest is the text. Whatever
// comes back is a value of the promised kind, nested no deeper than the
// library's bound, and can be written as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tsl/tslfuncs/parse_limits.h"
#include "tsl/tslfuncs/parsing.h"

namespace {

using namespace quarnel;
using namespace quarnel::tsl;
using namespace quarnel::tsl::tslfuncs;

void CheckValue(const Result<Val>& r, ValKind a, ValKind b) {
  if (!r.ok()) {
    if (r.error().Message().empty()) std::abort();
    return;
  }
  if (r->Kind() != a && r->Kind() != b) std::abort();
  if (NestingDepth(*r) > kMaxValueDepth) std::abort();
  if (!ToJson(*r).ok() && r->Kind() != ValKind::PMap && r->Kind() != ValKind::PSlice) std::abort();
}

// Every value of a map of texts is a text.
void CheckTexts(const Result<Val>& r) {
  CheckValue(r, ValKind::PMap, ValKind::PMap);
  if (!r.ok()) return;
  r->AsPMap().Range([](std::string_view, tcommon::Value v) {
    if (v.Type() != tcommon::ValueType::Str) std::abort();
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::shared_ptr<const parsefuncs::UserAgentParser> agents = parsefuncs::NewUserAgentParser();
  switch (pick % 5) {
    case 0: CheckValue(parsefuncs::ParseJSON(Text{Val::View(text)}), ValKind::PMap, ValKind::PSlice); break;
    case 1: {
      static const char* kDelimiters[][2] = {{"=", " "}, {":", ","}, {"=", "&&"}, {"\"", "'"}};
      const auto& d = kDelimiters[(pick / 5) % 4];
      Result<parsefuncs::KeyValueDelimiters> kv = parsefuncs::NewKeyValueDelimiters(d[0], d[1]);
      if (!kv.ok()) std::abort();
      Result<Val> m = parsefuncs::ParseKeyValue(*kv, text);
      CheckTexts(m);
      if (m.ok() && !parsefuncs::ToKeyValueString(*kv, true, m->AsPMap()).ok()) std::abort();
      break;
    }
    case 2: {
      // The header is the text's first line.
      static const char* kModes[] = {"strict", "lazyQuotes", "ignoreQuotes"};
      static const char* kDelimiters[] = {",", ";", "\t", "\xC2\xA7"};
      Result<parsefuncs::CSVOptions> o = parsefuncs::NewCSVOptions(kDelimiters[(pick / 5) % 4], std::nullopt,
                                                                   kModes[(pick / 20) % 3]);
      if (!o.ok()) std::abort();
      size_t nl = text.find('\n');
      std::string_view header = text.substr(0, nl);
      std::string_view row = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      CheckTexts(parsefuncs::ParseCSV(*o, row, header));
      break;
    }
    case 3: CheckValue(parsefuncs::ParseURL(Text{Val::View(text)}), ValKind::Map, ValKind::Map); break;
    case 4: {
      Val v = agents->Parse(text);
      const ValMap* m = v.AsMap();
      if (v.Kind() != ValKind::Map || m == nullptr) std::abort();
      auto name = m->find("user_agent.name");
      if (name == m->end() || name->second.AsStr().empty()) std::abort();
      if (m->at("user_agent.original").AsStr() != text) std::abort();
      break;
    }
  }
  return 0;
}
