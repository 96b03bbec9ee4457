// The `stdout` operator: writes every entry as one JSON document per line
// (with <, > and & escaped) to the package's writer, standard output unless
// a test replaces it. Entries go back to the entry pool after the write.
#pragma once

#include <cstdio>
#include <mutex>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::stdoutput {

// Where the operator writes; standard output by default.
void SetWriter(std::FILE* out);

struct Config final : helper::OutputRecord<Config> {
  helper::OutputConfig output = helper::NewOutputConfig("", "stdout");

  static cfgmap::FieldList<Config> Fields() { return {cfgmap::Field(",squash", &Config::output, "OutputConfig")}; }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Output final : public helper::OutputOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

 private:
  std::mutex mu_;
};

// Adds "stdout" to the process-wide operator registry.
void Register();

}  // namespace quarnel::stdoutput
