// The typed properties of the known categories.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "internal/base/kept.h"
#include "pkg/translator/azure/json.h"
#include "pkg/translator/azurelogs/internal.h"

namespace quarnel::azurelogs {

namespace od = simdjson::ondemand;

// Returned, wrapped with the category's name, by AddRecordAttributes for a category in neither the
// typed table nor kLeftToBody. The static is built on first use and lives to the end of the
// program, so the reference stays valid.
const Error& ErrCategoryNotSupported() {
  static const Error err = Error::Sentinel("category not supported");
  return err;
}

// The counterpart for the names in kLeftToBody: the category is known, but it has no typed
// attributes.
const Error& ErrStillToImplement() {
  static const Error err = Error::Sentinel("still to implement");
  return err;
}

namespace {

// The property names found by their bytes: an open-addressed table of
// their ids (+ 1, 0 for a free slot), at most half full.
class PropertyIds {
 public:
  // Runs at compile time for kPropertyIds. A name whose slot is taken moves on to the next free
  // one, wrapping from 255 to 0, and Find walks the same path.
  constexpr PropertyIds() {
    for (size_t id = 0; id < std::size(kPropertyNames); ++id) {
      size_t i = Hash(kPropertyNames[id]);
      while (slots_[i] != 0) i = (i + 1) % kSlots;
      slots_[i] = static_cast<uint8_t>(id + 1);
    }
  }
  // The name's id, -1 for a name not listed.
  int Find(std::string_view name) const {
    // A free slot ends the search: had the name been listed, the constructor would have put it
    // there or earlier. The loop ends for an unlisted name because at least half of the slots are
    // free.
    for (size_t i = Hash(name); slots_[i] != 0; i = (i + 1) % kSlots) {
      const int id = slots_[i] - 1;
      // Different names can share a hash or be pushed into each other's slots, so the name itself
      // is compared before the id is accepted.
      if (SameKey(kPropertyNames[id], name)) return id;
    }
    return -1;
  }

 private:
  static constexpr size_t kSlots = 256;
  // Keeps free slots for Find to stop at, and bounds the ids: with at most 128 names, id + 1 is at
  // most 128 and fits the uint8_t of a slot.
  static_assert(std::size(kPropertyNames) <= kSlots / 2);
  static constexpr size_t Hash(std::string_view key) {
    // An empty key has no first, middle or last byte to read. JSON allows empty field names, so
    // Find can be asked for one.
    if (key.empty()) return 0;
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(key[i])); };
    // Takes the length and three bytes, whatever the length of the key. For "sni": 3 * 31 + 115 *
    // 7 + 110 * 3 + 105 = 1333, and 1333 % 256 gives slot 53.
    return (key.size() * 31 + byte(0) * 7 + byte(key.size() / 2) * 3 + byte(key.size() - 1)) % kSlots;
  }

  std::array<uint8_t, kSlots> slots_{};
};
constexpr PropertyIds kPropertyIds;

// Each name listed once (the table and PropertyName would give a repeated
// one different ids).
consteval bool DistinctPropertyNames() {
  // Compares each pair once. It runs only at compile time, so its quadratic cost never reaches the
  // running program.
  for (size_t i = 0; i < std::size(kPropertyNames); ++i) {
    for (size_t j = i + 1; j < std::size(kPropertyNames); ++j) {
      if (kPropertyNames[i] == kPropertyNames[j]) return false;
    }
  }
  return true;
}
static_assert(DistinctPropertyNames());

// The kinds of a category's keys by their id: 1 + the kind, 0 for a name
// the category does not read.
using KeyKinds = std::array<uint8_t, std::size(kPropertyNames)>;

// Turns a category's key list into an array indexed by property id, so that DecodeObject finds out
// with one load whether a field is wanted and as what. If a key were listed twice, the later kind
// would win.
KeyKinds KindsOf(std::span<const Key> keys) {
  KeyKinds kinds{};
  for (const Key& k : keys) kinds[k.name.id] = static_cast<uint8_t>(static_cast<int>(k.kind) + 1);
  return kinds;
}

// Decodes an object of the category's keys (exact names; others skipped).
// A value of another type fails.
Error DecodeObject(od::object obj, const KeyKinds& keys, Props& out) {
  // Fields are taken in document order, and out is only added to, never cleared. On a failure it
  // keeps the fields decoded before the bad one.
  for (auto item : obj) {
    od::field field;
    if (auto err = std::move(item).get(field)) return azure::JsonError(err);
    std::string_view name;
    // On-demand parsing consumes the key here, so it is unescaped exactly once and before the
    // value is touched.
    if (auto err = field.unescaped_key().get(name)) return azure::JsonError(err);
    const int id = kPropertyIds.Find(name);
    // Two reasons to skip: the name is in no category's list, or it is in the list but not read by
    // this category. The value is left unread, and the iteration steps over it without checking
    // its type.
    if (id < 0 || keys[static_cast<size_t>(id)] == 0) continue;
    const auto kind = static_cast<Kind>(keys[static_cast<size_t>(id)] - 1);
    // The value is read where the field holds it: a copy of the iterator
    // just written would be loaded back before its stores have landed.
    od::value& v = field.value();
    bool null = false;
    if (auto err = v.is_null().get(null)) return azure::JsonError(err);
    // A null adds nothing to out, as if the field were absent, and it is accepted for each kind of
    // key.
    if (null) continue;
    if (kind == Kind::Text) {
      // Must be taken before get_string, which consumes the value and moves the iterator past it.
      // InPlace needs the place of the opening quote in the JSON as well as the unescaped text.
      const char* quote = v.raw_json_token().data();
      std::string_view s;
      if (auto err = v.get_string().get(s)) return azure::JsonError(err);
      out.AddText(static_cast<uint8_t>(id), azure::InPlace(quote, s));
    } else if (kind == Kind::Bool) {
      bool b = false;
      if (auto err = v.get_bool().get(b)) return azure::JsonError(err);
      out.AddBool(static_cast<uint8_t>(id), b);
    } else {
      // The remaining kind is a list. Its elements are checked to be texts and then dropped:
      // nothing is added to out, but a number among them fails the whole object.
      od::array arr;
      if (auto err = v.get_array().get(arr)) return azure::JsonError(err);
      for (auto item : arr) {
        std::string_view s;
        if (auto err = item.get_string().get(s)) return azure::JsonError(err);
      }
    }
  }
  return {};
}

