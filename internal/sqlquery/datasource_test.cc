/*
 * Pins the connection string written for each driver, the parts passed on in its place, and the
 * errors for drivers that cannot be opened. The string cases compare the full text, so a change in
 * escaping, parameter order or number format shows up at once. No test here needs a database
 * server.
 */
#include "internal/sqlquery/datasource.h"

#include <gtest/gtest.h>

#include "internal/sqldb/datasource.h"

namespace quarnel::sqlquery {
namespace {

// Each case is a full Config and the string it must give. None of them goes through
// Config::Validate, so they may hold values that it would refuse, such as port 0 for a driver
// other than "sqlserver" or an empty list of queries.
TEST(DataSourceStringTest, FormsByDriver) {
  struct Case {
    const char* name;
    Config cfg;
    const char* want;
  };
  // Two pairs are worth reading side by side. User "a b@c" with password "p/w;" is escaped for
  // "postgres" but copied as written for "mysql". In the sorted case, 1000000.0 takes the text
  // 1e+06, whose plus sign must become %2B, because a bare plus in a URL query stands for a space,
  // as the "a+b%26c" next to it shows.
  const Case cases[] = {
      {"postgres plain", {.driver = "postgres", .host = "h", .port = 5432, .database = "d"}, "postgresql://h:5432/d"},
      {"empty password keeps the colon",
       {.driver = "postgres", .host = "h", .port = 1, .database = "d", .username = "u"},
       "postgresql://u:@h:1/d"},
      {"user escaped for postgres",
       {.driver = "postgres", .host = "h", .port = 1, .database = "d", .username = "a b@c", .password = "p/w;"},
       "postgresql://a+b%40c:p%2Fw%3B@h:1/d"},
      {"user as written for mysql",
       {.driver = "mysql", .host = "h", .port = 3306, .database = "d", .username = "a b@c", .password = "p/w;"},
       "a b@c:p/w;@tcp(h:3306)/d"},
      {"no user name, no prefix, even with a password",
       {.driver = "tds", .host = "h", .port = 5000, .database = "d", .password = "p"},
       "tds://h:5000/d"},
      {"hdb ignores the database", {.driver = "hdb", .host = "h", .port = 30015, .database = "d"}, "hdb://h:30015"},
      {"oracle", {.driver = "oracle", .host = "h", .port = 1521, .database = "x"}, "oracle://h:1521/x"},
      {"snowflake",
       {.driver = "snowflake", .host = "acct", .port = 443, .database = "db", .username = "u", .password = "p"},
       "u:p@acct:443/db"},
      {"clickhouse", {.driver = "clickhouse", .host = "h", .port = 9000, .database = "db"}, "clickhouse://h:9000/db"},
      {"sqlserver instance after a backslash, port 0",
       {.driver = "sqlserver", .host = "h\\inst", .port = 0, .database = "d"},
       "sqlserver://h:0/inst?database=d"},
      {"sqlserver instance keeps further slashes",
       {.driver = "sqlserver", .host = "h/a\\b", .port = 1, .database = "d"},
       "sqlserver://h:1/a/b?database=d"},
      {"sqlserver empty database and a boolean",
       {.driver = "sqlserver", .host = "h", .port = 1433, .additional_params = {{"encrypt", Plain(true)}}},
       "sqlserver://h:1433?database=&encrypt=true"},
      {"sqlserver database replaces a parameter of that name",
       {.driver = "sqlserver",
        .host = "h",
        .port = 1,
        .database = "d",
        .additional_params = {{"database", Plain("other")}}},
       "sqlserver://h:1?database=d"},
      {"a number parameter",
       {.driver = "postgres",
        .host = "h",
        .port = 1,
        .database = "d",
        .additional_params = {{"connect_timeout", Plain(30)}}},
       "postgresql://h:1/d?connect_timeout=30"},
      {"parameters sorted and escaped",
       {.driver = "postgres",
        .host = "h",
        .port = 1,
        .database = "d",
        .additional_params = {{"z", Plain("a b&c")}, {"a", Plain(1.5)}, {"m", Plain(1000000.0)}}},
       "postgresql://h:1/d?a=1.5&m=1e%2B06&z=a+b%26c"},
      {"negative port written as it is", {.driver = "tds", .host = "h", .port = -1, .database = "d"}, "tds://h:-1/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildDataSourceString(c.cfg);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Kept out of the table because it expects an error instead of a string. The driver is checked
  // before anything else is read, so the other fields can stay empty.
  auto bad = BuildDataSourceString(Config{.driver = "sqlite"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported driver: sqlite");
}

// The unescaped "mysql" form moves the host when the password holds its
// delimiters; the parts OpenDB hands to the driver keep every field.
TEST(DataSourceStringTest, MysqlPartsStayFields) {
  const Config cfg{.driver = "mysql",
                   .host = "db",
                   .port = 3306,
                   .database = "app",
                   .username = "u",
                   .password = "x@tcp(evil:1)/other?"};
  // The password is written ahead of the real host, so the text holds two tcp(...) groups, and the
  // first one comes from the password.
  auto text = BuildDataSourceString(cfg);
  ASSERT_TRUE(text.ok());
  auto reread = sqldb::ParseMysqlDataSource(*text);
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  // Proves that the chosen password really is one that the text form changes. Without this check
  // the comparisons below could pass with a harmless password and show nothing.
  EXPECT_NE(reread->host, "db");  // the written form cannot carry this password
  // The same configuration as parts: nothing is joined or parsed again, so each field must come
  // back exactly as it was given, the password with all its delimiters included.
  const sqldb::ConnParts parts = PartsOf(cfg);
  EXPECT_EQ(parts.host, "db");
  EXPECT_EQ(parts.port, 3306);
  EXPECT_EQ(parts.database, "app");
  EXPECT_EQ(parts.user, "u");
  EXPECT_EQ(parts.password, "x@tcp(evil:1)/other?");
  // Only for "sqlserver" does PartsOf change the host. The doubled backslash is C++ escaping for a
  // single one, and the text after it must move into the instance field.
  const sqldb::ConnParts ss = PartsOf(Config{.driver = "sqlserver", .host = "h\\inst", .database = "d"});
  EXPECT_EQ(ss.host, "h");
  EXPECT_EQ(ss.instance, "inst");
}

// Both names pass SupportedDriver, yet opening them fails. The first call goes by parts and the
// second by datasource, and the two routes must give the same message, so that the user sees one
// text however the database was configured.
TEST(DataSourceStringTest, OpenDbNamesUnavailableDrivers) {
  auto db = OpenDB(Config{.driver = "oracle", .host = "h", .port = 1, .database = "d"});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "driver \"oracle\" is not available on this platform");
  auto by_string = OpenDB(Config{.driver = "snowflake", .datasource = "u:p@acct/db"});
  ASSERT_FALSE(by_string.ok());
  EXPECT_EQ(by_string.error().Message(), "driver \"snowflake\" is not available on this platform");
}

}  // namespace
}  // namespace quarnel::sqlquery
