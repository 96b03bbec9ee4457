/*
 * Runs a parser's whole pass over an entry: read the source value, parse it, store the result,
 * promote a field to the body, run the sub-parsers. Init must succeed first, because it fills the
 * fields and the into_attributes_ choice that ParseWith reads. The single-entry and batch paths
 * share ParseWith and differ in the write function they give it. Its callers must tell apart an
 * error, the quiet sentinel, and success with an entry that may already be gone.
 */
#include "lumbra/operator/helper/parser.h"

#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {

ParserConfig NewParserConfig(std::string id, std::string type) {
  ParserConfig c;
  c.id = std::move(id);
  c.type = std::move(type);
  return c;
}

// Allocated once and not freed, so the reference stays valid until the process ends. Callers
// recognise it with Is, not by its text.
const Error& ErrEntryHandledQuietly() {
  static const Error* err = new Error(Error::Sentinel("entry handled by parser in quiet mode"));
  return *err;
}

Error ParserOperator::Init(const ParserConfig& cfg, const component::TelemetrySettings& settings) {
  if (Error err = TransformerOperator::Init(cfg, settings)) return err;
  // Promotion would overwrite a result stored as the whole body. The comparison is on the field's
  // text, so a nested target such as `body.parsed` passes.
  if (cfg.body_field && cfg.parse_to.String() == "body") {
    return Error::New("`parse_to: body` not allowed when `body` is configured");
  }
  parse_from_ = cfg.parse_from;
  parse_to_ = cfg.parse_to;
  body_field_ = cfg.body_field;
  // Parsing straight into the attributes is chosen only when the source lies outside them: with
  // `parse_from: attributes.msg`, writes to the map could change or move the value still being
  // parsed. `parse_from: body` with `parse_to: attributes` gives true.
  if (!parse_to_.IsEmpty() && !parse_from_.IsEmpty()) {
    const auto* to = std::get_if<entry::AttributeField>(&parse_to_.Held());
    into_attributes_ = to != nullptr && to->IsRoot() &&
                       !std::holds_alternative<entry::AttributeField>(parse_from_.Held());
  }
  if (cfg.time_parser) {
    // Validate runs on the operator's own copy, the one Parse later uses.
    time_parser_ = *cfg.time_parser;
    if (Error err = time_parser_->Validate()) return err;
  }
  if (cfg.severity) {
    auto sev = SeverityParser::Build(*cfg.severity, settings);
    if (!sev.ok()) return sev.error();
    severity_ = std::move(sev).value();
  }
  if (cfg.trace) {
    trace_ = *cfg.trace;
    if (Error err = trace_->Validate()) return err;
  }
  if (cfg.scope_name) {
    if (cfg.scope_name->parse_from.IsEmpty()) return Error::New("scope_name: missing required field 'parse_from'");
    scope_name_ = cfg.scope_name;
  }
  return {};
}

