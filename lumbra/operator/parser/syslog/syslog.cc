/*
 * Turns the text of one log entry into an attribute map, then moves severity and time from that
 * map onto the entry. Config::Build checks the settings and fills in a Parser, whose settings the
 * processing methods only read. For each entry ChooseCallback picks a post-processing step from
 * the body; the common parser flow then runs Parse, the sub-parsers and that step, in this order.
 * Parse and ChooseCallback test for a missing priority header with the same condition and have to
 * stay in agreement, since the step expects exactly the keys that Parse put in the map.
 */
#include "lumbra/operator/parser/syslog/syslog.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quarnel::parser::syslog {
namespace {

// Compiled on first use and never deleted, so nothing is destroyed at program exit. The pattern is
// not anchored and also matches inside "x<13>"; ParseRaw therefore checks where the match begins.
const RE2& PriorityPattern() {
  static const RE2* re = new RE2(R"(<\d{1,3}>)");
  return *re;
}

const RE2& OctetCountPattern() {
  static const RE2* re = new RE2(R"(^[1-9]\d*\s)");
  return *re;
}

// Indexed by facility code, so the order matters; the 24 rows cover priorities up to 23 * 8 + 7 =
// 191.
constexpr std::array<std::string_view, 24> kFacilities = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "cron2",
    "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};

struct SeverityRow {
  entry::Severity severity;
  std::string_view text;
};

// Indexed by the syslog severity code, 0 being the gravest: code 2 gives Error2 and "crit".
constexpr std::array<SeverityRow, 8> kSeverities = {{{entry::Severity::Fatal, "emerg"},
                                                     {entry::Severity::Error3, "alert"},
                                                     {entry::Severity::Error2, "crit"},
                                                     {entry::Severity::Error, "err"},
                                                     {entry::Severity::Warn, "warning"},
                                                     {entry::Severity::Info2, "notice"},
                                                     {entry::Severity::Info, "info"},
                                                     {entry::Severity::Debug, "debug"}}};

entry::Time ToEntryTime(const timeutils::Time& t) {
  return entry::Time{.time = entry::TimePoint(std::chrono::nanoseconds(t.UnixNano())),
                     .offset_seconds = static_cast<int32_t>(t.Zone().offset)};
}

// A priority is facility * 8 + severity: 165 gives 165 % 8 = 5 and 165 / 8 = 20, "local4". The
// value must lie in 0..191, because 192 / 8 = 24 would read past the end of kFacilities.
void PutPriority(entry::Map& out, int64_t priority) {
  out.Put("priority", priority);
  out.Put("severity", priority % 8);
  out.Put("facility", priority / 8);
  out.Put("facility_text", std::string(kFacilities[static_cast<size_t>(priority / 8)]));
}

// A field the message lacked gets no key at all. With skip_priority the four priority keys stay
// out even if the message has a priority, which keeps the "<0>" that Parse may put in front out of
// the output.
entry::Map ToMap(const Message& m, bool skip_priority) {
  entry::Map out;
  out.Reserve(12);
  if (m.timestamp) out.Put("timestamp", ToEntryTime(*m.timestamp));
  if (m.hostname) out.Put("hostname", *m.hostname);
  if (m.appname) out.Put("appname", *m.appname);
  if (m.proc_id) out.Put("proc_id", *m.proc_id);
  if (m.msg_id) out.Put("msg_id", *m.msg_id);
  if (m.message) out.Put("message", *m.message);
  if (m.kind == Message::Kind::RFC5424) {
    if (m.structured_data) {
      entry::Map sd;
      for (const auto& [id, params] : *m.structured_data) {
        entry::Map p;
        for (const auto& [k, v] : params) p.Put(k, v);
        sd.Put(id, std::move(p));
      }
      out.Put("structured_data", std::move(sd));
    }
    if (m.version) out.Put("version", static_cast<int64_t>(*m.version));
  }
  if (!skip_priority && m.priority) PutPriority(out, *m.priority);
  return out;
}

// Text without a usable leading priority is no error and gives just the message key. The message
// keeps its header: "<13>hello" gives priority 13 and the message "<13>hello".
entry::Map ParseRaw(std::string_view text) {
  entry::Map out;
  re2::StringPiece match;
  re2::StringPiece input(text.data(), text.size());
  // The pattern has no group of its own, so parentheses are added to capture the match; comparing
  // the data pointers accepts it only at the first byte.
  if (RE2::PartialMatch(input, "(" + PriorityPattern().pattern() + ")", &match) && match.data() == text.data()) {
    int64_t priority = 0;
    for (char c : std::string_view(match.data() + 1, match.size() - 2)) priority = priority * 10 + (c - '0');
    if (priority <= 191) PutPriority(out, priority);
  }
  out.Put("message", std::string(text));
  return out;
}

Error SetSeverity(entry::Entry& e, const entry::Value& v) {
  const int64_t* sev = v.If<int64_t>();
  if (sev == nullptr) return Error::New("severity field is not an int");
  if (*sev < 0 || *sev > 7) return Errorf("invalid severity '{}'", *sev);
  e.severity = kSeverities[static_cast<size_t>(*sev)].severity;
  e.severity_text = std::string(kSeverities[static_cast<size_t>(*sev)].text);
  return {};
}

// The attribute only carries the time to the time parser, so it is removed after that parser has
// read it.
Error CleanupTimestamp(entry::Entry& e) {
  entry::Map* attrs = e.Attributes();
  if (attrs == nullptr || !attrs->Remove("timestamp")) return Error::New("failed to cleanup timestamp");
  return {};
}

Error PostProcess(entry::Entry& e) {
  entry::Map* attrs = e.Attributes();
  entry::Value sev;
  if (attrs == nullptr || !attrs->Remove("severity", &sev)) return Error::New("severity field does not exist");
  if (Error err = SetSeverity(e, sev)) return err;
  return CleanupTimestamp(e);
}

Error PostProcessWithoutPriHeader(entry::Entry& e) { return CleanupTimestamp(e); }

// Unlike in PostProcess, a missing severity is normal here, and there is no timestamp to remove
// because ParseRaw puts none.
Error PostProcessRaw(entry::Entry& e) {
  entry::Map* attrs = e.Attributes();
  entry::Value sev;
  if (attrs == nullptr || !attrs->Remove("severity", &sev)) return {};
  return SetSeverity(e, sev);
}

}  // namespace