// As DecodeObject of the JSON text; not an object or an empty text fails.
Error Decode(od::parser& parser, simdjson::padded_string_view text, const KeyKinds& keys, Props& out) {
  // The document ends with this call, but the texts in out can point into the parser's buffers or
  // into text. The caller keeps both alive and unchanged until the texts are written.
  od::document doc;
  if (auto err = parser.iterate(text).get(doc)) return azure::JsonError(err);
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return azure::JsonError(err);
  return DecodeObject(obj, keys, out);
}

// The write operations. A category writes each of its attributes at most
// once, into the empty attributes of a new record: they are appended, not
// searched for.
void PutStr(const tcommon::Map& attrs, std::string_view key, std::string_view v) {
  // Empty and "N/A" both count as no value, so the attribute is left out. Code that must write
  // empty texts calls AppendLiteralStr itself.
  if (!v.empty() && v != "N/A") AppendLiteralStr(attrs, key, v);
}

// The text appears twice on purpose, once for the field and once for the parse. With "80a" for
// client.port it reads, quotes aside: failed to get number in 80a for field client.port: parsing
// 80a: invalid syntax.
Error IntError(std::string_view text, std::string_view key, std::string_view why) {
  return Errorf("failed to get number in {} for field {}: parsing {}: {}", Quote(text), Quote(key), Quote(text), why);
}

// Writes a whole decimal number or fails. An empty text fails too, so a caller with an optional
// number must test for empty first, as AddRequestURI and PutAddress do.
Error PutInt(const tcommon::Map& attrs, std::string_view key, std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The parser stops at the first byte it can't use, so "12x" gives 12 with end at the x, and the
  // comparison with the text's end rejects it. A leading blank or plus sign is rejected as well.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return IntError(text, key, "invalid syntax");
  }
  // Tested after the syntax, so 9223372036854775808 is out of range, while the same digits
  // followed by a letter are reported as invalid syntax.
  if (ec == std::errc::result_out_of_range) return IntError(text, key, "value out of range");
  AppendLiteralInt(attrs, key, v);
  return {};
}

// Accepts just these twelve spellings. Another text, such as "yes" or an empty one, writes no
// attribute and raises no error.
void PutBool(const tcommon::Map& attrs, std::string_view key, std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return AppendLiteralBool(attrs, key, true);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return AppendLiteralBool(attrs, key, false);
  }
}

