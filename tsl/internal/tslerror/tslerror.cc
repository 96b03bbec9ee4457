/*
 * Builds and prints positioned errors. New stamps a message with the caller's position, while Wrap
 * asks PositionAndMessage for the place and text to carry on and puts its own words in front.
 * Printing goes through FormatError, so the line and column appear once, in front of the outermost
 * text.
 */
#include "tsl/internal/tslerror/tslerror.h"

namespace quarnel::tsl::tslerror {

std::string PositionedError::Message() const { return FormatError(*this); }

std::vector<Error> PositionedError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

Error New(const LexerPosition& pos, std::string text) {
  return Error::Make<PositionedError>(std::move(text), Position(pos.line, pos.offset, pos.column));
}

Error Wrap(const LexerPosition& pos, const Error& cause, std::string_view text) {
  auto [inner_pos, inner_text] = PositionAndMessage(pos, cause);
  std::string message;
  message.reserve(text.size() + 2 + inner_text.size());
  message.append(text).append(": ").append(inner_text);
  return Error::Make<PositionedError>(std::move(message), inner_pos, cause);
}

std::pair<std::optional<Position>, std::string> PositionAndMessage(const LexerPosition& pos, const Error& cause) {
  // Text() leaves out the "1:8: " prefix, which would otherwise be repeated inside each outer
  // message. An inner error without a position hands on that absence, and pos is not used.
  if (const auto* inner = As<PositionedError>(cause)) return {inner->GetPosition(), inner->Text()};
  return {Position(pos.line, pos.offset, pos.column), cause.Message()};
}

std::string FormatError(const PositionedError& err) {
  const std::optional<Position>& p = err.GetPosition();
  if (p && (p->Line() != 0 || p->Column() != 0)) return fmt::format("{}:{}: {}", p->Line(), p->Column(), err.Text());
  return err.Text();
}

LexerPosition AsLexerPosition(const std::optional<Position>& p) {
  if (!p) return {};
  return {.filename = "", .offset = p->Offset(), .line = p->Line(), .column = p->Column()};
}

}  // namespace quarnel::tsl::tslerror
