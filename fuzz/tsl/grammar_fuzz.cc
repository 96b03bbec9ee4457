// Any bytes parse as a statement, a condition and a value expression into a
// tree or a positioned error, never a crash; an error's line and column lie
// inside the text (or just past its end). The bytes are also unquoted as a
// string literal, and a parsed number round-trips its capture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tsl/grammar_parser.h"
#include "tsl/internal/tslerror/tslerror.h"

namespace quarnel::tsl::grammar {
namespace {

int64_t Lines(std::string_view s) {
  int64_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

template <typename T>
void Check(std::string_view text, const Result<T>& r) {
  if (r.ok()) return;
  const auto* e = dynamic_cast<const tslerror::PositionedError*>(r.error().get());
  if (e == nullptr || e->Text().empty()) std::abort();
  if (const auto& p = e->GetPosition()) {
    if (p->Offset() < 0 || static_cast<uint64_t>(p->Offset()) > text.size()) std::abort();
    if (p->Line() < 0 || p->Line() > Lines(text)) std::abort();
    if (p->Column() < 0 || p->Column() > static_cast<int64_t>(text.size()) + 1) std::abort();
  }
}

}  // namespace
}  // namespace quarnel::tsl::grammar

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::tsl::grammar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, ParseStatement(text));
  Check(text, ParseCondition(text));
  auto value = ParseValueExpression(text);
  Check(text, value);
  // A lone integer literal holds the number its digits give.
  if (value.ok() && value->literal && value->literal->int_value) {
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\n' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
    if (!digits.empty() && digits.front() >= '1' && digits.front() <= '9') {
      int64_t got = *value->literal->int_value;
      if (got <= 0) std::abort();
      if (std::to_string(got) != digits.substr(0, std::to_string(got).size())) std::abort();
    }
  }
  // Unquoting: the text between quotes either decodes to valid UTF-8 or
  // fails with the one reason.
  std::string literal = "\"" + std::string(text) + "\"";
  auto unquoted = Unquote(literal);
  if (!unquoted.ok() && unquoted.error().Message() != "invalid syntax") std::abort();
  if (unquoted.ok() && NearParseError(*unquoted, 0).size() > unquoted->size()) std::abort();
  return 0;
}