// Seconds as a floating text into whole milliseconds.
Error HandleTime(const tcommon::Map& attrs, std::string_view key, std::string_view text) {
  double secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // from_chars also reads "inf" and "nan" as doubles, which is why the value must be finite
  // besides being parsed to the end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(secs)) {
    // A number too large for a double, such as 1e400, is told apart from malformed text. Empty
    // text, trailing bytes, infinity and NaN are reported as invalid syntax.
    return IntError(text, key, ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  // Cuts towards zero rather than rounding: "0.0129" is 12.9 ms and is written as 12.
  const double ms = std::trunc(secs * 1000);
  // Converting a double outside the int64_t range is undefined, so the bound sits a little below
  // 2^63 (about 9.223e18). It also catches a product that overflowed to infinity.
  if (ms >= 9.2e18 || ms <= -9.2e18) return IntError(text, key, "value out of range");
  AppendLiteralInt(attrs, key, static_cast<int64_t>(ms));
  return {};
}

// Writes the URI whole and then its parts. url.original goes in once the split has succeeded but
// before the port is parsed, so a bad port fails with url.original already in attrs.
Error AddRequestURI(const tcommon::Map& attrs, std::string_view uri) {
  if (uri.empty()) return {};
  // The decoded components' room, kept per thread.
  thread_local Kept<std::string> kept_decoded;
  // Held to the end of the function, because the components in u can point into this string until
  // the last PutStr has run.
  const auto decoded_use = kept_decoded.Take();
  std::string& decoded = *decoded_use;
  URIComponents u;
  if (Error err = SplitRequestURI(uri, u, decoded))
    return Errorf("failed to parse request URI {}: {}", Quote(uri), err);
  AppendLiteralStr(attrs, "url.original", uri);
  // A URI without a port is normal, but PutInt rejects an empty text, hence the test.
  if (!u.port.empty()) {
    if (Error err = PutInt(attrs, "url.port", u.port)) {
      return Errorf("failed to get port number from value {}: {}", Quote(u.port), err);
    }
  }
  PutStr(attrs, "url.scheme", u.scheme);
  PutStr(attrs, "url.path", u.path);
  PutStr(attrs, "url.query", u.query);
  PutStr(attrs, "url.fragment", u.fragment);
  return {};
}

// Shared by the access logs and the firewall log, so that a failure names the JSON field in front
// of the URI's own message.
Error RequestURIStep(const tcommon::Map& attrs, std::string_view uri) {
  if (Error err = AddRequestURI(attrs, uri)) return Errorf("failed to handle \"requestUri\" field: {}", err);
  return {};
}

// Splits "TLS 1.2" into the name TLS and the version 1.2. An empty text writes nothing. Both
// checks come before the first write, so a malformed text leaves no attribute behind.
Error AddSecurityProtocol(const tcommon::Map& attrs, std::string_view text) {
  if (text.empty()) return {};
  size_t blank = text.find(' ');
  std::string_view name = text.substr(0, blank);
  // Without a blank, blank + 1 would wrap from npos to 0 and take the whole text as the rest, so
  // that case is set apart. "TLS" and "TLS " both end with an empty rest and fail.
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  if (rest.empty()) {
    return Errorf("security protocol {} is missing version, expects format \"<name> <version>\"", Quote(text));
  }
  size_t blank2 = rest.find(' ');
  std::string_view version = rest.substr(0, blank2);
  // One trailing blank is allowed: in "TLS 1.2 " nothing follows it. "TLS 1.2 x" fails, and so
  // does "TLS  1.2", whose second blank starts the rest.
  if (blank2 != std::string_view::npos && blank2 + 1 < rest.size()) {
    return Errorf("security protocol {} has invalid format, expects \"<name> <version>\"", Quote(text));
  }
  AppendLiteralStr(attrs, "tls.protocol.name", name);
  AppendLiteralStr(attrs, "tls.protocol.version", version);
  return {};
}

// The field is read under two spellings. Either one may be empty and equal values are fine, but
// two different non-empty values fail because neither has precedence.
Error AddErrorInfo(const tcommon::Map& attrs, const Props& p) {
  std::string_view upper = p.Text("ErrorInfo"), lower = p.Text("errorInfo");
  if (!upper.empty() && !lower.empty() && upper != lower) {
    return Errorf("unexpected: \"errorInfo\" and \"ErrorInfo\" JSON fields have different values");
  }
  std::string_view text = !upper.empty() ? upper : lower;
  // "NoError" is a filled field that reports success, so it writes no exception.type.
  if (!text.empty() && text != "NoError") AppendLiteralStr(attrs, "exception.type", text);
  return {};
}

// Splits "origin:443" into the address origin and the port 443. A text with no port writes the
// address alone. The address is written before the port is parsed, so a port that is not a number
// fails with the address already in attrs.
Error PutAddress(const tcommon::Map& attrs, std::string_view text, std::string_view addr_key,
                 std::string_view port_key) {
  std::string_view host, port;
  if (Error err = SplitHostPort(text, host, port)) return err;
  if (!host.empty()) AppendLiteralStr(attrs, addr_key, host);
  if (!port.empty()) return PutInt(attrs, port_key, port);
  return {};
}

// The hostname, when present, is the destination, and an endpoint that differs from it becomes the
// network peer. Without a hostname the endpoint itself is the destination. With "origin:443" and
// "edge:80" the destination is origin and the peer is edge; with equal texts no peer is written.
Error HandleDestination(const tcommon::Map& attrs, std::string_view hostname, std::string_view endpoint) {
  if (!hostname.empty()) {
    if (Error err = PutAddress(attrs, hostname, "destination.address", "destination.port")) {
      return Errorf("failed to parse backend hostname {}: {}", Quote(hostname), err);
    }
    if (!endpoint.empty() && endpoint != hostname) {
      if (Error err = PutAddress(attrs, endpoint, "network.peer.address", "network.peer.port")) {
        return Errorf("failed to parse endpoint {}: {}", Quote(endpoint), err);
      }
    }
    return {};
  }
  if (!endpoint.empty()) {
    if (Error err = PutAddress(attrs, endpoint, "destination.address", "destination.port")) {
      return Errorf("failed to parse endpoint {}: {}", Quote(endpoint), err);
    }
  }
  return {};
}

// Pairs a property with the attribute that takes its text unchanged. Properties that need parsing
// or checking are handled by the translate functions instead.
struct Row {
  PropertyName key;
  std::string_view attr;
};

// Attributes are appended in the order of the rows. Since PutStr does the writing, empty and "N/A"
// properties leave no attribute.
void PutRows(const tcommon::Map& attrs, const Props& p, std::span<const Row> rows) {
  for (const Row& r : rows) PutStr(attrs, r.attr, p.Text(r.key));
}
// Lets callers write the rows as a braced list. The span points into that list's array, which
// lives until the call is over.
void PutRows(const tcommon::Map& attrs, const Props& p, std::initializer_list<Row> rows) {
  PutRows(attrs, p, std::span<const Row>(rows.begin(), rows.size()));
}

// The union of what the two access logs read: backendHostname and isReceivedFromClient serve only
// the CDN log; hostName, originIp, securityCurves and securityCipher only the Front Door log.
// DecodeObject skips what is not listed, so a property newly read by either function must be added
// here too.
constexpr Key kAccessKeys[] = {{"trackingReference"},
                               {"httpMethod"},
                               {"httpVersion"},
                               {"requestUri"},
                               {"sni"},
                               {"requestBytes"},
                               {"responseBytes"},
                               {"userAgent"},
                               {"clientIp"},
                               {"clientPort"},
                               {"socketIp"},
                               {"timeToFirstByte"},
                               {"timeTaken"},
                               {"requestProtocol"},
                               {"securityProtocol"},
                               {"httpStatusCode"},
                               {"pop"},
                               {"cacheStatus"},
                               {"errorInfo"},
                               {"ErrorInfo"},
                               {"endpoint"},
                               {"backendHostname"},
                               {"hostName"},
                               {"originIp"},
                               {"securityCurves"},
                               {"securityCipher"},
                               {"isReceivedFromClient", Kind::Bool}};

// The plain copies common to both access logs. The numbers, times, URI, protocol, destination and
// error fields are left out because AccessCommon and its callers convert them.
constexpr Row kAccessRows[] = {{"trackingReference", "azure.ref"},
                               {"httpMethod", "http.request.method"},
                               {"httpVersion", "network.protocol.version"},
                               {"requestProtocol", "network.protocol.name"},
                               {"sni", "tls.server.name"},
                               {"userAgent", "user_agent.original"},
                               {"clientIp", "client.address"},
                               {"socketIp", "source.address"},
                               {"pop", "azure.pop"},
                               {"cacheStatus", "azure.cache_status"}};

// Steps 1 to 8 of both access logs.
Error AccessCommon(const tcommon::Map& attrs, const Props& p) {
  // The four sizes and codes and the two times must be filled: an empty text fails the record. An
  // empty requestUri or securityProtocol just writes nothing. Attributes written before a failing
  // step stay in attrs.
  if (Error err = PutInt(attrs, "http.request.size", p.Text("requestBytes"))) return err;
  if (Error err = PutInt(attrs, "http.response.size", p.Text("responseBytes"))) return err;
  if (Error err = PutInt(attrs, "client.port", p.Text("clientPort"))) return err;
  if (Error err = PutInt(attrs, "http.response.status_code", p.Text("httpStatusCode"))) return err;
  if (Error err = HandleTime(attrs, "azure.time_to_first_byte", p.Text("timeToFirstByte"))) return err;
  if (Error err = HandleTime(attrs, "duration", p.Text("timeTaken"))) return err;
  if (Error err = RequestURIStep(attrs, p.Text("requestUri"))) return err;
  return AddSecurityProtocol(attrs, p.Text("securityProtocol"));
}

// Here the destination hostname comes from backendHostname. The order of the steps decides which
// error is reported when several fields are bad, and the order of the attributes.
Error CdnAccessLog(const Props& p, const tcommon::Map& attrs) {
  if (Error err = AccessCommon(attrs, p)) return err;
  if (Error err = HandleDestination(attrs, p.Text("backendHostname"), p.Text("endpoint"))) return err;
  if (Error err = AddErrorInfo(attrs, p)) return err;
  PutRows(attrs, p, std::span<const Row>(kAccessRows));
  // Written for each record that gets this far. A missing isReceivedFromClient counts as false and
  // gives "transmit".
  AppendLiteralStr(attrs, "network.io.direction",
                   p.Bool("isReceivedFromClient").value_or(false) ? "receive" : "transmit");
  return {};
}

// Differs from the CDN log in taking the destination from hostName, in adding the server and TLS
// attributes, and in writing no direction.
Error FrontDoorAccessLog(const Props& p, const tcommon::Map& attrs) {
  if (Error err = AccessCommon(attrs, p)) return err;
  if (Error err = HandleDestination(attrs, p.Text("hostName"), p.Text("endpoint"))) return err;
  if (Error err = AddErrorInfo(attrs, p)) return err;
  std::string_view origin = p.Text("originIp");
  if (!origin.empty() && origin != "N/A") {
    // "origin:443" gives the address origin and the port 443. Without a colon substr(0, npos)
    // keeps the whole text, and "origin:" gives the address alone, since PutInt would reject the
    // empty port.
    size_t colon = origin.find(':');
    PutStr(attrs, "server.address", origin.substr(0, colon));
    if (colon != std::string_view::npos && colon + 1 < origin.size()) {
      if (Error err = PutInt(attrs, "server.port", origin.substr(colon + 1))) return err;
    }
  }
  PutRows(attrs, p, std::span<const Row>(kAccessRows));
  PutRows(attrs, p, {{"securityCurves", "tls.curve"}, {"securityCipher", "tls.cipher"}});
  return {};
}

// The names here are clientIP and socketIP, not the access logs' clientIp and socketIp. Names are
// matched exactly, so the access rows can't be reused.
Error FrontDoorWAFLog(const Props& p, const tcommon::Map& attrs) {
  if (Error err = PutInt(attrs, "client.port", p.Text("clientPort"))) return err;
  if (Error err = RequestURIStep(attrs, p.Text("requestUri"))) return err;
  PutRows(attrs, p,
          {{"clientIP", "client.address"},
           {"socketIP", "source.address"},
           {"trackingReference", "azure.ref"},
           {"host", "http.request.header.host"},
           {"policy", "azure.frontdoor.waf.policy.name"},
           {"policyMode", "azure.frontdoor.waf.policy.mode"},
           {"ruleName", "azure.frontdoor.waf.rule.name"},
           {"action", "azure.frontdoor.waf.action"}});
  return {};
}

// Both process ids must be whole decimal numbers, and an empty one fails the record. The parent's
// id is read from a property whose name contains a blank, "parentProcess id".
Error SecurityLog(const Props& p, const tcommon::Map& attrs) {
  PutStr(attrs, "process.command_line", p.Text("commandLine"));
  if (Error err = PutInt(attrs, "process.pid", p.Text("processId"))) return err;
  if (Error err = PutInt(attrs, "process.parent_pid", p.Text("parentProcess id"))) return err;
  PutRows(attrs, p,
          {{"processName", "process.executable.path"},
           {"userName", "process.owner"},
           {"UserSID", "enduser.id"},
           {"accountLogonId", "azure.security.account_logon_id"},
           {"domainName", "azure.security.domain_name"},
           {"ActionTaken", "azure.security.action_taken"},
           {"Severity", "azure.security.severity"}});
  return {};
}

// The reader of the JSON texts held in text properties, one per thread, and
// the copy of the text with the reader's padding: the texts it gives point
// into them until it reads the next one, and while it is taken.
struct ElementReader {
  od::parser parser;
  std::string buf;
  size_t KeptRoom() const { return std::max(parser.capacity(), buf.capacity()); }
};
// One reader per thread, shared by EachElement and the functions that hold on to its texts. It is
// separate from the parser in Dispatch because the text read here can itself point into that
// parser's buffers, which a new parse would overwrite.
Kept<ElementReader>& ElementReaders() {
  thread_local Kept<ElementReader> reader;
  return reader;
}

// A JSON text held in a text property: an array of objects, each read by f.
template <class F>
Error EachElement(std::string_view text, F&& f) {
  // Each call overwrites the reader's buffers, so texts from an earlier call on the same thread
  // are lost. An empty text fails as it does in Decode; "[]" succeeds without calling f.
  auto reader = ElementReaders().Take();
  std::string& buf = reader->buf;
  // simdjson may read past the end of the text by up to its padding, so the text is copied into a
  // buffer with that room behind it.
  buf.resize(text.size() + simdjson::SIMDJSON_PADDING);
  if (!text.empty()) std::memcpy(buf.data(), text.data(), text.size());
  // The buffer is reused, so the bytes behind a shorter text could be left over from a longer one.
  std::memset(buf.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (auto err = reader->parser.iterate(simdjson::padded_string_view(buf.data(), text.size(), buf.size())).get(doc)) {
    return azure::JsonError(err);
  }
  od::array arr;
  if (auto err = doc.get_array().get(arr)) return azure::JsonError(err);
  for (auto item : arr) {
    od::object obj;
    if (auto err = item.get_object().get(obj)) return azure::JsonError(err);
    // The first error stops the walk. Elements already given to f have taken effect, so callers
    // collect first and write attributes only after success.
    if (Error err = f(obj)) return err;
  }
  return {};
}

// The text fields of obj given to f(key, text) in their order, the keys of
// lists (of texts) checked and skipped; a value of another type fails.
template <class F>
Error EachText(od::object obj, std::initializer_list<std::string_view> lists, F&& f) {
  // Unlike DecodeObject, this checks fields the caller has no use for: a number under an unknown
  // key fails the object. Nulls are passed over, and a repeated key is given to f each time.
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return azure::JsonError(err);
    od::value v;
    if (auto err = field.value().get(v)) return azure::JsonError(err);
    bool null = false;
    if (auto err = v.is_null().get(null)) return azure::JsonError(err);
    if (null) continue;
    bool is_list = false;
    for (std::string_view l : lists) is_list |= l == key;
    if (is_list) {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return azure::JsonError(err);
      // The elements must be read to be checked, though nothing keeps them: an object or a number
      // in the list fails.
      for (auto item : arr) {
        std::string_view text;
        if (auto err = item.get_string().get(text)) return azure::JsonError(err);
      }
      continue;
    }
    std::string_view text;
    if (auto err = v.get_string().get(text)) return azure::JsonError(err);
    f(key, text);
  }
  return {};
}

// The texts of the N keys into row by key, the first of repeated keys
// winning (absent ones empty), as EachText reads them.
template <size_t N>
Error KeyedTexts(od::object obj, const std::array<std::string_view, N>& keys, std::string_view* row,
                 std::initializer_list<std::string_view> lists = {}) {
  // seen holds one bit per key, so its 32 bits limit N.
  static_assert(N <= 32);
  // An empty text in the row can't tell an absent key from one given as "". The bit can, so with
  // "" first and "x" second under the same key the entry stays empty. A null sets no bit, because
  // EachText never passes it on.
  uint32_t seen = 0;
  return EachText(obj, lists, [&](std::string_view key, std::string_view text) {
    for (size_t i = 0; i < N; ++i) {
      if ((seen >> i & 1) == 0 && keys[i] == key) {
        // Only found keys are written, so the caller must hand in N empty views for absent keys to
        // come out empty.
        row[i] = text;
        seen |= uint32_t{1} << i;
        return;
      }
    }
  });
}

// The list in "policies" is parsed in full before anything is written, so a malformed one leaves
// attrs untouched by this function. isComplianceCheck arrives as a text and goes through PutBool.
Error PolicyLog(const Props& p, const tcommon::Map& attrs) {
  static constexpr std::array<std::string_view, 14> kFrom = {
      "policyDefinitionId",          "policyDefinitionName",    "policyDefinitionDisplayName",
      "policyDefinitionVersion",     "policyDefinitionEffect",  "policyDefinitionReferenceId",
      "policySetDefinitionId",       "policySetDefinitionName", "policySetDefinitionDisplayName",
      "policySetDefinitionVersion",  "policyAssignmentId",      "policyAssignmentName",
      "policyAssignmentDisplayName", "policyAssignmentScope"};
  // Parallel to kFrom: the text found for kFrom[i] is written under kTo[i], so both arrays must be
  // changed together and in the same order.
  static constexpr std::array<std::string_view, 14> kTo = {
      "definition.id",           "definition.name",     "definition.display_name",
      "definition.version",      "definition.effect",   "definition.reference_id",
      "set_definition.id",       "set_definition.name", "set_definition.display_name",
      "set_definition.version",  "assignment.id",       "assignment.name",
      "assignment.display_name", "assignment.scope"};
  // Each element's texts (kFrom.size() per element), pointing into the
  // element reader's buffers until it reads again; kept per thread.
  const auto reader = ElementReaders().Take();
  thread_local std::vector<std::string_view> rows;
  // Drops the last record's views, whose buffers may have been overwritten since, but keeps the
  // room.
  rows.clear();
  Error err = EachElement(p.Text("policies"), [&](od::object obj) -> Error {
    // An index rather than a pointer, since resize can move the rows. The pointer for KeyedTexts
    // is taken after it. With 14 texts per element, the third element starts at 28.
    const size_t at = rows.size();
    rows.resize(at + kFrom.size());
    // The two id lists are named only so that they pass EachText, which would otherwise fail on an
    // array. Their contents are not written.
    return KeyedTexts(obj, kFrom, rows.data() + at, {"policyExemptionIds", "policyAssignmentIds"});
  });
  if (err) return Errorf("failed to parse Policy properties: {}", err);
  PutBool(attrs, "azure.policy.compliance_check", p.Text("isComplianceCheck"));
  PutStr(attrs, "azure.location", p.Text("resourceLocation"));
  PutStr(attrs, "azure.policy.ancestors", p.Text("ancestors"));
  PutStr(attrs, "azure.policy.hierarchy", p.Text("hierarchy"));
  // An empty array in the JSON writes no azure.policy.policies at all, not an empty list.
  if (!rows.empty()) {
    tcommon::Slice list = AppendLiteralEmptySlice(attrs, "azure.policy.policies");
    for (size_t at = 0; at < rows.size(); at += kFrom.size()) {
      tcommon::Map m = list.AppendEmpty().SetEmptyMap();
      m.EnsureCapacity(static_cast<int>(kTo.size()));
      // Each element gets all fourteen entries, empty ones included, which is why the capacity can
      // be set exactly and PutStr is not used.
      for (size_t i = 0; i < kTo.size(); ++i) AppendLiteralStr(m, kTo[i], rows[at + i]);
    }
  }
  return {};
}

// Texts point into the element reader's buffers (ElementParser).
struct ImpactedService {
  std::string_view name, id, guid;
  // A half-open range: if the first service has two regions and the second has one, they hold [0,
  // 2) and [2, 3). Equal ends mean no regions.
  size_t regions_begin = 0, regions_end = 0;  // in the list of regions
};

// Collects the services and regions into two flat lists, and writes attributes only once the whole
// text has parsed.
Error ServiceHealthLog(const Props& p, const tcommon::Map& attrs) {
  // Kept per thread; each service's regions are the next in regions. Their
  // texts point into the element reader's buffers.
  const auto reader = ElementReaders().Take();
  thread_local std::vector<ImpactedService> services;
  thread_local std::vector<std::array<std::string_view, 2>> regions;  // name, id
  static constexpr std::array<std::string_view, 2> kRegionKeys = {"RegionName", "RegionId"};
  services.clear();
  regions.clear();
  Error err = EachElement(p.Text("impactedServices"), [&](od::object obj) -> Error {
    // The reference stays valid for the whole object, because nothing inside the loop adds to
    // services; the nested code adds to regions only.
    ImpactedService& s = services.emplace_back();
    s.regions_begin = s.regions_end = regions.size();
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return azure::JsonError(e);
      od::value v;
      if (auto e = field.value().get(v)) return azure::JsonError(e);
      bool null = false;
      if (auto e = v.is_null().get(null)) return azure::JsonError(e);
      if (null) continue;
      if (key == "ImpactedRegions") {
        od::array arr;
        if (auto e = v.get_array().get(arr)) return azure::JsonError(e);
        for (auto item : arr) {
          od::object region;
          if (auto e = item.get_object().get(region)) return azure::JsonError(e);
          // The new row starts with two empty views, as KeyedTexts requires, and can't move during
          // the call, since KeyedTexts adds no regions. No list keys are given, so an array inside
          // a region fails.
          if (Error e = KeyedTexts(region, kRegionKeys, regions.emplace_back().data())) return e;
          s.regions_end = regions.size();
        }
        continue;
      }
      std::string_view* target = key == "ServiceName"   ? &s.name
                                 : key == "ServiceId"   ? &s.id
                                 : key == "ServiceGuid" ? &s.guid
                                                        : nullptr;
      // Left before the value is read as a text, so an unknown field of a service may have a value
      // of another type. Of repeated known fields, the last one that is not null wins.
      if (target == nullptr) continue;
      std::string_view text;
      if (auto e = v.get_string().get(text)) return azure::JsonError(e);
      *target = text;
    }
    return {};
  });
  if (err) return Errorf("failed to parse Impacted Services properties: {}", err);
  if (!services.empty()) {
    tcommon::Slice list = AppendLiteralEmptySlice(attrs, "azure.servicehealth.impact.services");
    for (const ImpactedService& s : services) {
      tcommon::Map m = list.AppendEmpty().SetEmptyMap();
      // The three service fields are written even when empty, but the regions list only when there
      // is at least one region.
      AppendLiteralStr(m, "name", s.name);
      AppendLiteralStr(m, "id", s.id);
      AppendLiteralStr(m, "guid", s.guid);
      if (s.regions_end != s.regions_begin) {
        tcommon::Slice list_regions = AppendLiteralEmptySlice(m, "regions");
        for (size_t i = s.regions_begin; i < s.regions_end; ++i) {
          tcommon::Map r = list_regions.AppendEmpty().SetEmptyMap();
          AppendLiteralStr(r, "name", regions[i][0]);
          AppendLiteralStr(r, "id", regions[i][1]);
        }
      }
    }
  }
  PutRows(attrs, p,
          {{"title", "azure.servicehealth.title"},
           {"service", "azure.servicehealth.service"},
           {"region", "azure.servicehealth.region"},
           {"communication", "azure.servicehealth.communication.body"},
           {"communicationId", "azure.servicehealth.communication.id"},
           {"incidentType", "azure.servicehealth.incident.type"},
           {"trackingId", "azure.servicehealth.tracking.id"},
           {"impactStartTime", "azure.servicehealth.impact.start"},
           {"impactMitigationTime", "azure.servicehealth.impact.mitigation"},
           {"defaultLanguageTitle", "azure.servicehealth.default_language.title"},
           {"defaultLanguageContent", "azure.servicehealth.default_language.content"},
           {"stage", "azure.servicehealth.state"},
           {"maintenanceId", "azure.servicehealth.maintenance.id"},
           {"maintenanceType", "azure.servicehealth.maintenance.type"}});
  // Only a true value is written; false and absent look the same in the output. IsSynthetic below
  // differs: it is a text, and a recognised false is written as false.
  if (p.Bool("isHIR").value_or(false)) AppendLiteralBool(attrs, "azure.servicehealth.is_hir", true);
  PutBool(attrs, "azure.servicehealth.is_synthetic", p.Text("IsSynthetic"));
  PutRows(
      attrs, p,
      {{"impactType", "azure.servicehealth.impact.type"}, {"impactCategory", "azure.servicehealth.impact.category"}});
  return {};
}

