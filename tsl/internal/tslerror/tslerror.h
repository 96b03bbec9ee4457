// Positioned errors of the statement language: every failure to parse or
// bind a text carries, where one is known, the line and column at which it
// arose.
//
//   Errorf(pos, "unknown function {}", name)   -> "1:8: unknown function foo"
//   Wrapf(pos, cause, "invalid argument")      -> "invalid argument: <cause's message>",
//                                                 at the cause's own position
//
// Wrapping keeps the innermost position: Wrapf takes its position from the
// first PositionedError in the cause's chain (depth first, in order), so a
// failure raised deep inside binding keeps its place through any number of
// Wrapf layers. Over a cause that is no PositionedError, Wrapf takes the
// position it is given and the cause's full text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tsl/internal/tslerror/position.h"

namespace quarnel::tsl::tslerror {

// Where an error arose: line, offset and column (the file name dropped).
class Position {
 public:
  Position(int64_t line, int64_t offset, int64_t column) : line_(line), offset_(offset), column_(column) {}
  int64_t Column() const { return column_; }
  int64_t Line() const { return line_; }
  int64_t Offset() const { return offset_; }
  friend bool operator==(const Position&, const Position&) = default;

 private:
  int64_t line_;
  int64_t offset_;
  int64_t column_;
};

// A message with an optional position and, for a wrapping error, its cause.
// Message() is the full text: "<line>:<column>: <text>" when the position is
// present and its line or column is not 0, else the text alone (the offset
// is never printed). A wrapping error prints its own text and position,
// never the cause's; Unwrap gives the cause.
class PositionedError final : public ErrorBase {
 public:
  PositionedError(std::string text, std::optional<Position> position, Error cause = {})
      : text_(std::move(text)), position_(position), cause_(std::move(cause)) {}

  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

  // The message without the position.
  const std::string& Text() const { return text_; }
  const std::optional<Position>& GetPosition() const { return position_; }
  // The wrapped cause; empty for an error that wraps nothing.
  const Error& Cause() const { return cause_; }

 private:
  std::string text_;
  std::optional<Position> position_;
  Error cause_;
};

// An error with the given text at pos.
Error New(const LexerPosition& pos, std::string text);
// An error whose text is "<text>: <inner text>" and whose position is the
// inner position, both from PositionAndMessage(pos, cause); Unwrap gives
// cause.
Error Wrap(const LexerPosition& pos, const Error& cause, std::string_view text);

template <typename... Args>
Error Errorf(const LexerPosition& pos, fmt::format_string<Args...> f, Args&&... args) {
  return New(pos, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error Wrapf(const LexerPosition& pos, const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(pos, cause, fmt::format(f, std::forward<Args>(args)...));
}

// The position and the text without position of the first PositionedError
// in cause's chain; without one, pos (as a Position) and cause's full text.
std::pair<std::optional<Position>, std::string> PositionAndMessage(const LexerPosition& pos, const Error& cause);

// "<line>:<column>: <text>" when err's position is present and its line or
// column is not 0; otherwise the text alone.
std::string FormatError(const PositionedError& err);

// The grammar position of p (empty file name); all zero when p is absent.
LexerPosition AsLexerPosition(const std::optional<Position>& p);

}  // namespace quarnel::tsl::tslerror
