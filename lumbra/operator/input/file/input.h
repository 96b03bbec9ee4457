// The `file_input` operator: owns a file consumer and turns each batch of
// tokens it reads into log entries carrying the file's attributes.
#pragma once

#include <memory>
#include <optional>

#include "lumbra/fileconsumer/config.h"
#include "lumbra/fileconsumer/manager.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/helper/plain.h"

namespace quarnel::fileinput {

inline constexpr std::string_view kOperatorType = "file_input";

struct Config final : helper::InputRecord<Config> {
  helper::InputConfig input = helper::NewInputConfig(std::string(kOperatorType), std::string(kOperatorType));
  fileconsumer::Config consumer = fileconsumer::Config::NewDefault();

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::input, "InputConfig"),
            cfgmap::Field(",squash", &Config::consumer, "Config")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
  Result<entry::Map> Resolve(int fd, const std::string& name) const { return consumer.Resolve(fd, name); }
};

class Input final : public helper::InputOperator {
 public:
  // Starts the consumer. Batches go to the one output as plain batches when
  // it takes them and no attributes or resource are configured.
  Error Start(operators::Persister* persister) override;
  Error Stop() override;

  // The file consumer's callback. Answers lumbraerrors::ErrNotTaken (among
  // its errors) when the pipeline did not take the batch: the reader keeps
  // its position before it.
  Error EmitBatch(const Context& ctx, std::span<const std::string_view> tokens, const entry::Map& attributes,
                  int64_t last_record_num, std::span<const int64_t> offsets);
  // The entries of the tokens (empty tokens give none), each with its
  // token's index as read_index, and the failures.
  std::pair<std::vector<entry::EntryPtr>, Error> ConvertTokens(std::span<const std::string_view> tokens,
                                                               const entry::Map& attributes, int64_t last_record_num,
                                                               std::span<const int64_t> offsets) const;

 private:
  friend struct Config;
  // Hands the tokens on as a plain batch and answers as WritePlain of the
  // output; nothing when the output did not take the plain batch.
  std::optional<Error> WritePlain(const Context& ctx, std::span<const std::string_view> tokens,
                                  const entry::Map& attributes, int64_t last_record_num,
                                  std::span<const int64_t> offsets) const;

  // Pauses the polls for the wait of a refusal the reader let go of.
  void PauseWhenLetGo(const Error& err);

  std::unique_ptr<fileconsumer::Manager> file_consumer_;
  helper::PlainBatchOutput* plain_output_ = nullptr;  // set by Start
  bool bytes_body_ = false;
  bool include_file_record_number_ = false;
  bool include_file_record_offset_ = false;
};

// Adds "file_input" to the process-wide operator registry.
void Register();

}  // namespace quarnel::fileinput