helper::ParserConfig Config::DefaultParserConfig() {
  helper::ParserConfig c = helper::NewParserConfig(std::string(kOperatorType), std::string(kOperatorType));
  c.on_error = std::string(helper::kSendOnError);
  return c;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  std::string protocol = base.protocol;
  std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  helper::ParserConfig pc = parser;
  // ToMap stores a time value rather than text, hence the native layout. A time parser given in
  // the settings is kept, and `none` has no timestamp to read. This has to come before Init, which
  // receives the finished settings.
  if (!pc.time_parser && protocol != kNoProtocol) {
    helper::TimeParser tp;
    tp.parse_from = entry::NewAttributeField({"timestamp"});
    tp.layout_type = std::string(helper::kNativeKey);
    pc.time_parser = std::move(tp);
  }
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(pc, settings)) return err;
  if (protocol.empty()) return Error::New("missing field 'protocol'");
  if (protocol != kRFC3164 && protocol != kRFC5424 && protocol != kNoProtocol) {
    return Errorf("unsupported protocol version: {}", protocol);
  }
  const auto& trailer = base.non_transparent_framing_trailer;
  if (trailer && base.enable_octet_counting) {
    return Error::New("only one of octet_counting or non_transparent_framing can be enabled");
  }
  if (trailer && protocol == kNoProtocol)
    return Error::New("non_transparent_framing is not compatible with protocol none");
  if (trailer && protocol == kRFC5424 && *trailer != "LF" && *trailer != "NUL") {
    return Errorf("invalid non_transparent_framing_trailer '{}'. Must be either 'LF' or 'NUL'", *trailer);
  }
  if (trailer && protocol == kRFC3164) {
    return Error::New("non_transparent_framing is only compatible with protocol rfc5424");
  }
  std::string location = base.location.empty() ? "UTC" : base.location;
  auto loc = timeutils::LoadLocation(location);
  if (!loc.ok()) return Errorf("failed to load location {}: {}", location, loc.error());
  // The lower-cased copy is stored because Parse and ChooseCallback compare it with the lower-case
  // protocol constants.
  op->protocol_ = protocol;
  op->location_ = loc.value();
  op->enable_octet_counting_ = base.enable_octet_counting;
  op->allow_skip_pri_header_ = base.allow_skip_pri_header;
  op->non_transparent_framing_trailer_ = trailer;
  op->max_octets_ = base.max_octets;
  return operators::OperatorPtr(op);
}

