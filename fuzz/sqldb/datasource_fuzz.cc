// Data source strings come from configurations written by others: every
// reader must accept or refuse any text without crashing, and what the
// URL reader accepts must read back the same once written again with every
// field escaped.
//
// Input: the first byte picks the reader (mysql, sqlserver, tds), the rest
// is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/query_escape.h"
#include "internal/sqldb/datasource.h"

namespace {

using namespace quarnel;

bool SafeHost(const std::string& h) { return h.find_first_of(":/?@[]") == std::string::npos; }

void RoundTrip(const sqldb::ConnParts& p) {
  if (!SafeHost(p.host)) return;
  std::string text = "tds://" + PercentEscape(p.user) + ":" + PercentEscape(p.password) + "@" + p.host;
  if (p.port != 0) text += ":" + std::to_string(p.port);
  text += "/" + PercentEscape(p.database);
  char sep = '?';
  for (const auto& [k, v] : p.params) {
    text += sep + PercentEscape(k) + "=" + PercentEscape(v);
    sep = '&';
  }
  auto again = sqldb::ParseTdsDataSource(text);
  if (!again.ok()) std::abort();
  if (again->user != p.user || again->password != p.password || again->host != p.host || again->port != p.port ||
      again->database != p.database || again->params != p.params) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: (void)sqldb::ParseMysqlDataSource(text); break;
    case 1: (void)sqldb::ParseSqlServerDataSource(text); break;
    default: {
      auto p = sqldb::ParseTdsDataSource(text);
      // A user without a password reads back with an empty one, which the
      // written form states: compare from the parts.
      if (p.ok()) RoundTrip(*p);
    }
  }
  return 0;
}
