/*
 * Sets up the identity and logger of operators, resolves output IDs into operators and hands
 * entries on. Init runs from the basic level outward and stops at the first error; SetOutputs must
 * follow, since a write without resolved outputs drops its entries and reports success. Inputs
 * make entries through NewEntry or NewTextEntry, which both end in Complete, where attributes are
 * added before resource keys.
 */
#include "lumbra/operator/helper/operator.h"

#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {

namespace {

// Built on the first call and deliberately never destroyed, so the reference stays valid even
// during program exit. Initialization of the local static is thread-safe.
const Error& CannotProcess() {
  static const Error* err = new Error(lumbraerrors::NewError(
      "Operator can not process logs.", "Ensure that operator is not configured to receive logs from other operators"));
  return *err;
}

}  // namespace

WriterConfig NewWriterConfig(std::string id, std::string type) {
  WriterConfig c;
  c.id = std::move(id);
  c.type = std::move(type);
  return c;
}

InputConfig NewInputConfig(std::string id, std::string type) {
  InputConfig c;
  c.id = std::move(id);
  c.type = std::move(type);
  return c;
}

OutputConfig NewOutputConfig(std::string id, std::string type) {
  OutputConfig c;
  c.id = std::move(id);
  c.type = std::move(type);
  return c;
}

Error BasicOperator::Init(const BasicConfig& cfg, const component::TelemetrySettings& settings) {
  // Checked before anything is stored, so a refused configuration leaves the operator unchanged.
  if (cfg.type.empty()) {
    return lumbraerrors::NewError("missing required `type` field.",
                                  "ensure that all operators have a uniquely defined `type` field.",
                                  {"operator_id", cfg.ID()});
  }
  // ID() has already put the type in place of an empty id, so after a successful Init the stored
  // id is not empty, and the logger field carries the same value.
  operator_id_ = cfg.ID();
  operator_type_ = cfg.type;
  settings_ = settings;
  settings_.logger = settings.logger.With({{"operator_id", operator_id_}, {"operator_type", operator_type_}});
  return {};
}

Error WriterOperator::Init(const WriterConfig& cfg, const component::TelemetrySettings& settings) {
  if (Error err = BasicOperator::Init(cfg, settings)) return err;
  // Only the IDs are kept here; the operators they name may not exist yet and are looked up in
  // SetOutputs.
  output_ids_ = cfg.output;
  return {};
}

// IDs are checked in order and the first bad one decides the error. A repeated ID is kept, so that
// operator gets each entry twice. The stored pointers do not own: the operators in `all` must
// outlive their use by this writer.
Error WriterOperator::SetOutputs(const std::vector<OperatorPtr>& all) {
  std::vector<Operator*> resolved;
  resolved.reserve(output_ids_.size());
  for (const std::string& id : output_ids_) {
    Operator* found = nullptr;
    for (const OperatorPtr& op : all) {
      if (op->ID() == id) {
        found = op.get();
        break;
      }
    }
    if (found == nullptr) return Errorf("operator '{}' does not exist", id);
    if (!found->CanProcess()) return Errorf("operator '{}' can not process entries", id);
    resolved.push_back(found);
  }
  // Replaced only once every ID is resolved; on an error the earlier outputs stay in place.
  output_operators_ = std::move(resolved);
  return {};
}

Error WriterOperator::Write(const Context& ctx, entry::EntryPtr e) {
  if (output_operators_.empty()) return {};
  // Written as i + 1 < size to leave out the last output. Three outputs cost two copies, a single
  // one costs none.
  for (size_t i = 0; i + 1 < output_operators_.size(); ++i) {
    if (Error err = output_operators_[i]->Process(ctx, e->Copy()))
      Logger().Error("Failed to process entry", {ErrorField(err)});
  }
  // The move has to come last, since the copies above are read from this entry.
  return output_operators_.back()->Process(ctx, std::move(e));
}

Error WriterOperator::WriteBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  if (output_operators_.empty()) return {};
  for (size_t i = 0; i + 1 < output_operators_.size(); ++i) {
    // Each output takes ownership of its vector, so a new one is filled per output: three outputs
    // and 100 entries make 200 copies.
    std::vector<entry::EntryPtr> copies;
    copies.reserve(entries.size());
    for (const auto& e : entries) copies.push_back(e->Copy());
    if (Error err = output_operators_[i]->ProcessBatch(ctx, std::move(copies))) {
      Logger().Error("Failed to process entries", {ErrorField(err)});
    }
  }
  return output_operators_.back()->ProcessBatch(ctx, std::move(entries));
}

// Each step runs only while there is no error, so the first failure wins and all of them leave
// through the one place that adds operator_id.
Error InputOperator::Init(const InputConfig& cfg, const component::TelemetrySettings& settings) {
  Error err = WriterOperator::Init(cfg, settings);
  if (!err) {
    auto a = Attributer::Build(cfg.attributer);
    if (a.ok()) {
      attributer_ = std::move(a).value();
    } else {
      err = a.error();
    }
  }
  if (!err) {
    auto id = Identifier::Build(cfg.identifier);
    if (id.ok()) {
      identifier_ = std::move(id).value();
    } else {
      err = id.error();
    }
  }
  if (err) return lumbraerrors::WithDetails(err, {"operator_id", cfg.ID()});
  return {};
}

Error InputOperator::Process(const Context&, entry::EntryPtr) {
  Logger().Error("Operator received an entry, but can not process");
  return CannotProcess();
}

Error InputOperator::ProcessBatch(const Context&, std::vector<entry::EntryPtr>) {
  Logger().Error("Operator received a batch of entries, but can not process");
  return CannotProcess();
}

Result<entry::EntryPtr> InputOperator::NewEntry(entry::Value body) const {
  // The cast turns the clock's own tick, which differs between platforms, into nanoseconds.
  return NewEntry(std::move(body),
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Result<entry::EntryPtr> InputOperator::NewEntry(entry::Value body, entry::TimePoint observed) const {
  entry::EntryPtr e = entry::New(observed);
  // The body must be set before Complete, because attribute expressions can read it:
  // "x-EXPR(body)" on the body "line" gives "x-line".
  e->body = std::move(body);
  return Complete(std::move(e));
}

Result<entry::EntryPtr> InputOperator::NewTextEntry(std::string_view body, entry::TimePoint observed) const {
  entry::EntryPtr e = entry::New(observed);
  e->SetBodyText(body);
  return Complete(std::move(e));
}

// Takes over the entry. A failure in either step returns it to the pool, even when its attributes
// were already added, so the caller gets a finished entry or an error.
Result<entry::EntryPtr> InputOperator::Complete(entry::EntryPtr e) const {
  if (attributer_.Empty() && identifier_.Empty()) return e;  // nothing configured: no calls per entry
  if (Error err = attributer_.Attribute(*e)) {
    entry::Put(std::move(e));
    return Errorf("add attributes to entry: {}", err);
  }
  if (Error err = identifier_.Identify(*e)) {
    entry::Put(std::move(e));
    return Errorf("add resource keys to entry: {}", err);
  }
  return e;
}

Error OutputOperator::Init(const OutputConfig& cfg, const component::TelemetrySettings& settings) {
  return BasicOperator::Init(cfg, settings);
}

// Refuses even an empty list, unlike a writer, for which no outputs is a valid state.
Error OutputOperator::SetOutputs(const std::vector<OperatorPtr>&) {
  return lumbraerrors::NewError("Operator can not output, but is attempting to set an output.",
                                "This is an unexpected internal error. Please submit a bug/issue.");
}

}  // namespace quarnel::helper
