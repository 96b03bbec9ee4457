/*
 * Runs the three data source readers and PercentDecode over fixed strings and compares what comes
 * back. Two tables drive the main tests: one pairs a string with the parts it must yield, the
 * other with the exact error text it must give. Each row carries the reader to call as a function
 * pointer, so one loop serves the mysql, sqlserver and tds forms alike. The remaining tests check
 * that a mysql error leaves the password out and how single escapes decode. The readers work on
 * text alone, so no server is needed.
 */
#include "internal/sqldb/datasource.h"

#include <gtest/gtest.h>

namespace quarnel::sqldb {
namespace {

struct ReadCase {
  const char* name;
  Result<ConnParts> (*read)(std::string_view);
  const char* text;
  // Fields a row leaves out keep the defaults of ConnParts and are compared too: the "mysql
  // socket" row names no port, so it expects the default one.
  ConnParts want;
};

TEST(DataSourceTest, ReadsParts) {
  // Rows with a delimiter inside a password pin down where the split falls. In "u:p@x@tcp(h:1)/d"
  // the first "@" belongs to the password, giving "p@x". In "{a;b}}c}" the braces quote the ";"
  // and the doubled "}}" stands for one, giving "a;b}c".
  const ReadCase cases[] = {
      {"mysql full",
       ParseMysqlDataSource,
       "u:p@tcp(db.example:3307)/app?timeout=5s&tls=skip-verify",
       {.host = "db.example",
        .port = 3307,
        .database = "app",
        .user = "u",
        .password = "p",
        .params = {{"timeout", "5s"}, {"tls", "skip-verify"}}}},
      {"mysql defaults", ParseMysqlDataSource, "/app", {.host = "127.0.0.1", .port = 3306, .database = "app"}},
      {"mysql password with at sign",
       ParseMysqlDataSource,
       "u:p@x@tcp(h:1)/d",
       {.host = "h", .port = 1, .database = "d", .user = "u", .password = "p@x"}},
      {"mysql ipv6",
       ParseMysqlDataSource,
       "u@tcp([::1]:3306)/d",
       {.host = "::1", .port = 3306, .database = "d", .user = "u"}},
      {"mysql socket",
       ParseMysqlDataSource,
       "u:p@unix(/run/my.sock)/d",
       {.host = "unix(/run/my.sock)", .database = "d", .user = "u", .password = "p"}},
      {"sqlserver url",
       ParseSqlServerDataSource,
       "sqlserver://sa:p%40ss%2Fx@h:1433/inst?database=m&encrypt=true",
       {.host = "h",
        .port = 1433,
        .instance = "inst",
        .database = "m",
        .user = "sa",
        .password = "p@ss/x",
        .params = {{"encrypt", "true"}}}},
      {"sqlserver ado",
       ParseSqlServerDataSource,
       "server=h\\inst,1444;user id=sa;password={a;b}}c};database=m;app name=x",
       {.host = "h",
        .port = 1444,
        .instance = "inst",
        .database = "m",
        .user = "sa",
        .password = "a;b}c",
        .params = {{"app name", "x"}}}},
      {"sqlserver ado port key",
       ParseSqlServerDataSource,
       "Server=h;Port=1500;Initial Catalog=m",
       {.host = "h", .port = 1500, .database = "m"}},
      {"tds",
       ParseTdsDataSource,
       "tds://u:p%3Bq@h:5000/db?charset=utf8",
       {.host = "h", .port = 5000, .database = "db", .user = "u", .password = "p;q", .params = {{"charset", "utf8"}}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read(c.text);
    // Must come before the reads through got, which need a value. A failure here ends the whole
    // test, so later rows do not run.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Compared field by field, so that a mismatch names the field; a field added to ConnParts
    // needs a line of its own here.
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->instance, c.want.instance);
    EXPECT_EQ(got->database, c.want.database);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    // The whole map is compared, so a leftover key fails: in the "sqlserver url" row "database"
    // must move to its field and leave only "encrypt".
    EXPECT_EQ(got->params, c.want.params);
  }
}

struct FailCase {
  const char* name;
  Result<ConnParts> (*read)(std::string_view);
  const char* text;
  // The complete message, compared for equality: rewording an error in a reader means changing its
  // row.
  const char* error;
};

TEST(DataSourceTest, RefusesBrokenStrings) {
  const FailCase cases[] = {
      {"mysql unknown key", ParseMysqlDataSource, "u:p@tcp(h:1)/d?allowAllFiles=true",
       "mysql: unknown parameter \"allowAllFiles\""},
      {"mysql multi statements asked for", ParseMysqlDataSource, "u@tcp(h:1)/d?multiStatements=true",
       "mysql: unknown parameter \"multiStatements\""},
      {"mysql no slash", ParseMysqlDataSource, "u:p@tcp(h:1)",
       "mysql: invalid data source: missing the slash before the database"},
      {"mysql bad address", ParseMysqlDataSource, "u@udp(h:1)/d",
       "mysql: invalid address \"udp(h:1)\" (tcp(host:port) or unix(path))"},
      {"mysql bad port", ParseMysqlDataSource, "u@tcp(h:99999)/d", "mysql: invalid port \"99999\""},
      {"mysql bad tls", ParseMysqlDataSource, "u@tcp(h:1)/d?tls=maybe",
       "mysql: invalid tls value \"maybe\" (true, false, skip-verify or preferred)"},
      {"sqlserver broken escape", ParseSqlServerDataSource, "sqlserver://u:%zz@h",
       "sqlserver: invalid escape in user or password"},
      {"sqlserver unterminated", ParseSqlServerDataSource, "server=h;password={abc",
       "sqlserver: unterminated quoted value in the data source"},
      {"sqlserver key without value", ParseSqlServerDataSource, "server=h;oops",
       "sqlserver: a key without '=' in the data source"},
      {"tds scheme", ParseTdsDataSource, "mysql://h", "tds: the data source must start with tds://"},
      {"tds missing bracket", ParseTdsDataSource, "tds://[::1:5000/d", "tds: missing ']' in host"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(DataSourceTest, ErrorsNeverShowThePassword) {
  // One string fails at the port "x", the other at the unknown key "bad", both after the password
  // was passed over.
  for (const char* text : {"u:s3cret@tcp(h:x)/d", "u:s3cret@tcp(h:1)/d?bad=1"}) {
    auto got = ParseMysqlDataSource(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
  }
}

TEST(DataSourceTest, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%20b+c", true).value(), "a b c");
  EXPECT_EQ(PercentDecode("a+b", false).value(), "a+b");
  // An escape needs two hex digits: one digit or none at the end of the text is an error, not
  // literal text.
  EXPECT_FALSE(PercentDecode("%4", false).ok());
  EXPECT_FALSE(PercentDecode("%", false).ok());
}

}  // namespace
}  // namespace quarnel::sqldb
