// The `syslog_parser` operator: parses the text of a syslog message (the
// BSD form, the structured form, or `none`: the text kept whole with an
// optional leading priority) into attributes, and sets the entry's
// timestamp and severity from it. Messages may still carry their transport
// framing (octet counting; LF or NUL trailers for the structured form).
//
// The syslog settings (BaseConfig) are shared with the syslog input, which
// builds this parser internally.
#pragma once

#include <optional>
#include <string>

#include "internal/coreinternal/timeutils/time.h"
#include "lumbra/operator/helper/parser.h"
#include "lumbra/operator/parser/syslog/message.h"

namespace quarnel::parser::syslog {

inline constexpr std::string_view kOperatorType = "syslog_parser";
inline constexpr std::string_view kRFC3164 = "rfc3164";
inline constexpr std::string_view kRFC5424 = "rfc5424";
inline constexpr std::string_view kNoProtocol = "none";

struct BaseConfig {
  std::string protocol{};                                      // key `protocol`
  std::string location{};                                      // key `location`; UTC when empty
  bool enable_octet_counting = false;                          // key `enable_octet_counting`
  bool allow_skip_pri_header = false;                          // key `allow_skip_pri_header`
  std::optional<std::string> non_transparent_framing_trailer;  // key `non_transparent_framing_trailer`
  int64_t max_octets = 0;                                      // key `max_octets`

  static cfgmap::FieldList<BaseConfig> Fields() {
    using B = BaseConfig;
    return {
        cfgmap::Field("protocol", &B::protocol).Doc("Syslog format: rfc3164, rfc5424 or none (any case).").Required(),
        cfgmap::Field("location", &B::location).Doc("Time zone of RFC 3164 times, which carry none."),
        cfgmap::Field("enable_octet_counting", &B::enable_octet_counting)
            .Doc("Messages are framed by their length (RFC 6587 octet counting)."),
        cfgmap::Field("allow_skip_pri_header", &B::allow_skip_pri_header)
            .Doc("Accept messages without the `<PRI>` header."),
        cfgmap::Field("non_transparent_framing_trailer", &B::non_transparent_framing_trailer)
            .Doc("Trailer that ends each message on TCP: LF or NUL."),
        cfgmap::Field("max_octets", &B::max_octets).Doc("Largest message with octet counting, in bytes.")};
  }
};

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = DefaultParserConfig();
  BaseConfig base{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field(",squash", &Config::base, "BaseConfig")};
  }
  static helper::ParserConfig DefaultParserConfig();

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Parser final : public helper::ParserOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

  // The parse function of the common flow: the attribute map of one message.
  Result<entry::Value> Parse(const entry::Value& v) const;

 private:
  friend struct Config;
  helper::Callback ChooseCallback(const entry::Entry& e, Error* err) const;

  std::string protocol_;
  timeutils::LocationPtr location_;
  bool enable_octet_counting_ = false;
  bool allow_skip_pri_header_ = false;
  std::optional<std::string> non_transparent_framing_trailer_;
  int64_t max_octets_ = 0;
};

// Adds "syslog_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::syslog
