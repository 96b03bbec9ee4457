// Nginx's basic status page comes from the server: any bytes must parse or
// be refused without crashing, and counters read from a page must read back
// the same from the page written again in the server's own form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/nginxreceiver/scraper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::nginxreceiver;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  quarnel::Result<StubStatus> s = ParseStubStatus(page);
  if (!s.ok()) return 0;
  const std::string again = "Active connections: " + std::to_string(s->active) +
                            " \nserver accepts handled requests\n " + std::to_string(s->accepted) + " " +
                            std::to_string(s->handled) + " " + std::to_string(s->requests) +
                            " \nReading: " + std::to_string(s->reading) + " Writing: " + std::to_string(s->writing) +
                            " Waiting: " + std::to_string(s->waiting) + " \n";
  quarnel::Result<StubStatus> back = ParseStubStatus(again);
  if (!back.ok() || !(*back == *s)) std::abort();
  return 0;
}
