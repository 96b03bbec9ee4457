// The transformer base: a writer that accepts entries, changes them and
// passes them on, with the `on_error` modes and the `if` condition.
//
// | on_error   | logged "Failed to process entry" | written on | returned        |
// | send       | error level                      | yes        | the error       |
// | send_quiet | debug level                      | yes        | success         |
// | drop       | error level                      | no         | the error       |
// | drop_quiet | debug level                      | no         | success         |
//
// A failing write after an error is returned as "failed to send entry after
// error: %w" in both send modes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::helper {

inline constexpr std::string_view kSendOnError = "send";
inline constexpr std::string_view kSendOnErrorQuiet = "send_quiet";
inline constexpr std::string_view kDropOnError = "drop";
inline constexpr std::string_view kDropOnErrorQuiet = "drop_quiet";

struct TransformerConfig : WriterConfig {
  std::string on_error{kSendOnError};  // key `on_error`
  std::string if_expr{};               // key `if`

  static cfgmap::FieldList<TransformerConfig> Fields() {
    auto f = operators::InheritFields<TransformerConfig, WriterConfig>();
    f.push_back(cfgmap::Field<TransformerConfig, std::string>("on_error", &TransformerConfig::on_error)
                    .Doc("A record that fails: send or send_quiet pass it on, drop or drop_quiet drop it; the quiet "
                         "ones log at debug.")
                    .OneOf({"send", "send_quiet", "drop", "drop_quiet"}));
    f.push_back(
        cfgmap::Field<TransformerConfig, std::string>("if", &TransformerConfig::if_expr)
            .Doc("Expression; a record for which it is false passes on unchanged. Empty: every record is processed."));
    return f;
  }
};

TransformerConfig NewTransformerConfig(std::string id, std::string type);

// The settings of a record that holds them as `transformer`.
struct TransformerSettings {
  static auto& Of(auto& record) { return record.transformer; }
};
template <typename Derived>
using TransformerRecord = OperatorRecord<Derived, TransformerSettings>;

using TransformFunc = std::function<Error(entry::Entry&)>;
using ProcessFunc = std::function<Error(const Context&, entry::EntryPtr)>;
using WriteFunc = std::function<Error(const Context&, entry::EntryPtr)>;

class TransformerOperator : public WriterOperator {
 public:
  bool CanProcess() const override { return true; }

  // Errors: the writer's (with operator_id), "operator config has an
  // invalid `on_error` field.", "failed to compile expression '%s': %w".
  Error Init(const TransformerConfig& cfg, const component::TelemetrySettings& settings);

  // True when the entry is to pass unchanged (the condition yields false).
  Result<bool> Skip(const Context& ctx, entry::Entry& e) const;

  Error ProcessWith(const Context& ctx, entry::EntryPtr e, const TransformFunc& transform);
  Error ProcessBatchWith(const Context& ctx, std::vector<entry::EntryPtr> entries, const ProcessFunc& process);
  Error ProcessBatchWithTransform(const Context& ctx, std::vector<entry::EntryPtr> entries,
                                  const TransformFunc& transform);
  Error HandleEntryError(const Context& ctx, entry::EntryPtr e, Error err);
  Error HandleEntryErrorWithWrite(const Context& ctx, entry::EntryPtr e, Error err, const WriteFunc& write);

  // The batch loop: entries the condition skips are kept unchanged, each
  // other goes through step(ctx, e, append), which appends what is to be
  // written on and returns the entry's error (collected). The kept entries
  // are written as one batch; the errors are joined.
  template <typename Step>
  Error ProcessBatchEach(const Context& ctx, std::vector<entry::EntryPtr> entries, const Step& step) {
    std::vector<entry::EntryPtr> out;
    out.reserve(entries.size());
    std::vector<Error> errs;
    const WriteFunc append = [&out](const Context&, entry::EntryPtr x) -> Error {
      out.push_back(std::move(x));
      return {};
    };
    for (auto& e : entries) {
      auto skip = Skip(ctx, *e);
      if (!skip.ok()) {
        errs.push_back(HandleEntryErrorWithWrite(ctx, std::move(e), skip.error(), append));
        continue;
      }
      if (skip.value()) {
        out.push_back(std::move(e));
        continue;
      }
      errs.push_back(step(ctx, e, append));
    }
    errs.push_back(WriteBatch(ctx, std::move(out)));
    return Join(errs, kErrorListSeparator);
  }

  const std::string& OnError() const { return on_error_; }

 protected:
  std::string on_error_;
  std::optional<expr::Program> if_expr_;
};

// A transformer that changes each entry in place, under the condition and
// the `on_error` handling, with Derived's `Error Transform(entry::Entry&)
// const`, or the const member function Derived names in
// `static constexpr auto kStep = &Derived::Parse;`.
template <typename Derived>
class InPlaceTransformer : public TransformerOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override {
    return ProcessWith(ctx, std::move(e), [this](entry::Entry& x) { return Step(x); });
  }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override {
    return ProcessBatchWithTransform(ctx, std::move(entries), [this](entry::Entry& x) { return Step(x); });
  }

 private:
  Error Step(entry::Entry& e) const {
    const Derived& self = static_cast<const Derived&>(*this);
    if constexpr (requires { Derived::kStep; }) {
      return (self.*Derived::kStep)(e);
    } else {
      return self.Transform(e);
    }
  }
};

// An entry value in the logger's generic form.
Plain ToPlain(const entry::Value& v);

}  // namespace quarnel::helper
