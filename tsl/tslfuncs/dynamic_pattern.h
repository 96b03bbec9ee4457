// Regular expressions and globs given as a function's string argument.
//
// DynamicRegex<K> / DynamicGlob<K> (one per bound call):
//   - a literal pattern is compiled once, when the statement is built; one
//     that does not compile refuses it with
//     "the regex pattern supplied to <func> '<quoted pattern>' is not a valid pattern: <cause>";
//   - any other pattern is read at each call and compiled through the call
//     site's PatternCache: at most kPatternCacheEntries compiled patterns,
//     least recently used dropped first, texts over
//     regexopts::kMaxTelemetryPatternBytes refused, expressions compiled with
//     regexopts::FromTelemetry() (bounded memory, errors never printed). A
//     pattern that fails fails its call only: a getter error comes back
//     wrapped in the text above (the pattern shown is the empty text), a
//     regular expression that does not compile as the compiler's error
//     ("error parsing regexp: <why>: <pattern>"), a glob that does not
//     compile in the text above.
//
// The compiled forms are shared and immutable; the caches take a lock, so a
// bound call may run on many threads at once.
//
// Matching helpers (ReplaceAll, ForEachMatch, Expand) are plain functions of
// dynamic_pattern.cc, so that RE2's header stays there.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tsl/getter.h"

namespace re2 {
class RE2;
}
namespace quarnel::glob {
class Glob;
}

