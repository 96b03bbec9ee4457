// The syslog message grammars: the traditional BSD form (RFC 3164), the
// structured form (RFC 5424), and the two transport framings of RFC 6587
// (octet counting, and non-transparent framing ended by LF or NUL).
//
//   Result<Message> m = ParseRFC5424("<165>1 2003-10-11T22:14:15.003Z host app - ID47 - hi");
//   Result<Message> b = ParseRFC3164("<34>Oct 11 22:14:15 mymachine su: su root failed", loc);
//
// Parsing keeps nothing between calls. Framed parsing hands every frame's
// result to a listener; a malformed frame gives an error and, in best-effort
// fashion, whatever fields were read before the fault.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/coreinternal/timeutils/time.h"

namespace quarnel::parser::syslog {

// The largest frame of the octet-counting framing unless a caller gives
// its own limit.
inline constexpr int64_t kDefaultMaxMessageLength = 8192;

using StructuredData = std::map<std::string, std::map<std::string, std::string>>;

struct Message {
  enum class Kind : uint8_t { RFC3164, RFC5424 };
  Kind kind = Kind::RFC3164;
  std::optional<uint8_t> priority{};
  std::optional<uint8_t> facility{};
  std::optional<uint8_t> severity{};
  std::optional<timeutils::Time> timestamp{};
  std::optional<std::string> hostname{};
  std::optional<std::string> appname{};
  std::optional<std::string> proc_id{};
  std::optional<std::string> msg_id{};
  std::optional<std::string> message{};
  std::optional<uint16_t> version{};                // structured form only
  std::optional<StructuredData> structured_data{};  // structured form only
};

// A timestamp without zone is read as a wall-clock time of `loc`; one
// without year gets the current year (or the previous one, see
// timeutils::SetTimestampYear). Besides the padded day ("Oct  1", "Oct 01")
// an unpadded day ("Oct 1") is accepted, and so is an RFC 3339 timestamp.
Result<Message> ParseRFC3164(std::string_view in, const timeutils::LocationPtr& loc);
Result<Message> ParseRFC5424(std::string_view in);

// Called once per frame; `err` is set when the frame was malformed (the
// message then holds what was read before the fault).
using Listener = std::function<void(const Message& msg, const Error& err)>;

enum class Grammar : uint8_t { RFC3164, RFC5424 };

// Frames of "<length> <message>". A frame longer than `max_length` (<= 0:
// kDefaultMaxMessageLength) fails with "message too long: %d octets, the
// limit is %d"; a frame cut short is parsed with the octets present and
// reported with "frame cut short: %d of %d octets". Text that does not
// begin with a length ends the parse with "expecting a message length".
void ParseOctetCounted(std::string_view in, Grammar grammar, int64_t max_length, const timeutils::LocationPtr& loc,
                       const Listener& listener);

// Structured-form messages each ended by the trailer byte ('\n' or '\0');
// the last may lack its trailer. Empty frames are skipped.
void ParseNonTransparent(std::string_view in, char trailer, const Listener& listener);

}  // namespace quarnel::parser::syslog
