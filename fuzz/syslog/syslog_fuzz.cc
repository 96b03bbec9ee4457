// Any bytes must parse to a message or fail with an error, under every
// grammar and framing, never crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumbra/operator/parser/syslog/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::parser::syslog;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const quarnel::timeutils::LocationPtr loc = quarnel::timeutils::LoadLocation("Europe/Paris").value();
  auto check = [](const auto& r) {
    if (!r.ok() && r.error().Message().empty()) std::abort();
  };
  check(ParseRFC3164(in, loc));
  auto m = ParseRFC5424(in);
  check(m);
  if (m.ok() && m.value().priority && *m.value().priority > 191) std::abort();
  Listener listener = [](const Message& msg, const quarnel::Error&) {
    if (msg.priority && *msg.priority > 191) std::abort();
  };
  ParseOctetCounted(in, Grammar::RFC5424, 100, loc, listener);
  ParseOctetCounted(in, Grammar::RFC3164, 0, loc, listener);
  ParseNonTransparent(in, '\n', listener);
  ParseNonTransparent(in, '\0', listener);
  return 0;
}