namespace quarnel::tsl::tslfuncs {

using RegexPtr = std::shared_ptr<const re2::RE2>;
using GlobPtr = std::shared_ptr<const glob::Glob>;

inline constexpr size_t kPatternCacheEntries = 64;

// "the regex pattern supplied to <func> '<Quote(pattern)>' is not a valid pattern: <cause>".
Error InvalidPatternError(std::string_view func, std::string_view pattern, const Error& cause);

// A pattern written in the statement, compiled with the program's defined
// options; the error is the compiler's ("error parsing regexp: ...").
Result<RegexPtr> CompileRegex(std::string_view pattern);
// A pattern taken at run time: the length cap and the bounded options.
Result<RegexPtr> CompileTelemetryRegex(std::string_view pattern);
// The glob compiler's error ("unterminated character class" ...).
Result<GlobPtr> CompileGlob(std::string_view pattern);
Result<GlobPtr> CompileTelemetryGlob(std::string_view pattern);

// A bounded least-recently-used table of compiled patterns (or their
// errors), keyed by the pattern text.
template <class T>
class PatternCache {
 public:
  using Compiler = std::function<Result<T>(std::string_view)>;
  explicit PatternCache(Compiler compile, size_t capacity = kPatternCacheEntries)
      : compile_(std::move(compile)), capacity_(capacity) {}
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  Result<T> Get(std::string_view pattern) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(pattern);
      if (it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Compiled outside the lock: another thread may compile the same text,
    // the first entry stays.
    Result<T> compiled = compile_(pattern);
    std::lock_guard<std::mutex> lock(mu_);
    if (index_.find(pattern) == index_.end()) {
      order_.emplace_front(std::string(pattern), compiled);
      index_.emplace(order_.front().first, order_.begin());
      if (order_.size() > capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    return compiled;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return order_.size();
  }

 private:
  using Entry = std::pair<std::string, Result<T>>;
  Compiler compile_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

// How one kind of pattern compiles and reports: regular expressions wrap a
// getter error in the invalid-pattern text and return the compiler's error
// bare; globs the other way round.
struct RegexKind {
  using Compiled = re2::RE2;
  static constexpr Result<RegexPtr> (*kLiteral)(std::string_view) = &CompileRegex;
  static constexpr Result<RegexPtr> (*kRuntime)(std::string_view) = &CompileTelemetryRegex;
  static constexpr bool kWrapGetterError = true;
  static constexpr bool kWrapCompileError = false;
};
struct GlobKind {
  using Compiled = glob::Glob;
  static constexpr Result<GlobPtr> (*kLiteral)(std::string_view) = &CompileGlob;
  static constexpr Result<GlobPtr> (*kRuntime)(std::string_view) = &CompileTelemetryGlob;
  static constexpr bool kWrapGetterError = false;
  static constexpr bool kWrapCompileError = true;
};

template <class K, class Kind>
class DynamicPattern {
 public:
  using Compiled = typename Kind::Compiled;
  using Ptr = std::shared_ptr<const Compiled>;

  static Result<DynamicPattern> New(std::string func_name, std::shared_ptr<const StringGetter<K>> getter) {
    DynamicPattern d;
    d.func_name_ = std::move(func_name);
    if (std::optional<Text> lit = GetLiteralValue(*getter)) {
      Result<Ptr> p = Kind::kLiteral(lit->View());
      if (!p.ok()) return InvalidPatternError(d.func_name_, lit->View(), p.error());
      d.value_ = std::move(*p);
      return d;
    }
    d.getter_ = std::move(getter);
    d.cache_ = std::make_shared<PatternCache<Ptr>>(Kind::kRuntime);
    return d;
  }

  Result<Ptr> Compile(const Context& ctx, K* tctx) const {
    if (value_) return value_;
    Result<Text> pattern = getter_->Get(ctx, tctx);
    if (!pattern.ok()) {
      if (Kind::kWrapGetterError) return InvalidPatternError(func_name_, "", pattern.error());
      return pattern.error();
    }
    Result<Ptr> p = cache_->Get(pattern->View());
    if (!p.ok() && Kind::kWrapCompileError) return InvalidPatternError(func_name_, pattern->View(), p.error());
    return p;
  }

  // The same as Compile without touching a literal's reference count: out
  // is the pattern, hold keeps one read at run time alive.
  Error Resolve(const Context& ctx, K* tctx, const Compiled*& out, Ptr& hold) const {
    if (value_) {
      out = value_.get();
      return {};
    }
    Result<Ptr> r = Compile(ctx, tctx);
    if (!r.ok()) return r.error();
    hold = std::move(*r);
    out = hold.get();
    return {};
  }

  bool IsLiteral() const { return value_ != nullptr; }
  // The call site's cache (null for a literal pattern).
  const std::shared_ptr<PatternCache<Ptr>>& Cache() const { return cache_; }

 private:
  std::string func_name_;
  std::shared_ptr<const StringGetter<K>> getter_;
  Ptr value_;
  std::shared_ptr<PatternCache<Ptr>> cache_;
};

template <class K>
using DynamicRegex = DynamicPattern<K, RegexKind>;
template <class K>
using DynamicGlob = DynamicPattern<K, GlobKind>;

// One match: the text of each group, [0] the whole match; a group that took
// no part has a null data().
using MatchGroups = std::span<const std::string_view>;

// Whether re matches somewhere in text.
bool Matches(const re2::RE2& re, std::string_view text);
// Calls fn for every non-overlapping match, left to right (an empty match
// directly after the previous match is skipped); fn returns an error to
// stop. Returns the number of matches visited, or fn's error.
Result<size_t> ForEachMatch(const re2::RE2& re, std::string_view text, const std::function<Error(MatchGroups)>& fn);
// Appends the template expanded for one match: $name and ${name} (a name of
// digits only is the group's number), $$ one dollar; a group that does not
// exist or took no part gives nothing, a '$' that begins no reference stays.
void Expand(const re2::RE2& re, std::string_view tmpl, MatchGroups m, std::string& out);
// Every match replaced by the expanded template; false (out untouched) when
// nothing matched. out is reserved at the text's length.
bool ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl, std::string& out);
bool GlobMatches(const glob::Glob& g, std::string_view text);

// The replacement format ("%s" once, no other verb, no line break) applied
// to result; the format error otherwise:
// "replacementFormat must be format string containing a single %s and no other format specifiers".
Result<std::string> ApplyReplaceFormat(std::string_view format, std::string_view result);

}  // namespace quarnel::tsl::tslfuncs
