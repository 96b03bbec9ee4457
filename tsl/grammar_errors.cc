// What the user sees when a text does not parse: one positioned error per
// text, with the kind of text, the near text and the grammar's reason.
#include <optional>
#include <string>

#include "tsl/grammar_parser.h"
#include "tsl/internal/tslerror/tslerror.h"

namespace quarnel::tsl::grammar {
namespace {

using tslerror::PositionedError;

// The position of the first PositionedError in cause's chain, else of the
// first grammar error in it.
std::optional<LexerPosition> ErrorPosition(const Error& cause) {
  if (const auto* e = As<PositionedError>(cause)) return tslerror::AsLexerPosition(e->GetPosition());
  if (const auto* g = As<GrammarError>(cause)) return g->Pos();
  return std::nullopt;
}

std::string FormatErrorWithPosition(std::string_view kind, std::string_view text, const Error& cause,
                                    const LexerPosition& pos) {
  std::string reason;
  // Only the outermost node is tested here, unlike the chain search in ErrorPosition. Its Text
  // leaves out the position, which the wrapping error prints in front; any other outer error gives
  // its whole message, so words such as "while binding:" are kept.
  if (const auto* p = dynamic_cast<const PositionedError*>(cause.get())) {
    reason = p->Text();
  } else if (const auto* g = dynamic_cast<const GrammarError*>(cause.get())) {
    reason = g->Text();
  } else {
    reason = cause.Message();
  }
  std::string near = NearParseError(text, pos.offset);
  if (!near.empty()) return fmt::format("{} failed to parse near `{}`: {}", kind, near, reason);
  return fmt::format("{} failed to parse: {}", kind, reason);
}

std::string FormatSyntaxError(std::string_view kind, std::string_view text, const UnexpectedTokenError& err) {
  const std::string message = err.Text();
  std::string expected;
  // The expectation is cut out of the token error's own wording, so the two must agree on
  // "(expected ". The space is added here because the formats below end in a bare colon, which
  // then closes the message when nothing was expected.
  if (size_t at = message.find("(expected "); at != std::string::npos) expected = " " + message.substr(at);
  std::string near = NearParseError(text, err.Pos().offset);
  if (!near.empty()) return fmt::format("{} has invalid syntax near `{}`:{}", kind, near, expected);
  return fmt::format("{} has invalid syntax:{}", kind, expected);
}

// The node of cause's chain that holds the checks' failures.
Error FindCustomError(const Error& e) {
  // Searches depth first and returns the Error itself rather than a pointer to its content, since
  // the wrapper needs an Error as its cause. The argument must not be empty.
  if (dynamic_cast<const GrammarCustomError*>(e.get())) return e;
  for (const Error& child : e.get()->Unwrap()) {
    if (Error found = FindCustomError(child)) return found;
  }
  return {};
}

Error Wrapper(std::string message, const LexerPosition& pos, const Error& err) {
  auto [position, inner] = tslerror::PositionAndMessage(pos, err);
  return Error::Make<PositionedError>(std::move(message), position, err);
}

}  // namespace

Error FormatParseError(std::string_view kind, std::string_view text, const Error& cause) {
  if (const auto* custom = As<GrammarCustomError>(cause)) {
    const std::vector<Error>& errs = custom->Errors();
    // A lone failure becomes the cause itself, so the result then holds no GrammarCustomError;
    // callers find one when failures were joined.
    if (errs.size() == 1) {
      if (std::optional<LexerPosition> pos = ErrorPosition(errs[0])) {
        return Wrapper(FormatErrorWithPosition(kind, text, errs[0], *pos), *pos, errs[0]);
      }
    }
    Error custom_err = FindCustomError(cause);
    // No near text is given, as the failures lie in different places. The empty position lets
    // PositionAndMessage supply the one found in the custom error, that of its first member.
    return Wrapper(fmt::format("{} failed to parse: {}", kind, custom->Message()), LexerPosition{}, custom_err);
  }
  // Tested before the general position case, so that syntax errors read "has invalid syntax" and
  // not "failed to parse".
  if (const auto* unexpected = As<UnexpectedTokenError>(cause)) {
    return Wrapper(FormatSyntaxError(kind, text, *unexpected), unexpected->Pos(), cause);
  }
  if (std::optional<LexerPosition> pos = ErrorPosition(cause)) {
    return Wrapper(FormatErrorWithPosition(kind, text, cause, *pos), *pos, cause);
  }
  return tslerror::Wrapf(LexerPosition{}, cause, "{} is invalid", kind);
}

}  // namespace quarnel::tsl::grammar