// The activity-log categories of plain rows.
struct PlainCategory {
  std::string_view category;
  std::string_view what;  // in the decoding failure
  std::span<const Row> rows;
};

constexpr Row kAdministrativeRows[] = {{"entity", "azure.administrative.entity"},
                                       {"message", "azure.administrative.message"},
                                       {"hierarchy", "azure.administrative.hierarchy"}};
// Numbers such as Threshold and WindowSizeInMinutes are copied as texts, unparsed, so a value that
// is no number doesn't fail the record.
constexpr Row kAlertRows[] = {
    {"webHookUri", "azure.alert.webhook.uri"},  {"RuleUri", "azure.alert.rule.uri"},
    {"RuleName", "azure.alert.rule.name"},      {"RuleDescription", "azure.alert.rule.description"},
    {"Threshold", "azure.alert.threshold"},     {"WindowSizeInMinutes", "azure.alert.window_size_minutes"},
    {"Aggregation", "azure.alert.aggregation"}, {"Operator", "azure.alert.operator"},
    {"MetricName", "azure.alert.metric.name"},  {"MetricUnit", "azure.alert.metric.unit"}};
// The instance counts are likewise written as texts.
constexpr Row kAutoscaleRows[] = {{"Description", "azure.autoscale.description"},
                                  {"ResourceName", "azure.autoscale.resource.name"},
                                  {"OldInstancesCount", "azure.autoscale.instances.previous_count"},
                                  {"NewInstancesCount", "azure.autoscale.instances.count"},
                                  {"LastScaleActionTime", "azure.autoscale.resource.last_scale"}};
