// The `syslog_input` operator: a TCP or UDP input with a syslog parser
// behind it. Entries leave through the internal parser; this operator's
// own outputs stay empty.
#pragma once

#include <optional>
#include <string>

#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/input/tcp/tcp.h"
#include "lumbra/operator/input/udp/udp.h"
#include "lumbra/operator/parser/syslog/syslog.h"

namespace quarnel::input::syslog {

inline constexpr std::string_view kOperatorType = "syslog_input";

struct Config final : helper::InputRecord<Config> {
  helper::InputConfig input = helper::NewInputConfig(std::string(kOperatorType), std::string(kOperatorType));
  parser::syslog::BaseConfig syslog{};
  std::optional<tcp::BaseConfig> tcp{};  // key `tcp`
  std::optional<udp::BaseConfig> udp{};  // key `udp`
  std::string on_error{};                // key `on_error`; the parser's own "send" when empty

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::input, "InputConfig"),
            cfgmap::Field(",squash", &Config::syslog, "BaseConfig"),
            cfgmap::Field("tcp", &Config::tcp).Doc("Listen on TCP; this or udp is required."),
            cfgmap::Field("udp", &Config::udp).Doc("Listen on UDP; this or tcp is required."),
            cfgmap::Field("on_error", &Config::on_error)
                .Doc("What to do with a record that fails to parse: send, send_quiet, drop or drop_quiet.")
                .OneOf({"send", "send_quiet", "drop", "drop_quiet"})};
  }

  // The TCP or UDP input's listen address is looked up here, the wait ended
  // by ctx.
  Result<operators::OperatorPtr> BuildWithin(const Context& ctx,
                                             const component::TelemetrySettings& settings) const override;
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override {
    return BuildWithin(Context::Background(), settings);
  }
};

class Input final : public helper::InputOperator, public operators::HostSetter {
 public:
  Error Start(operators::Persister* persister) override;
  Error Stop() override;
  void SetHost(const std::shared_ptr<component::Host>& host) override;
  // Hands this operator's output ids and the operators to the parser.
  Error SetOutputs(const std::vector<operators::OperatorPtr>& all) override;
  std::vector<operators::Operator*> Outputs() const override { return {}; }

  // The internal operators (for tests: the TCP or UDP input's bound address).
  const std::shared_ptr<tcp::Input>& TCP() const { return tcp_; }
  const std::shared_ptr<udp::Input>& UDP() const { return udp_; }
  const std::shared_ptr<parser::syslog::Parser>& SyslogParser() const { return parser_; }

 private:
  friend struct Config;
  std::shared_ptr<tcp::Input> tcp_;
  std::shared_ptr<udp::Input> udp_;
  std::shared_ptr<parser::syslog::Parser> parser_;
};

// The split function of octet-counted frames ("<length> <message>"); a
// frame cut short is given out at the end of the stream.
Result<split::SplitFunc> OctetSplitFuncBuilder(const split::Encoding& enc);
split::Answer OctetSplit(std::string_view data, bool at_eof);

// Adds "syslog_input" to the process-wide operator registry.
void Register();

}  // namespace quarnel::input::syslog
