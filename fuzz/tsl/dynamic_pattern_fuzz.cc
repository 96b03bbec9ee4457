// A pattern, a replacement and a text taken from the input (separated by
// NUL bytes) run through replace_pattern with a pattern read from the
// record, as telemetry would give it: the call succeeds or fails, never
// crashes, and its call site's cache stays bounded. When the replacement
// holds no reference and the text is valid UTF-8, the result is RE2's own
// global replacement.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "component/component.h"
#include "internal/regexopts/regexopts.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/parser.h"
#include "tsl/testing/log_context.h"
#include "tsl/tslfuncs/pattern_editors.h"

namespace {

using quarnel::tsl::testing::LogContext;

std::string_view Next(std::string_view& rest) {
  size_t at = rest.find('\0');
  std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::tsl;
  static const Parser<LogContext> parser = [] {
    FactoryMap<LogContext> fns = testing::LogFunctions();
    fns["replace_pattern"] = tslfuncs::NewReplacePatternFactory<LogContext>();
    return *NewParser<LogContext>(std::move(fns), testing::ParseLogPath, component::TelemetrySettings{});
  }();
  static const auto stmt = *parser.ParseStatement(
      R"(replace_pattern(attributes["s"], attributes["p"], attributes["r"]))");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern = Next(rest);
  const std::string_view repl = Next(rest);
  const std::string_view text = rest;

  auto slice = tlog::NewLogRecordSlice();
  LogContext tctx{slice->AppendEmpty()};
  tcommon::Map attrs = tctx.record.Attributes();
  attrs.PutStr("s", text);
  attrs.PutStr("p", pattern);
  attrs.PutStr("r", repl);
  StatementResult<LogContext> r = stmt->Execute(BindingContext(), &tctx);

  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), regexopts::FromTelemetry());
  const bool plain = repl.find('$') == std::string_view::npos && repl.find('\\') == std::string_view::npos;
  if (!re.ok() || pattern.size() > regexopts::kMaxTelemetryPatternBytes) {
    if (!r.error) std::abort();
    return 0;
  }
  if (r.error) std::abort();
  std::string want(text);
  // Well-formed UTF-8 as Unicode defines it, byte by byte: RE2's own "."
  // also takes encoded surrogates (ED A0..BF xx), which the replacement
  // steps over a byte at a time like any other ill-formed sequence.
  static const RE2 valid_utf8 = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_dot_nl(true);
    return RE2(
        "(?:[\\x00-\\x7F]|[\\xC2-\\xDF][\\x80-\\xBF]|\\xE0[\\xA0-\\xBF][\\x80-\\xBF]|"
        "[\\xE1-\\xEC\\xEE\\xEF][\\x80-\\xBF]{2}|\\xED[\\x80-\\x9F][\\x80-\\xBF]|"
        "\\xF0[\\x90-\\xBF][\\x80-\\xBF]{2}|[\\xF1-\\xF3][\\x80-\\xBF]{3}|\\xF4[\\x80-\\x8F][\\x80-\\xBF]{2})*",
        o);
  }();
  if (!valid_utf8.ok()) std::abort();
  if (plain && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), valid_utf8)) {
    RE2::GlobalReplace(&want, re, re2::StringPiece(repl.data(), repl.size()));
    if (attrs.Get("s").first.Str() != want) std::abort();
  }
  return 0;
}
