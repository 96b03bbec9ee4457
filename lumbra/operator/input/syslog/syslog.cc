/*
 * Makes one operator out of two: a TCP or UDP input that feeds a syslog parser. BuildWithin
 * creates the parser first, then the network input, and wires the input's output to the parser.
 * After that, Start and Stop go to the network input, while SetOutputs goes to the parser, because
 * entries leave from there. With octet counting on, OctetSplit cuts the TCP stream into frames.
 */
#include "lumbra/operator/input/syslog/syslog.h"

#include <charconv>

namespace quarnel::input::syslog {
namespace {

// Unlike std::isspace this leaves out the vertical tab and does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// An empty answer asks for more data. For "5 hello3 abc" there is one digit, the head is 2 and the
// end 7, so the token is "5 hello", count included, and "3 abc" remains for the next call.
split::Answer OctetSplit(std::string_view data, bool at_eof) {
  size_t digits = 0;
  while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') ++digits;
  // The white space must already be there: digits at the end of the data may be the start of a
  // longer count.
  bool matched = digits > 0 && data[0] != '0' && digits < data.size() && IsSpace(data[digits]);
  if (!matched) {
    if (data.empty() || !at_eof) return {};
    return {.advance = data.size(), .token = data};
  }
  int64_t length = 0;
  auto [ptr, ec] = std::from_chars(data.data(), data.data() + digits, length);
  // The text is known to be digits, so the one way to fail is a number beyond int64_t.
  if (ec != std::errc()) {
    return {.err = Errorf("strconv.ParseInt: parsing \"{}\": value out of range", data.substr(0, digits))};
  }
  // A match requires digits < data.size(), so head is at most data.size() and the subtraction
  // below cannot wrap.
  size_t head = digits + 1;
  // Compared without adding, so a huge length cannot overflow the frame end.
  if (static_cast<uint64_t>(length) <= data.size() - head) {
    size_t end = head + static_cast<size_t>(length);
    return {.advance = end, .token = data.substr(0, end)};
  }
  if (at_eof) return {.advance = data.size(), .token = data};
  return {};
}

Result<split::SplitFunc> OctetSplitFuncBuilder(const split::Encoding&) { return split::SplitFunc(OctetSplit); }

Result<operators::OperatorPtr> Config::BuildWithin(const Context& ctx,
                                                   const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Input>();
  if (Error err = op->Init(input, settings)) return err;
  std::string stem = input.ID();

  parser::syslog::Config pc;
  pc.parser.id = stem + "_internal_parser";
  pc.parser.output = input.output;
  pc.base = syslog;
  if (!on_error.empty()) pc.parser.on_error = on_error;
  auto parser = pc.Build(settings);
  if (!parser.ok()) return Errorf("failed to resolve syslog config: {}", parser.error());
  op->parser_ = std::static_pointer_cast<parser::syslog::Parser>(parser.value());

  operators::OperatorPtr internal;
  // TCP is looked at first, so udp is ignored when both are set.
  if (tcp) {
    tcp::Config tc;
    tc.input = helper::NewInputConfig(stem + "_internal_tcp", std::string(tcp::kOperatorType));
    tc.input.attributer = input.attributer;
    tc.input.identifier = input.identifier;
    tc.base = *tcp;
    if (syslog.enable_octet_counting) {
      tc.base.split_func_builder = OctetSplitFuncBuilder;
      // A frame is as long as its count says, trailing white space included:
      // trimming it would cut the frame short.
      tc.base.preserve_trailing_whitespaces = true;
    }
    auto built = tc.BuildWithin(ctx, settings);
    if (!built.ok()) return Errorf("failed to resolve tcp config: {}", built.error());
    op->tcp_ = std::static_pointer_cast<tcp::Input>(built.value());
    internal = built.value();
  } else if (udp) {
    // A datagram already marks where a message ends, so stream framing is refused instead of
    // silently ignored.
    if (syslog.enable_octet_counting || syslog.non_transparent_framing_trailer) {
      return Error::New("octet_counting and non_transparent_framing is not compatible with UDP");
    }
    udp::Config uc;
    uc.input = helper::NewInputConfig(stem + "_internal_udp", std::string(udp::kOperatorType));
    uc.input.attributer = input.attributer;
    uc.input.identifier = input.identifier;
    uc.base = *udp;
    auto built = uc.BuildWithin(ctx, settings);
    if (!built.ok()) return Errorf("failed to resolve udp config: {}", built.error());
    op->udp_ = std::static_pointer_cast<udp::Input>(built.value());
    internal = built.value();
  } else {
    return Error::New("need tcp config or udp config");
  }
  internal->SetOutputIDs({op->parser_->ID()});
  if (Error err = internal->SetOutputs({op->parser_})) return Error::New("failed to set outputs");
  return operators::OperatorPtr(op);
}

// BuildWithin fails unless it sets one of the two, so udp_ is set whenever tcp_ is not.
Error Input::Start(operators::Persister* persister) { return tcp_ ? tcp_->Start(persister) : udp_->Start(persister); }

Error Input::Stop() { return tcp_ ? tcp_->Stop() : udp_->Stop(); }

void Input::SetHost(const std::shared_ptr<component::Host>& host) {
  if (tcp_) tcp_->SetHost(host);
}

Error Input::SetOutputs(const std::vector<operators::OperatorPtr>& all) {
  // The current ids of this operator replace those the parser got at build time, before the
  // operators are passed on.
  parser_->SetOutputIDs(output_ids_);
  return parser_->SetOutputs(all);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: syslog_input
protocol: rfc5424
tcp:
  listen_address: 127.0.0.1:54526
)";

void Register() {
  operators::Register(
      std::string(kOperatorType), [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::input::syslog
