// The parser base: a transformer that reads one value from the entry
// (`parse_from`, the body by default), hands it to the concrete parser's
// parse function, stores the result (`parse_to`, the attributes map by
// default; maps are merged), optionally promotes a field to the body, and
// runs the severity, trace and scope-name sub-parsers. Every failure goes
// through the `on_error` handling once; an entry is passed on at most once.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <optional>

#include "lumbra/operator/helper/severity.h"
#include "lumbra/operator/helper/time.h"
#include "lumbra/operator/helper/trace.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::helper {

struct ParserConfig : TransformerConfig {
  entry::Field parse_from = entry::NewBodyField();                                   // key `parse_from`
  entry::RootableField parse_to = entry::RootableField(entry::NewAttributeField());  // key `parse_to`
  std::optional<entry::Field> body_field{};                                          // key `body`
  std::optional<TimeParser> time_parser{};                                           // key `timestamp`
  std::optional<SeverityConfig> severity{};                                          // key `severity`
  std::optional<TraceParser> trace{};                                                // key `trace`
  std::optional<ScopeNameParser> scope_name{};                                       // key `scope_name`

  static cfgmap::FieldList<ParserConfig> Fields() {
    using P = ParserConfig;
    auto f = operators::InheritFields<P, TransformerConfig>();
    f.push_back(cfgmap::Field<P, entry::Field>("parse_from", &P::parse_from)
                    .Doc("Field whose value is parsed (`body`, `body.key`, `attributes.key` or `resource.key`)."));
    f.push_back(cfgmap::Field<P, entry::RootableField>("parse_to", &P::parse_to)
                    .Doc("Where the parsed value goes: a field, or attributes, resource or body; a map is merged in."));
    f.push_back(cfgmap::Field<P, std::optional<entry::Field>>("body", &P::body_field)
                    .Doc("Field whose value, after parsing, becomes the body; absent, the body stays."));
    f.push_back(cfgmap::Field<P, std::optional<TimeParser>>("timestamp", &P::time_parser)
                    .Doc("Set the record's time from a parsed field; absent, the time stays."));
    f.push_back(cfgmap::Field<P, std::optional<SeverityConfig>>("severity", &P::severity)
                    .Doc("Set the record's severity from a parsed field; absent, the severity stays."));
    f.push_back(cfgmap::Field<P, std::optional<TraceParser>>("trace", &P::trace)
                    .Doc("Set the record's trace ID, span ID and flags from parsed fields; absent, they stay."));
    f.push_back(cfgmap::Field<P, std::optional<ScopeNameParser>>("scope_name", &P::scope_name)
                    .Doc("Set the record's instrumentation scope name from a parsed field; absent, it stays."));
    return f;
  }
};

ParserConfig NewParserConfig(std::string id, std::string type);

// The settings of a record that holds them as `parser`.
struct ParserSettings {
  static auto& Of(auto& record) { return record.parser; }
};
template <typename Derived>
using ParserRecord = OperatorRecord<Derived, ParserSettings>;

// Returned by ParseWith when a quiet `on_error` mode dealt with a failure;
// callers treat it as success without passing the entry on again.
const Error& ErrEntryHandledQuietly();

using ParseFunc = std::function<Result<entry::Value>(const entry::Value&)>;
// Parses into the attribute map directly: what ParseFunc's map merged into
// dest would give, with no map in between. On failure dest is as it was.
using ParseIntoFunc = std::function<Error(const entry::Value&, entry::Map& dest)>;
using Callback = std::function<Error(entry::Entry&)>;

class ParserOperator : public TransformerOperator {
 public:
  Error Init(const ParserConfig& cfg, const component::TelemetrySettings& settings);

  // Parses the entry in place. On failure the entry has been handed to the
  // error handling (written on or dropped) and `e` is empty. `into`, when
  // given, replaces `parse` where the result goes to the attribute root
  // from outside the attributes (the source text stays where it is).
  Error ParseWith(const Context& ctx, entry::EntryPtr& e, const ParseFunc& parse, const WriteFunc& write,
                  const ParseIntoFunc& into = nullptr);

  Error ProcessWithCallback(const Context& ctx, entry::EntryPtr e, const ParseFunc& parse, const Callback& cb,
                            const ParseIntoFunc& into = nullptr);
  Error ProcessWith(const Context& ctx, entry::EntryPtr e, const ParseFunc& parse,
                    const ParseIntoFunc& into = nullptr) {
    return ProcessWithCallback(ctx, std::move(e), parse, nullptr, into);
  }
  Error ProcessBatchWithCallback(const Context& ctx, std::vector<entry::EntryPtr> entries, const ParseFunc& parse,
                                 const Callback& cb, const ParseIntoFunc& into = nullptr);
  Error ProcessBatchWith(const Context& ctx, std::vector<entry::EntryPtr> entries, const ParseFunc& parse,
                         const ParseIntoFunc& into = nullptr) {
    return ProcessBatchWithCallback(ctx, std::move(entries), parse, nullptr, into);
  }

 protected:
  entry::Field parse_from_;
  entry::Field parse_to_;
  std::optional<entry::Field> body_field_;
  std::optional<TimeParser> time_parser_;
  std::optional<SeverityParser> severity_;
  std::optional<TraceParser> trace_;
  std::optional<ScopeNameParser> scope_name_;
  bool into_attributes_ = false;  // parse_to is the attribute root, parse_from is not an attribute
};

// A parser whose value parsing is Derived's
// `Result<entry::Value> Parse(const entry::Value&) const`, and, when it has
// one, `Error ParseInto(const entry::Value&, entry::Map& dest) const` (see
// ParseIntoFunc) for results that go to the attribute root.
template <typename Derived>
class ValueParser : public ParserOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override {
    return ProcessWith(
        ctx, std::move(e), [this](const entry::Value& v) { return Step(v); }, Into());
  }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override {
    return ProcessBatchWith(
        ctx, std::move(entries), [this](const entry::Value& v) { return Step(v); }, Into());
  }

 private:
  Result<entry::Value> Step(const entry::Value& v) const { return static_cast<const Derived&>(*this).Parse(v); }
  ParseIntoFunc Into() const {
    if constexpr (requires(const Derived& d, const entry::Value& v, entry::Map& m) {
                    { d.ParseInto(v, m) } -> std::same_as<Error>;
                  }) {
      return [this](const entry::Value& v, entry::Map& dest) {
        return static_cast<const Derived&>(*this).ParseInto(v, dest);
      };
    } else {
      return nullptr;
    }
  }
};

// The named groups of the leftmost match: name -> matched text (empty for
// a group that took no part). "regex pattern does not match" otherwise.
Result<entry::Map> MatchValues(std::string_view text, const RE2& re);

}  // namespace quarnel::helper
