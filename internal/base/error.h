// Error values: one type for every failure returned by the system.
//
// An empty Error means success. Errors form a tree: an error may wrap others
// (Errorf with Error arguments) or join several (Join). Is() compares against
// sentinel errors by identity anywhere in the tree; As<T>() finds the first
// node of a given type (permanent, downstream, retryable-with-data ...).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/misuse.h"

namespace quarnel {

class Error;

// The payload of an error. Subclass it for typed errors and create them with
// Error::Make<T>(...).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's full text.
  virtual std::string Message() const = 0;
  // The errors directly wrapped or joined by this one (for Is/As).
  virtual std::vector<Error> Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with the given text, wrapping nothing.
  static Error New(std::string text);
  // A sentinel: an error compared by identity through Is(). Keep it in a
  // function-local static or an inline global.
  static Error Sentinel(std::string text) { return New(std::move(text)); }
  // An error with a precomputed text that wraps the given errors.
  static Error Wrapping(std::string text, std::vector<Error> wrapped);

  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorBase, T>);
    Error e;
    e.impl_ = std::make_shared<const T>(std::forward<Args>(args)...);
    return e;
  }

  // True when this holds an error (failure).
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for success.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }

  const ErrorBase* get() const { return impl_.get(); }

  // Identity comparison (the same error value, not equal text).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// Reports whether err or any error it wraps or joins is target (by identity),
// or a node whose type defines `bool IsError(const Error&) const` answering true.
bool Is(const Error& err, const Error& target);

// Finds the first node (depth first, pre-order) of type T in err's tree.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& child : err.get()->Unwrap()) {
    if (auto* t = As<T>(child)) return t;
  }
  return nullptr;
}

// Combines several errors into one. Empty errors add nothing: none left
// gives success, a single one is returned itself (not wrapped). Two or more
// form one error whose text is their texts joined by `sep`, each member
// reachable by Is/As in order; a member that is itself a join with the same
// separator contributes its members, so the list stays flat.
// Validation and decoding join with "\n" (one error per line); the
// error-list combiner of the fan-out, the routers, the feature-gate flag and
// the shutdown of configuration providers joins with kErrorListSeparator.
inline constexpr std::string_view kErrorListSeparator = "; ";
Error Join(const std::vector<Error>& errs, std::string_view sep = "\n");

namespace detail {
inline void CollectWrapped(std::vector<Error>&) {}
template <typename A, typename... Rest>
void CollectWrapped(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectWrapped(out, rest...);
}
}  // namespace detail

// Formats an error text with fmt; every Error argument is printed by its
// message and wrapped, so Is/As see through it:
//   return Errorf("failed to start extensions: {}", err);
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectWrapped(wrapped, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (wrapped.empty()) return Error::New(std::move(text));
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

// Quotes text as a double-quoted string literal: printable UTF-8 stays,
// \a \b \f \n \r \t \v \\ \" are escaped, other control and non-printable
// runes become \xXX, \uXXXX or \UXXXXXXXX and invalid UTF-8 bytes \xXX.
std::string Quote(std::string_view text);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) Misuse("Result constructed from an empty error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void Check() const {
    if (err_) Misuse("Result has no value: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace quarnel

// An error formats as its message ("<nil>" for none) and takes no format
// options. The writing is compiled once (error.cc): a formatter built on
// fmt's string formatter put its handling of options into every file that
// formats an error.
template <>
struct fmt::formatter<quarnel::Error> {
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {  // NOLINT(readability-identifier-naming): fmt's protocol
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("an error is formatted with {} only");
    return it;
  }
  // NOLINTNEXTLINE(readability-identifier-naming): fmt's protocol
  fmt::format_context::iterator format(const quarnel::Error& e, fmt::format_context& ctx) const;
};
