// The JSON, key-value, CSV and URI log parsers on any input. The first byte
// picks the parser and its settings; the rest is the text. Every parse ends
// with a value or an error. A JSON object the whole-text reader accepts is
// also accepted by the first-value reader of the integer mode, and the JSON
// parser writing an object straight into attributes that already hold
// members gives what merging the parsed map gives (same members, same
// order), or leaves them as they were on an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumbra/operator/parser/csv/parser.h"
#include "lumbra/operator/parser/jsonarray/parser.h"
#include "lumbra/operator/parser/jsonparser/parser.h"
#include "lumbra/operator/parser/keyvalue/parser.h"
#include "lumbra/operator/parser/uri/parser.h"

namespace {

using namespace quarnel;

template <typename P, typename C>
P* BuildParser(const C& cfg) {
  static operators::OperatorPtr keep[16];
  static int n = 0;
  auto built = cfg.Build({});
  if (!built.ok()) std::abort();
  keep[n++ % 16] = built.value();
  return dynamic_cast<P*>(built.value().get());
}

parser::csv::Parser* Csv(int variant) {
  static parser::csv::Parser* parsers[4] = {};
  if (parsers[variant] == nullptr) {
    parser::csv::Config c = parser::csv::NewConfig();
    c.header = variant == 3 ? "a;b;c" : "a,b,c";
    c.lazy_quotes = variant == 1;
    c.ignore_quotes = variant == 2;
    if (variant == 3) c.delimiter = ";";
    parsers[variant] = BuildParser<parser::csv::Parser>(c);
  }
  return parsers[variant];
}

parser::keyvalue::Parser* KeyValue(int variant) {
  static parser::keyvalue::Parser* parsers[2] = {};
  if (parsers[variant] == nullptr) {
    parser::keyvalue::Config c = parser::keyvalue::NewConfig();
    if (variant == 1) {
      c.delimiter = "::";
      c.pair_delimiter = "||";
    }
    parsers[variant] = BuildParser<parser::keyvalue::Parser>(c);
  }
  return parsers[variant];
}

parser::jsonparser::Parser* Json() {
  static parser::jsonparser::Parser* built = BuildParser<parser::jsonparser::Parser>(parser::jsonparser::NewConfig());
  return built;
}

// Attributes an entry may hold before its parser runs: one key a document
// may repeat, one it rarely has.
entry::Map Before() { return entry::Map{{"a", entry::Value("x")}, {"log.file.name", entry::Value("f.log")}}; }

bool SameInOrder(const entry::Map& x, const entry::Map& y) {
  if (x.size() != y.size()) return false;
  auto i = x.begin();
  for (auto j = y.begin(); j != y.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

parser::uri::Parser* Uri() {
  static parser::uri::Parser* built = BuildParser<parser::uri::Parser>(parser::uri::NewConfig());
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  entry::Value value(text);
  switch (data[0] % 5) {
    case 0: {
      auto whole = parser::jsonparser::ParseObject(text, false);
      auto first = parser::jsonparser::ParseObject(text, true);
      if (whole.ok() && !first.ok()) std::abort();
      entry::Map into = Before();
      Error err = Json()->ParseInto(value, into);
      if (whole.ok() != !err) std::abort();
      entry::Map merged = Before();
      if (whole.ok()) merged.Merge(std::move(whole).value());
      if (!SameInOrder(into, merged)) std::abort();
      break;
    }
    case 1: (void)parser::jsonarray::ParseElements(text); break;
    case 2: (void)KeyValue((data[0] >> 3) & 1)->Parse(value); break;
    case 3: (void)Csv((data[0] >> 3) & 3)->RowFunc({"a", "b", "c"})(value); break;
    default: (void)Uri()->Parse(value); break;
  }
  return 0;
}
