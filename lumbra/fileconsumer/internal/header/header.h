// Header lines: a block of lines at the start of a file that describe the
// rest of it. Each header line runs through a small pipeline of ordinary
// log operators (the metadata operators); the attributes the pipeline
// produces are added to the file's attributes, so every later entry of the
// file carries them. Header lines are not emitted.
//
// Config is validated and built once per file consumer; each file reader
// whose header has not ended owns a Reader with its own pipeline.
#pragma once

#include <re2/re2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/component.h"
#include "lumbra/entry/value.h"
#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/operator.h"
#include "lumbra/pipeline/pipeline.h"
#include "lumbra/split/split.h"

namespace quarnel::fileconsumer::header {

inline constexpr std::string_view kEmitterType = "header_log_emitter";

// "end of header": the line is not a header line. Compared by identity.
const Error& ErrEndOfHeader();

class Config;
using ConfigPtr = std::shared_ptr<const Config>;

class Config {
 public:
  // Checks the operators (at least one; each can process and pass entries
  // on; no filter), compiles the pattern (the empty pattern matches every
  // line) and makes the header split function for the encoding.
  static Result<ConfigPtr> New(const component::TelemetrySettings& settings, const std::string& pattern,
                               const std::vector<operators::Config>& metadata_operators,
                               const std::optional<split::Encoding>& encoding);

  const RE2& Regex() const { return *regex_; }
  const split::SplitFunc& SplitFunc() const { return split_func_; }
  const std::vector<operators::Config>& MetadataOperators() const { return metadata_operators_; }
  // How long Process waits for a header entry to reach the end of the
  // pipeline before taking the line as failed.
  std::chrono::nanoseconds EntryWait() const { return entry_wait_; }
  void SetEntryWait(std::chrono::nanoseconds d) { entry_wait_ = d; }

 private:
  Config() = default;
  std::unique_ptr<RE2> regex_;
  split::SplitFunc split_func_;
  std::vector<operators::Config> metadata_operators_;
  std::chrono::nanoseconds entry_wait_ = std::chrono::seconds(1);
};

// The output at the end of a metadata pipeline: holds at most one entry;
// an entry that finds it full is dropped.
class PipelineOutput final : public helper::OutputOperator {
 public:
  explicit PipelineOutput(const component::TelemetrySettings& settings);
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  // The next entry; "wait for entry: %w" once the context ends.
  Result<entry::EntryPtr> WaitForEntry(const Context& ctx);
  // Drops an entry left over from an earlier line.
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  entry::EntryPtr slot_;
};

class Reader {
 public:
  // A reader with its own started pipeline: "failed to build pipeline: %w",
  // "failed to start header pipeline: %w".
  static Result<std::unique_ptr<Reader>> New(const component::TelemetrySettings& settings, ConfigPtr cfg);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs one decoded line through the pipeline and writes the attributes
  // of the resulting entry into `attributes`. ErrEndOfHeader when the line
  // is not a header line.
  Error Process(const Context& ctx, std::string_view line, entry::Map& attributes);
  // Stops the pipeline (once); its error.
  Error Stop();

 private:
  Reader() = default;
  component::TelemetrySettings set_;
  ConfigPtr cfg_;
  std::unique_ptr<lumbra::pipeline::DirectedPipeline> pipeline_;
  std::shared_ptr<PipelineOutput> output_;
  operators::Operator* first_ = nullptr;
  bool stopped_ = false;
};

}  // namespace quarnel::fileconsumer::header
