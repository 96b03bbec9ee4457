/*
 * Takes entries through the `if` condition, a transform, the `on_error` handling and the write to
 * the outputs. Init must succeed first: it stores the mode and the compiled condition that the
 * processing methods read. Single entries and batches share one error handler, which is given the
 * write step as a function, so a failed entry goes straight to the outputs in one case and into
 * the pending batch in the other. Entries are moved from step to step, so whoever holds one last
 * writes it or gives it up.
 */
#include "lumbra/operator/helper/transformer.h"

#include "lumbra/entry/config.h"

#include "lumbra/entry/timefmt.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {

namespace {

bool IsQuiet(std::string_view mode) { return mode == kSendOnErrorQuiet || mode == kDropOnErrorQuiet; }

Fields LoggerAttributes(const entry::Entry& e, std::string_view action, const Error& err) {
  Fields out;
  const entry::Map* attrs = e.Attributes();
  // Room for the entry's attributes plus error, action and timestamp: two attributes reserve five
  // places.
  out.reserve((attrs != nullptr ? attrs->size() : 0) + 3);
  if (err) out.push_back(ErrorField(err));
  out.push_back({"action", std::string(action)});
  out.push_back({"entry.timestamp", entry::FormatRFC3339Nano(entry::Time{e.timestamp, 0})});
  if (attrs != nullptr) {
    for (const auto& [k, v] : *attrs) out.push_back({k, ToPlain(v)});
  }
  return out;
}

}  // namespace

Plain ToPlain(const entry::Value& v) { return entry::AsPlain(v); }

TransformerConfig NewTransformerConfig(std::string id, std::string type) {
  TransformerConfig c;
  c.id = std::move(id);
  c.type = std::move(type);
  return c;
}

Error TransformerOperator::Init(const TransformerConfig& cfg, const component::TelemetrySettings& settings) {
  if (Error err = WriterOperator::Init(cfg, settings)) return lumbraerrors::WithDetails(err, {"operator_id", cfg.ID()});
  if (cfg.on_error != kSendOnError && cfg.on_error != kSendOnErrorQuiet && cfg.on_error != kDropOnError &&
      cfg.on_error != kDropOnErrorQuiet) {
    return lumbraerrors::NewError(
        "operator config has an invalid `on_error` field.",
        "ensure that the `on_error` field is set to one of `send`, `send_quiet`, `drop`, `drop_quiet`.",
        {"on_error", cfg.on_error});
  }
  on_error_ = cfg.on_error;
  // With no expression if_expr_ stays unset, which Skip takes as "process everything".
  if (!cfg.if_expr.empty()) {
    auto prog = ExprCompileBool(cfg.if_expr);
    if (!prog.ok()) return Errorf("failed to compile expression '{}': {}", cfg.if_expr, prog.error());
    if_expr_ = std::move(prog).value();
  }
  return {};
}

Result<bool> TransformerOperator::Skip(const Context&, entry::Entry& e) const {
  if (!if_expr_) return false;
  auto matched = EvalBool(*if_expr_, e);
  if (!matched.ok()) return Errorf("running if expr: {}", matched.error());
  // The condition names the entries to process, so its result is inverted: false from the
  // expression means skip.
  return !matched.value();
}

Error TransformerOperator::HandleEntryError(const Context& ctx, entry::EntryPtr e, Error err) {
  return HandleEntryErrorWithWrite(ctx, std::move(e), std::move(err),
                                   [this](const Context& c, entry::EntryPtr x) { return Write(c, std::move(x)); });
}

Error TransformerOperator::HandleEntryErrorWithWrite(const Context& ctx, entry::EntryPtr e, Error err,
                                                     const WriteFunc& write) {
  // This must come before the logging, which dereferences the entry.
  if (!e) return Error::New("got a nil entry, this should not happen and is potentially a bug");
  bool quiet = IsQuiet(on_error_);
  if (!quiet) {
    // The fields go through With, as their number follows the attributes.
    Logger().With(LoggerAttributes(*e, on_error_, err)).Error("Failed to process entry");
  } else if (Logger().Enabled(Level::Debug)) {
    Logger().With(LoggerAttributes(*e, on_error_, err)).Debug("Failed to process entry");
  }
  if (on_error_ == kSendOnError || on_error_ == kSendOnErrorQuiet) {
    // The entry is moved away here, so logging has to be done by now. A failed write returns at
    // once and replaces the first error, in quiet mode too.
    if (Error werr = write(ctx, std::move(e))) return Errorf("failed to send entry after error: {}", werr);
  } else {
    entry::Put(std::move(e));
  }
  if (quiet) return {};
  return err;
}

Error TransformerOperator::ProcessWith(const Context& ctx, entry::EntryPtr e, const TransformFunc& transform) {
  // Each path below moves the entry exactly once. After a failed transform the handler gets it in
  // whatever state the transform left it.
  auto skip = Skip(ctx, *e);
  if (!skip.ok()) return HandleEntryError(ctx, std::move(e), skip.error());
  if (skip.value()) return Write(ctx, std::move(e));
  if (Error err = transform(*e)) return HandleEntryError(ctx, std::move(e), std::move(err));
  return Write(ctx, std::move(e));
}

Error TransformerOperator::ProcessBatchWith(const Context& ctx, std::vector<entry::EntryPtr> entries,
                                            const ProcessFunc& process) {
  std::vector<Error> errs;
  // Successes are collected as well; they add nothing to the joined message.
  for (auto& e : entries) errs.push_back(process(ctx, std::move(e)));
  return Join(errs, kErrorListSeparator);
}

Error TransformerOperator::ProcessBatchWithTransform(const Context& ctx, std::vector<entry::EntryPtr> entries,
                                                     const TransformFunc& transform) {
  return ProcessBatchEach(ctx, std::move(entries),
                          [&](const Context& c, entry::EntryPtr& e, const WriteFunc& append) -> Error {
                            // Both outcomes go through append, so in the send modes a failed entry
                            // keeps its place: "a", "bad", "c" leaves as "A", "bad", "C".
                            if (Error err = transform(*e)) {
                              return HandleEntryErrorWithWrite(c, std::move(e), std::move(err), append);
                            }
                            return append(c, std::move(e));
                          });
}

}  // namespace quarnel::helper
