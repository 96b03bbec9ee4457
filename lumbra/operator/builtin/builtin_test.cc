#include "lumbra/operator/builtin/builtin.h"

#include <gtest/gtest.h>

#include <string>

#include "lumbra/operator/operator.h"

namespace quarnel::builtin {
namespace {

// Every type a configuration may name resolves, and builds a configuration
// of that type.
TEST(BuiltinOperatorsTest, EveryShippedTypeIsRegistered) {
  RegisterOperators();
  RegisterOperators();  // a second call changes nothing
  const char* types[] = {
      "journald_input",
      "syslog_input",
      "tcp_input",
      "udp_input",
      "file_output",
      "stdout",
      "container",
      "csv_parser",
      "json_array_parser",
      "json_parser",
      "key_value_parser",
      "regex_parser",
      "scope_name_parser",
      "severity_parser",
      "syslog_parser",
      "time_parser",
      "trace_parser",
      "uri_parser",
      "add",
      "copy",
      "filter",
      "flatten",
      "move",
      "noop",
      "recombine",
      "regex_replace",
      "remove",
      "retain",
      "router",
      "sanitize_utf8",
      "unquote",
  };
  for (const char* type : types) {
    const operators::Constructor* ctor = operators::DefaultRegistry().Lookup(type);
    ASSERT_NE(ctor, nullptr) << type;
    operators::BuilderPtr cfg = (*ctor)();
    ASSERT_NE(cfg, nullptr) << type;
    EXPECT_EQ(cfg->Type(), type);
  }
}

}  // namespace
}  // namespace quarnel::builtin