constexpr Row kRecommendationRows[] = {{"recommendationCategory", "azure.recommendation.category"},
                                       {"recommendationImpact", "azure.recommendation.impact"},
                                       {"recommendationName", "azure.recommendation.name"},
                                       {"recommendationType", "azure.recommendation.type"},
                                       {"recommendationSchemaVersion", "azure.recommendation.schema_version"},
                                       {"recommendationResourceLink", "azure.recommendation.link"}};
constexpr Row kResourceHealthRows[] = {{"title", "azure.resourcehealth.title"},
                                       {"details", "azure.resourcehealth.details"},
                                       {"currentHealthStatus", "azure.resourcehealth.state"},
                                       {"previousHealthStatus", "azure.resourcehealth.previous_state"},
                                       {"type", "azure.resourcehealth.type"},
                                       {"cause", "azure.resourcehealth.cause"}};

// An entry's position becomes its TypedCategory's plain index. It is computed from this array, so
// entries can be added or reordered freely.
constexpr PlainCategory kPlainCategories[] = {
    {"Administrative", "Administrative", kAdministrativeRows},
    {"Alert", "Alert", kAlertRows},
    {"Autoscale", "Autoscale", kAutoscaleRows},
    {"Recommendation", "Recommendation", kRecommendationRows},
    {"ResourceHealth", "Resource Health", kResourceHealthRows},
};

