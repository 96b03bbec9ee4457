// Test rig shared by the transformer tests: builds an operator from a YAML
// configuration through the registry, wires it to a recording sink, and
// makes entries from short descriptions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumbra/entry/json.h"
#include "lumbra/operator/helper/fakes_test.h"
#include "lumbra/operator/operator.h"

namespace quarnel::transformer::testing {

struct Rig {
  helper::testing::Observed obs;
  operators::OperatorPtr op;
  std::shared_ptr<helper::testing::Sink> sink = helper::testing::Sink::Make("out");
  Error build;

  // The YAML gets `output: [out]` added.
  explicit Rig(const std::string& yaml) {
    operators::Config cfg;
    if (Error err = cfg.UnmarshalYAML(yaml + "\noutput: [out]\n")) {
      build = err;
      return;
    }
    auto built = cfg.Build(obs.Settings());
    if (!built.ok()) {
      build = built.error();
      return;
    }
    op = std::move(built).value();
    build = op->SetOutputs({sink});
  }

  // The entries the sink received, as JSON texts of body, attributes and
  // resource.
  std::vector<std::string> Got() {
    std::vector<std::string> out;
    for (auto& e : sink->received) out.push_back(Show(*e));
    return out;
  }

  static std::string Show(const entry::Entry& e) {
    std::string out = "body=";
    (void)entry::AppendJSON(out, e.body, {.escape_html = false});
    if (!e.attributes.IsNull()) {
      out += " attributes=";
      (void)entry::AppendJSON(out, e.attributes, {.escape_html = false});
    }
    if (!e.resource.IsNull()) {
      out += " resource=";
      (void)entry::AppendJSON(out, e.resource, {.escape_html = false});
    }
    return out;
  }

  size_t ErrorLogs() const {
    size_t n = 0;
    for (const auto& rec : obs.core->All()) n += rec.entry.level == Level::Error ? 1 : 0;
    return n;
  }
};

inline entry::EntryPtr Make(entry::Value body, entry::Value attributes = {}, entry::Value resource = {}) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(body);
  e->attributes = std::move(attributes);
  e->resource = std::move(resource);
  return e;
}

}  // namespace quarnel::transformer::testing
