/*
 * Turns a configuration into something a SQL driver can open. Two paths lead out of the same
 * fields: BuildDataSourceString writes them as one connection string, and PartsOf keeps them
 * apart. OpenDB takes the configured datasource or the parts and does not use the written string.
 * Both paths share SplitInstance and the text form of additional_params, so a change to either
 * affects both.
 */
#include "internal/sqlquery/datasource.h"

#include <fmt/format.h>

#include "internal/base/query_escape.h"
#include "internal/sqlquery/textform.h"

namespace quarnel::sqlquery {
namespace {

// A std::map iterates by key, so the same parameters give the same text each time. No parameters
// give an empty text; the caller adds the "?".
std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// host "server\instance" or "server/instance" into its two parts.
std::pair<std::string, std::string> SplitInstance(std::string host) {
  // Both separators become "/", and the split is at the first one. "h/a\b" turns into "h/a/b" and
  // gives server "h" and instance "a/b".
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  const size_t slash = host.find('/');
  if (slash == std::string::npos) return {host, ""};
  return {host.substr(0, slash), host.substr(slash + 1)};
}

}  // namespace

Result<std::string> BuildDataSourceString(const Config& cfg) {
  const std::string& d = cfg.driver;
  if (!SupportedDriver(d)) return Errorf("unsupported driver: {}", d);
  std::string prefix;
  // Without a user name the password is left out as well. With a user name the colon stays even
  // when the password is empty, as in "u:@".
  if (!cfg.username.empty()) {
    // The explicit conversion takes the real password out of its opaque type, so from here on the
    // result is a secret and must not be logged.
    const std::string password(cfg.password);
    prefix = d == "mysql" ? cfg.username + ":" + password + "@"
                          : QueryEscape(cfg.username) + ":" + QueryEscape(password) + "@";
  }
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : cfg.additional_params) params[k] = FormatDefault(v);
  std::string base;
  if (d == "hdb") {
    base = fmt::format("hdb://{}{}:{}", prefix, cfg.host, cfg.port);
  } else if (d == "tds") {
    base = fmt::format("tds://{}{}:{}/{}", prefix, cfg.host, cfg.port, cfg.database);
  } else if (d == "mysql") {
    base = fmt::format("{}tcp({}:{})/{}", prefix, cfg.host, cfg.port, cfg.database);
  } else if (d == "oracle") {
    base = fmt::format("oracle://{}{}:{}/{}", prefix, cfg.host, cfg.port, cfg.database);
  } else if (d == "postgres") {
    base = fmt::format("postgresql://{}{}:{}/{}", prefix, cfg.host, cfg.port, cfg.database);
  } else if (d == "snowflake") {
    base = fmt::format("{}{}:{}/{}", prefix, cfg.host, cfg.port, cfg.database);
  } else if (d == "sqlserver") {
    auto [server, instance] = SplitInstance(cfg.host);
    // Set after additional_params were copied, so the configured database replaces a parameter of
    // the same name. It also means that params is not empty for this driver, even when database
    // is.
    params["database"] = cfg.database;
    base = instance.empty() ? fmt::format("sqlserver://{}{}:{}", prefix, server, cfg.port)
                            : fmt::format("sqlserver://{}{}:{}/{}", prefix, server, cfg.port, instance);
  } else {
    // Reached for "clickhouse" alone, because SupportedDriver has refused other names. A driver
    // added there without a branch here would be written in this form.
    base = fmt::format("clickhouse://{}{}:{}/{}", prefix, cfg.host, cfg.port, cfg.database);
  }
  if (!params.empty()) base += "?" + EncodeQuery(params);
  return base;
}

sqldb::ConnParts PartsOf(const Config& cfg) {
  sqldb::ConnParts p{.host = cfg.host,
                     .port = cfg.port,
                     .database = cfg.database,
                     .user = cfg.username,
                     .password = std::string(cfg.password)};
  // The instance goes into its own field, so p.host holds just the server name. Unlike in the
  // written string, the database stays a field and is not added to params.
  if (cfg.driver == "sqlserver") std::tie(p.host, p.instance) = SplitInstance(cfg.host);
  for (const auto& [k, v] : cfg.additional_params) p.params[k] = FormatDefault(v);
  return p;
}

Result<std::unique_ptr<sqldb::DB>> OpenDB(const Config& cfg) {
  // The datasource wins when both forms are filled in; Config::Validate refuses such a
  // configuration beforehand.
  if (!cfg.datasource.IsZero()) return sqldb::Open(cfg.driver, std::string(cfg.datasource));
  return sqldb::OpenParts(cfg.driver, PartsOf(cfg));
}

}  // namespace quarnel::sqlquery
