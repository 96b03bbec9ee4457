// The bases every operator is built from: a basic operator (id, type,
// telemetry with the operator's own logger), a writer (passes entries on to
// its outputs), an input (a writer that makes entries and accepts none) and
// an output (accepts entries, passes none on).
//
// A concrete operator derives from one base and builds it in place from the
// base's configuration, which its own configuration embeds:
//
//   auto op = std::make_shared<MyOutput>();
//   if (Error err = cfg.output.Build(settings, op.get())) return err;
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lumbra/operator/helper/expr.h"
#include "lumbra/operator/operator.h"

namespace quarnel::helper {

using operators::Operator;
using operators::OperatorPtr;

struct BasicConfig {
  std::string id{};    // key `id`; the type when empty
  std::string type{};  // key `type`

  static cfgmap::FieldList<BasicConfig> Fields() {
    return {cfgmap::Field("id", &BasicConfig::id).Doc("ID of the operator, unique in its list; empty takes its type."),
            cfgmap::Field("type", &BasicConfig::type).Doc("Type of the operator.").Required()};
  }

  std::string ID() const { return id.empty() ? type : id; }
  const std::string& Type() const { return type; }
  void SetID(std::string new_id) { id = std::move(new_id); }
};

struct WriterConfig : BasicConfig {
  std::vector<std::string> output{};  // key `output`

  static cfgmap::FieldList<WriterConfig> Fields() {
    auto f = operators::InheritFields<WriterConfig, BasicConfig>();
    f.push_back(cfgmap::Field<WriterConfig, std::vector<std::string>>("output", &WriterConfig::output)
                    .Doc("IDs of the operators the records go to next; empty: the next in the list."));
    return f;
  }
};

struct InputConfig : WriterConfig {
  AttributerConfig attributer{};  // key `attributes`
  IdentifierConfig identifier{};  // key `resource`

  static cfgmap::FieldList<InputConfig> Fields() {
    auto f = operators::InheritFields<InputConfig, WriterConfig>();
    f.push_back(cfgmap::Field(",squash", &InputConfig::attributer, "AttributerConfig"));
    f.push_back(cfgmap::Field(",squash", &InputConfig::identifier, "IdentifierConfig"));
    return f;
  }
};

struct OutputConfig : BasicConfig {
  static cfgmap::FieldList<OutputConfig> Fields() { return operators::InheritFields<OutputConfig, BasicConfig>(); }
};

WriterConfig NewWriterConfig(std::string id, std::string type);
InputConfig NewInputConfig(std::string id, std::string type);
OutputConfig NewOutputConfig(std::string id, std::string type);

// An operator configuration record whose id and type are those of the
// operator settings squashed into it, which `Settings::Of(record)` finds:
// derive `struct Config final : helper::TransformerRecord<Config>` (or
// `ParserRecord`, `InputRecord` ...) for a record holding them as
// `transformer` (`parser`, `input` ...).
template <typename Derived, typename Settings>
class OperatorRecord : public operators::RecordBuilder<Derived> {
 public:
  std::string ID() const override { return Settings::Of(static_cast<const Derived&>(*this)).ID(); }
  void SetID(std::string id) override { Settings::Of(static_cast<Derived&>(*this)).SetID(std::move(id)); }
  std::string Type() const override { return Settings::Of(static_cast<const Derived&>(*this)).type; }
};

// The settings of a record that holds them as `input` (`output`, `basic`).
struct InputSettings {
  static auto& Of(auto& record) { return record.input; }
};
struct OutputSettings {
  static auto& Of(auto& record) { return record.output; }
};
struct BasicSettings {
  static auto& Of(auto& record) { return record.basic; }
};
template <typename Derived>
using InputRecord = OperatorRecord<Derived, InputSettings>;
template <typename Derived>
using OutputRecord = OperatorRecord<Derived, OutputSettings>;
template <typename Derived>
using BasicRecord = OperatorRecord<Derived, BasicSettings>;

class BasicOperator : public Operator {
 public:
  std::string ID() const override { return operator_id_.empty() ? operator_type_ : operator_id_; }
  std::string Type() const override { return operator_type_; }
  const quarnel::Logger& Logger() const override { return settings_.logger; }
  Error Start(operators::Persister*) override { return {}; }
  Error Stop() override { return {}; }
  const component::TelemetrySettings& Settings() const { return settings_; }

  // Fills the base: "missing required `type` field." without a type; the
  // logger becomes a child with the fields "operator_id" and
  // "operator_type".
  Error Init(const BasicConfig& cfg, const component::TelemetrySettings& settings);

 protected:
  std::string operator_id_;
  std::string operator_type_;
  component::TelemetrySettings settings_;
};

class WriterOperator : public BasicOperator {
 public:
  bool CanOutput() const override { return true; }
  std::vector<std::string> GetOutputIDs() const override { return output_ids_; }
  std::vector<Operator*> Outputs() const override { return output_operators_; }
  void SetOutputIDs(std::vector<std::string> ids) override { output_ids_ = std::move(ids); }
  // "operator '%s' does not exist", "operator '%s' can not process entries".
  Error SetOutputs(const std::vector<OperatorPtr>& all) override;

  // Hands the entry to every output: a copy to each but the last, the entry
  // itself to the last, whose result is returned. Failures of the others
  // are logged.
  Error Write(const Context& ctx, entry::EntryPtr e);
  Error WriteBatch(const Context& ctx, std::vector<entry::EntryPtr> entries);

  Error Init(const WriterConfig& cfg, const component::TelemetrySettings& settings);

 protected:
  std::vector<std::string> output_ids_;
  std::vector<Operator*> output_operators_;
};

class InputOperator : public WriterOperator {
 public:
  bool CanProcess() const override { return false; }
  // Inputs accept no entries: "Operator can not process logs."
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

  // A new entry with the body and the configured attributes and resource.
  Result<entry::EntryPtr> NewEntry(entry::Value body) const;
  // The same with the observed time given (entries read together).
  Result<entry::EntryPtr> NewEntry(entry::Value body, entry::TimePoint observed) const;
  // The same with a text body, written into the storage a pooled entry kept
  // (entry::Entry::SetBodyText).
  Result<entry::EntryPtr> NewTextEntry(std::string_view body, entry::TimePoint observed) const;
  Error Attribute(entry::Entry& e) const { return attributer_.Attribute(e); }
  Error Identify(entry::Entry& e) const { return identifier_.Identify(e); }

  // Errors gain the detail operator_id.
  Error Init(const InputConfig& cfg, const component::TelemetrySettings& settings);

 protected:
  Attributer attributer_;
  Identifier identifier_;

 private:
  // Adds the configured attributes and resource; the entry goes back to the
  // pool on failure.
  Result<entry::EntryPtr> Complete(entry::EntryPtr e) const;
};

class OutputOperator : public BasicOperator {
 public:
  bool CanOutput() const override { return false; }
  bool CanProcess() const override { return true; }
  std::vector<std::string> GetOutputIDs() const override { return {}; }
  std::vector<Operator*> Outputs() const override { return {}; }
  void SetOutputIDs(std::vector<std::string>) override {}
  // "Operator can not output, but is attempting to set an output."
  Error SetOutputs(const std::vector<OperatorPtr>& all) override;

  Error Init(const OutputConfig& cfg, const component::TelemetrySettings& settings);
};

}  // namespace quarnel::helper
