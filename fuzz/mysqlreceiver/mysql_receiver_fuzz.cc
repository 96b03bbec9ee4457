// Texts the MySQL receiver takes from the server or the user: the version
// text, the replica status columns and the endpoint. The version parser
// takes any text (a MariaDB result only for a text naming MariaDB); the
// replica reader takes any names and values; the endpoint always leaves a
// seed for service.instance.id. Statement texts come from other sessions:
// stripping their leading comments is idempotent and never changes whether
// a text may be explained. Query sample rows take any names and values; of
// a client address only the last ":" and a number (its port) are taken off.
//
// Input: the first byte picks the function, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/mysqlreceiver/client.h"
#include "receiver/mysqlreceiver/queries.h"

using namespace quarnel;
using namespace quarnel::mysqlreceiver;

namespace {

class Rows : public sqldb::Rows {
 public:
  explicit Rows(const std::string& text) {
    // Lines: a column name, then its value; "\x01" marks NULL.
    size_t at = 0;
    while (at <= text.size() && cols_.size() < 64) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      if (cols_.size() == row_.size()) {
        cols_.push_back({.name = line, .database_type = "VARCHAR"});
      } else if (line == "\x01") {
        row_.emplace_back();
      } else {
        row_.emplace_back(sqldb::Bytes{line});
      }
      at = nl + 1;
    }
    if (row_.size() < cols_.size()) row_.emplace_back();
  }
  const std::vector<sqldb::ColumnType>& ColumnTypes() const override { return cols_; }
  bool Next() override { return ++n_ <= 2; }
  quarnel::Error Scan(std::vector<sqldb::Value>& dest) override {
    dest = row_;
    return {};
  }

 private:
  std::vector<sqldb::ColumnType> cols_;
  std::vector<sqldb::Value> row_;
  int n_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      Result<DbVersion> v = ParseDBVersion(text);
      if (v.ok()) {
        if (!v->IsValid()) std::abort();
        if (v->product == DbProduct::kMariaDB && text.find("MariaDB") == std::string::npos) std::abort();
        if (v->product == DbProduct::kMariaDB && (v->SupportsReplicaStatus() || v->SupportsInnodbRedoLogStats())) {
          std::abort();
        }
      }
      break;
    }
    case 1: {
      Rows rows(text);
      Result<std::vector<ReplicaStatusStats>> r = ReadReplicaStatus(rows);
      if (r.ok() && r->size() != 2) std::abort();
      break;
    }
    case 2: {
      Config cfg;
      cfg.addr.endpoint = text;
      const ResolvedEndpoint e = ResolveServerEndpoint(cfg, Logger::Nop(),
                                                       [] { return Result<std::string>(std::string("host-a")); });
      if (e.has_port && e.instance_id_seed.empty()) std::abort();
      if (!text.empty() && e.instance_id_seed.empty()) std::abort();
      break;
    }
    case 3: {
      const std::string once = StripLeadingSQLComments(text);
      if (StripLeadingSQLComments(once) != once) std::abort();
      if (IsQueryExplainable(text) != IsQueryExplainable(once)) std::abort();
      if (once.size() > text.size()) std::abort();
      break;
    }
    case 4: {
      Rows rows(text);
      Result<std::vector<QuerySample>> r = ReadQuerySamples(rows);
      if (r.ok() && r->size() != 2) std::abort();
      QuerySample s{.host = text};
      SplitClientAddress(s);
      if (s.host != text) {
        // Taken off: the last colon and a number that reads back as the port.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(s.host) == std::string::npos) std::abort();
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) std::abort();
        if (std::strtoull(digits.c_str(), nullptr, 10) != s.port) std::abort();
      } else if (s.port != 0) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