// CategoryOf gives these a mapper from MapperFor and marks them as named, which makes
// AddRecordAttributes answer with ErrStillToImplement.
constexpr std::string_view kLeftToBody[] = {
    "AppServiceAppLogs",  "AppServiceAuditLogs",      "AppServiceAuthenticationLogs", "AppServiceConsoleLogs",
    "AppServiceHTTPLogs", "AppServiceIPSecAuditLogs", "AppServicePlatformLogs",       "FrontDoorHealthProbeLog"};

constexpr Key kFirewallKeys[] = {{"clientIP"}, {"clientPort"}, {"socketIP"}, {"requestUri"},        {"ruleName"},
                                 {"policy"},   {"action"},     {"host"},     {"trackingReference"}, {"policyMode"}};
constexpr Key kSecurityKeys[] = {{"commandLine"}, {"processId"},   {"parentProcess id"}, {"parentProcess"},
                                 {"processName"}, {"userName"},    {"UserSID"},          {"accountLogonId"},
                                 {"domainName"},  {"ActionTaken"}, {"Severity"}};
// "policies" is expected as a text that holds JSON, which PolicyLog parses again. A real JSON
// array in its place fails the decoding.
constexpr Key kPolicyKeys[] = {{"isComplianceCheck"}, {"resourceLocation"}, {"ancestors"}, {"policies"}, {"hierarchy"}};
// isHIR must be a JSON boolean while IsSynthetic must be a text; the wrong type in either fails
// the record. impactedServices is a text holding JSON, like "policies".
constexpr Key kServiceHealthKeys[] = {{"title"},
                                      {"service"},
                                      {"region"},
                                      {"communication"},
                                      {"communicationId"},
                                      {"incidentType"},
                                      {"trackingId"},
                                      {"impactStartTime"},
                                      {"impactMitigationTime"},
                                      {"impactedServices"},
                                      {"defaultLanguageTitle"},
                                      {"defaultLanguageContent"},
                                      {"stage"},
                                      {"maintenanceId"},
                                      {"maintenanceType"},
                                      {"isHIR", Kind::Bool},
                                      {"IsSynthetic"},
                                      {"impactType"},
                                      {"impactCategory"}};

}  // namespace