Result<entry::Value> Parser::Parse(const entry::Value& v) const {
  const std::string* text = v.AsString();
  if (text == nullptr) return Errorf("unable to convert type '{}' to bytes", v.TypeName());
  std::string_view in = *text;

  if (protocol_ == kNoProtocol) {
    if (enable_octet_counting_) {
      re2::StringPiece piece(in.data(), in.size());
      // The length is stripped, not compared with the text: "12 <13>hello" leaves the nine bytes
      // "<13>hello".
      if (RE2::Consume(&piece, OctetCountPattern())) in = std::string_view(piece.data(), piece.size());
    }
    return entry::Value(ParseRaw(in));
  }

  // Taken from the text as received, before "<0>" can be put in front and make it begin with '<'.
  bool skip_priority = !enable_octet_counting_ && allow_skip_pri_header_ && in.size() >= 2 && in[0] != '<';
  std::optional<Message> msg;
  Error err;
  // Each frame overwrites the result of the one before, its error included, so the last frame
  // alone decides what Parse returns.
  auto listener = [&](const Message& m, const Error& e) {
    msg = m;
    err = e;
  };
  if (enable_octet_counting_) {
    ParseOctetCounted(in, protocol_ == kRFC5424 ? Grammar::RFC5424 : Grammar::RFC3164, max_octets_, location_,
                      listener);
  } else if (non_transparent_framing_trailer_) {
    ParseNonTransparent(in, *non_transparent_framing_trailer_ == "NUL" ? '\0' : '\n', listener);
  } else {
    // Declared outside the inner block because `in` points into it until the parse below is done.
    std::string filled;
    if (allow_skip_pri_header_ && !RE2::PartialMatch(re2::StringPiece(in.data(), in.size()), PriorityPattern())) {
      filled = "<0>";
      filled.append(in);
      in = filled;
    }
    auto parsed = protocol_ == kRFC5424 ? ParseRFC5424(in) : ParseRFC3164(in, location_);
    if (!parsed.ok()) return parsed.error();
    msg = std::move(parsed).value();
  }
  if (err) return err;
  // Reached when the listener was not called at all, for example on text that holds only trailers.
  if (!msg) return Error::New("parsed value was not rfc3164 or rfc5424 compliant");
  return entry::Value(ToMap(*msg, skip_priority));
}

// The body is inspected only where its first byte decides the step; in the other modes a body that
// is not text is left for Parse to report.
helper::Callback Parser::ChooseCallback(const entry::Entry& e, Error* err) const {
  if (protocol_ == kNoProtocol) return PostProcessRaw;
  if (!enable_octet_counting_ && allow_skip_pri_header_) {
    const std::string* body = e.body.AsString();
    if (body == nullptr) {
      *err = Errorf("unable to convert type '{}' to bytes", e.body.TypeName());
      return nullptr;
    }
    if (body->size() >= 2 && (*body)[0] != '<') return PostProcessWithoutPriHeader;
  }
  return PostProcess;
}

Error Parser::Process(const Context& ctx, entry::EntryPtr e) {
  Error err;
  helper::Callback cb = ChooseCallback(*e, &err);
  if (err) return HandleEntryError(ctx, std::move(e), err);
  return ProcessWithCallback(
      ctx, std::move(e), [this](const entry::Value& v) { return Parse(v); }, cb);
}

Error Parser::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  // The post-processing is chosen from each entry's body before parsing.
  std::vector<std::pair<const entry::Entry*, helper::Callback>> chosen;
  std::vector<entry::EntryPtr> pending;
  std::vector<Error> errs;
  for (auto& e : entries) {
    Error err;
    helper::Callback cb = ChooseCallback(*e, &err);
    if (err) {
      errs.push_back(HandleEntryError(ctx, std::move(e), err));
      continue;
    }
    // The address is taken before the pointer is moved; the entry itself stays in place, so
    // dispatch can recognise it by that address.
    chosen.emplace_back(e.get(), std::move(cb));
    pending.push_back(std::move(e));
  }
  auto dispatch = [&chosen](entry::Entry& e) -> Error {
    for (const auto& [ptr, cb] : chosen) {
      if (ptr == &e) return cb(e);
    }
    return PostProcess(e);
  };
  errs.push_back(ProcessBatchWithCallback(
      ctx, std::move(pending), [this](const entry::Value& v) { return Parse(v); }, dispatch));
  return Join(errs, kErrorListSeparator);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: syslog_parser
parse_from: body
protocol: rfc3164
location: UTC
)";

void Register() {
  operators::Register(
      std::string(kOperatorType), [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::parser::syslog