Error ParserOperator::ParseWith(const Context& ctx, entry::EntryPtr& e, const ParseFunc& parse, const WriteFunc& write,
                                const ParseIntoFunc& into) {
  // Moves the entry away, so it has to be the last step on a path; its uses below are return
  // statements. An error from the handling is passed up as it is, and in a quiet mode a handled
  // failure becomes the sentinel.
  auto handle = [&](Error err) -> Error {
    if (Error handled = HandleEntryErrorWithWrite(ctx, std::move(e), std::move(err), write)) return handled;
    if (on_error_ == kSendOnErrorQuiet || on_error_ == kDropOnErrorQuiet) return ErrEntryHandledQuietly();
    return {};
  };
  // Points into *e, so it must not be used once the entry has been handed on.
  entry::Value* value = parse_from_.Get(*e);
  if (value == nullptr) {
    return handle(lumbraerrors::NewError("Entry is missing the expected parse_from field.",
                                         "Ensure that all incoming entries contain the parse_from field.",
                                         {"parse_from", parse_from_.String()}));
  }
  if (into && into_attributes_) {
    // EnsureAttributes creates a missing map, so its absence is noted beforehand. If parsing then
    // fails, the attributes are reset and the entry reaches the error handling without an empty
    // map it did not arrive with.
    const bool absent = e->Attributes() == nullptr;
    if (Error err = into(*value, e->EnsureAttributes())) {
      if (absent) e->attributes = entry::Value();
      return handle(std::move(err));
    }
  } else {
    auto parsed = parse(*value);
    if (!parsed.ok()) return handle(parsed.error());
    if (Error err = parse_to_.Set(*e, std::move(parsed).value())) return handle(Errorf("set parse_to: {}", err));
  }
  if (body_field_) {
    // Comes after the result is stored, so a freshly parsed attribute can be promoted, and before
    // the sub-parsers, which therefore see the new body. The copy is complete before the
    // assignment, which matters when the field lies inside the body being replaced.
    if (entry::Value* b = body_field_->Get(*e)) e->body = entry::Value(*b);
  }
  // Every configured sub-parser runs; the first failure is the one handled.
  Error first;
  if (time_parser_) {
    if (Error err = time_parser_->Parse(*e)) first = Errorf("time parser: {}", err);
  }
  if (severity_) {
    // The parser runs in the if's initialiser, before `first` is looked at. Testing `!first` ahead
    // of the call would skip it after a time failure.
    if (Error err = severity_->Parse(*e); err && !first) first = Errorf("severity parser: {}", err);
  }
  if (trace_) {
    if (Error err = trace_->Parse(*e); err && !first) first = Errorf("trace parser: {}", err);
  }
  if (scope_name_) {
    if (Error err = scope_name_->Parse(*e); err && !first) first = Errorf("scope_name parser: {}", err);
  }
  if (first) return handle(first);
  return {};
}

Error ParserOperator::ProcessWithCallback(const Context& ctx, entry::EntryPtr e, const ParseFunc& parse,
                                          const Callback& cb, const ParseIntoFunc& into) {
  WriteFunc write = [this](const Context& c, entry::EntryPtr x) { return Write(c, std::move(x)); };
  // Decided before parsing: a skipped entry is written on unparsed, without sub-parsers or
  // callback.
  auto skip = Skip(ctx, *e);
  if (!skip.ok()) return HandleEntryErrorWithWrite(ctx, std::move(e), skip.error(), write);
  if (skip.value()) return Write(ctx, std::move(e));
  if (Error err = ParseWith(ctx, e, parse, write, into)) {
    // The entry is already written or dropped at this point, so the sentinel ends the call as a
    // success instead of reaching the code that dereferences e.
    if (Is(err, ErrEntryHandledQuietly())) return {};
    return err;
  }
  if (!e) return {};  // handled under "send": already written
  // Sees the entry after the sub-parsers. A failure here goes directly to the error handling, so
  // no sentinel has to be translated.
  if (cb) {
    if (Error err = cb(*e)) return HandleEntryErrorWithWrite(ctx, std::move(e), std::move(err), write);
  }
  return Write(ctx, std::move(e));
}

Error ParserOperator::ProcessBatchWithCallback(const Context& ctx, std::vector<entry::EntryPtr> entries,
                                               const ParseFunc& parse, const Callback& cb, const ParseIntoFunc& into) {
  return ProcessBatchEach(ctx, std::move(entries),
                          [&](const Context& c, entry::EntryPtr& e, const WriteFunc& append) -> Error {
                            // Failed entries that are passed on and parsed ones both go to append,
                            // not Write, so they leave with the batch.
                            if (Error err = ParseWith(c, e, parse, append, into)) {
                              return Is(err, ErrEntryHandledQuietly()) ? Error() : err;
                            }
                            if (!e) return {};  // handled under "send": already appended
                            if (cb) {
                              if (Error err = cb(*e)) {
                                return HandleEntryErrorWithWrite(c, std::move(e), std::move(err), append);
                              }
                            }
                            return append(c, std::move(e));
                          });
}

Result<entry::Map> MatchValues(std::string_view text, const RE2& re) {
  int groups = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match and groups start at 1, hence one slot more than there are groups.
  std::vector<re2::StringPiece> match(groups + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, match.data(),
                groups + 1)) {
    return Error::New("regex pattern does not match");
  }
  entry::Map out;
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    const re2::StringPiece& g = match[index];
    // A group that took no part has null data and still gets its key, with an empty string. The
    // text is copied, so the map does not depend on the input staying alive.
    out.Put(name, std::string(g.data() == nullptr ? "" : std::string(g.data(), g.size())));
  }
  return out;
}

}  // namespace quarnel::helper