// Exactly one of two ways to write applies: translate is set and plain is -1, or translate is null
// and plain picks the rows.
struct TypedCategory {
  std::string_view category;
  std::string_view what;  // in the decoding failure
  KeyKinds keys;
  int room;  // the category's attributes, the common schema aside
  Error (*translate)(const Props&, const tcommon::Map&);
  int plain;  // the rows of kPlainCategories[plain] written instead when translate is null
};

namespace {

// Built once, on first use, and const from then on. CategoryOf keeps pointers to the elements, so
// the vector must not grow or be reordered after it has been returned.
const std::vector<TypedCategory>& TypedCategories() {
  static const std::vector<TypedCategory> kTyped = [] {
    std::vector<TypedCategory> t;
    for (size_t i = 0; i < std::size(kPlainCategories); ++i) {
      const PlainCategory& c = kPlainCategories[i];
      std::vector<Key> keys;
      // A row carries no kind, so the properties of plain categories are all decoded with the
      // default one, as texts.
      for (const Row& r : c.rows) keys.push_back({r.key});
      t.push_back({c.category, c.what, KindsOf(keys), static_cast<int>(c.rows.size()), nullptr, static_cast<int>(i)});
    }
    // Uses the category's own name in the decoding failure as well.
    auto add = [&](std::string_view category, std::span<const Key> keys, int room,
                   Error (*translate)(const Props&, const tcommon::Map&)) {
      t.push_back({category, category, KindsOf(keys), room, translate, -1});
    };
    add("AzureCdnAccessLog", kAccessKeys, 26, CdnAccessLog);
    add("FrontDoorAccessLog", kAccessKeys, 26, FrontDoorAccessLog);
    add("FrontDoorWebApplicationFirewallLog", kFirewallKeys, 14, FrontDoorWAFLog);
    add("Security", kSecurityKeys, 10, SecurityLog);
    add("Policy", kPolicyKeys, 6, PolicyLog);
    // Added by hand because its failure text, "Service Health", differs from the category name.
    t.push_back({"ServiceHealth", "Service Health", KindsOf(kServiceHealthKeys), 16, ServiceHealthLog, -1});
    return t;
  }();
  return kTyped;
}

// With decoded given, properties is not looked at, and the caller must keep alive whatever the
// decoded texts point into. Otherwise properties is decoded here first. Either way the attributes
// are written before the parser is released.
Error Dispatch(const TypedCategory& typed, std::string_view properties, const tcommon::Map& attrs,
               const Props* decoded) {
  // Room for the category's attributes and the common schema (about ten
  // more) at once.
  constexpr int kCommonSchema = 10;
  attrs.EnsureCapacity(typed.room + kCommonSchema);
  // Declared outside the block below because the texts may point into the copy, and they are still
  // read by PutRows or translate after that block.
  simdjson::padded_string holder;  // a copy the texts may point into, outside a held document
  // The texts decoded point into the parser: held until they are written.
  thread_local Kept<od::parser> kept_parser;
  auto parser = kept_parser.Take();
  if (decoded == nullptr) {
    const simdjson::padded_string_view padded = azure::PaddedView(properties, holder);
    // The lists of the last record, reused: cleared, they keep their room.
    thread_local Props p;
    // Decoding only adds, so without this the fields of the thread's last record would show up in
    // this one.
    p.Clear();
    if (Error err = Decode(*parser, padded, typed.keys, p)) {
      return Errorf("failed to parse {} properties: {}", typed.what, err);
    }
    decoded = &p;
  }
  if (typed.translate == nullptr) {
    PutRows(attrs, *decoded, kPlainCategories[typed.plain].rows);
    return {};
  }
  return typed.translate(*decoded, attrs);
}

// The outermost layer of the message. It goes around decoding failures, translation failures and
// the two sentinel errors alike.
Error Wrapped(std::string_view category, const Error& err) {
  return Errorf("failed to parse logs from category {}: {}", Quote(category), err);
}

}  // namespace

