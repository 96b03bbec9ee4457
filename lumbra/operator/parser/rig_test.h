// A test rig for the parser and transformer operators: builds an operator
// from its configuration, wires it to a recording sink and runs entries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::helper::testing {

struct Rig {
  std::shared_ptr<Sink> sink = Sink::Make("out");
  operators::OperatorPtr op;
  Error build_error;

  // The configuration's output must name "out".
  explicit Rig(const operators::Builder& cfg, const component::TelemetrySettings& settings = {}) {
    auto built = cfg.Build(settings);
    if (!built.ok()) {
      build_error = built.error();
      return;
    }
    op = std::move(built).value();
    EXPECT_TRUE(op->SetOutputs({sink}).ok());
  }
  bool ok() const { return op != nullptr; }

  // Processes one entry; returns the error's text ("" on success).
  std::string Run(entry::EntryPtr e) { return op->Process(Context::Background(), std::move(e)).Message(); }
  std::string RunBody(entry::Value body) {
    entry::EntryPtr e = entry::New();
    e->body = std::move(body);
    return Run(std::move(e));
  }
  const entry::Entry& Last() const { return *sink->received.back(); }
};

}  // namespace quarnel::helper::testing