// The reference is to a static object and stays valid, so callers may hold on to it. Names are
// compared one after another, typed categories first.
const Category& CategoryOf(std::string_view category) {
  struct Named {
    std::string_view name;
    Category category;
  };
  static const std::vector<Named> kNamed = [] {
    std::vector<Named> t;
    // Takes the address of the element in the static vector, not of a copy, hence the loop by
    // reference.
    for (const TypedCategory& c : TypedCategories()) t.push_back({c.category, {.typed = &c}});
    for (std::string_view c : kLeftToBody) t.push_back({c, {.mapper = MapperFor(c), .named = true}});
    return t;
  }();
  // The answer for a name found in neither list: typed is null and named keeps its default, which
  // leads AddRecordAttributes to ErrCategoryNotSupported.
  static const Category kUncharted{.mapper = CopyingMapper()};
  for (const Named& n : kNamed) {
    if (SameKey(n.name, category)) return n.category;
  }
  return kUncharted;
}

// For a caller that already has the object parsed; the result can then be passed on as decoded.
// out is not cleared here, and its texts may point into the caller's document, so that must
// outlive their use.
Error DecodeProperties(const TypedCategory& category, od::object obj, Props& out) {
  return DecodeObject(obj, category.keys, out);
}

// For a caller that has already looked up the category. Errors carry the name passed in, not the
// one in the table.
Error AddTypedAttributes(const TypedCategory& typed, std::string_view category, std::string_view properties,
                         const tcommon::Map& attrs, const Props* decoded) {
  if (Error err = Dispatch(typed, properties, attrs, decoded)) return Wrapped(category, err);
  return {};
}

// The whole path for one record: look up the category, fail for one without typed attributes
// before attrs is touched, and otherwise decode and write.
Error AddRecordAttributes(std::string_view category, std::string_view properties, const tcommon::Map& attrs,
                          const Props* decoded) {
  const Category& c = CategoryOf(category);
  if (c.typed == nullptr) return Wrapped(category, c.named ? ErrStillToImplement() : ErrCategoryNotSupported());
  return AddTypedAttributes(*c.typed, category, properties, attrs, decoded);
}

// "origin:443" gives origin and 443, and "[::1]:443" gives ::1 and 443, without the brackets. A
// missing port is no error. Both results are views into text, so they live no longer than it does.
Error SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  host = {};
  port = {};
  // Success with the whole text as the host and an empty port. A bracketed address without a port
  // therefore keeps its brackets: "[::1]" gives the host "[::1]".
  auto missing = [&] {
    host = text;
    return Error();
  };
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The checks in this branch go from left to right: the bracket must close, and then either the
    // text ends or a colon follows. "[::1" and "[::1]x" fail.
    if (close == std::string_view::npos) return Errorf("address {}: missing ']' in address", text);
    if (close + 1 == text.size()) return missing();
    if (text[close + 1] != ':') return Errorf("address {}: missing port in address", text);
    host = text.substr(1, close - 1);
    // Skips the bracket and the colon. The port may be empty, as in "[::1]:", and is not checked
    // to be a number here; PutAddress leaves that to PutInt.
    port = text.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return Errorf("address {}: too many colons in address", text);
    return {};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // The first and the last colon must be the same one. An IPv6 address without brackets, such as
  // "::1", fails here, since its port could not be told from the address.
  if (text.find(':') != colon) return Errorf("address {}: too many colons in address", text);
  if (text.find_first_of("[]") != std::string_view::npos) return Errorf("address {}: unexpected bracket", text);
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return {};
}

}  // namespace quarnel::azurelogs
