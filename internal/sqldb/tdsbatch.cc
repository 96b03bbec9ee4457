/*
 * Builds the batch as one string: each argument is turned into a SQL type and a literal, which are
 * appended to the declarations and to the assignments in the same order. The statement and the
 * declarations are passed as quoted text, but the assignments are not, so names are checked and
 * each literal has to be complete SQL by itself.
 */
#include "internal/sqldb/tdsbatch.h"

#include "internal/sqldb/driver.h"
#include "internal/sqldb/timetext.h"

namespace quarnel::sqldb {
namespace {

// N'...' with every quote doubled.
std::string NText(const std::string& s) {
  std::string out = "N'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

struct Typed {
  std::string type;
  std::string literal;
};

Typed Literal(const Value& v) {
  struct V {
    Typed operator()(std::monostate) const { return {"nvarchar(max)", "NULL"}; }
    Typed operator()(int64_t i) const { return {"bigint", std::to_string(i)}; }
    // The largest uint64_t, 18446744073709551615, has 20 digits and does not fit bigint.
    Typed operator()(uint64_t u) const { return {"decimal(20,0)", std::to_string(u)}; }
    Typed operator()(double d) const { return {"float", detail::ValueText(d)}; }
    Typed operator()(bool b) const { return {"bit", b ? "1" : "0"}; }
    Typed operator()(const std::string& s) const { return {"nvarchar(max)", NText(s)}; }
    Typed operator()(const Bytes& b) const {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out = "0x";
      // unsigned char keeps bytes from 0x80 up from giving a negative index: 0xFF yields 15 and
      // 15, hence FF.
      for (unsigned char c : b.data) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return {"varbinary(max)", out};
    }
    Typed operator()(const Timestamp& t) const {
      std::string text = FormatRfc3339(t);
      return {"datetimeoffset(7)", "'" + text + "'"};
    }
  };
  return std::visit(V{}, v);
}

bool ValidName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> BuildTdsBatch(const std::string& sql, const std::vector<Arg>& args) {
  if (args.empty()) return sql;
  std::string decls;
  std::string values;
  for (size_t i = 0; i < args.size(); ++i) {
    // The position counts named arguments too: an unnamed one after one named argument is p2.
    std::string name = args[i].name.empty() ? "p" + std::to_string(i + 1) : args[i].name;
    // A lone "@" becomes empty here and is refused by ValidName.
    if (!name.empty() && name.front() == '@') name.erase(0, 1);
    if (!ValidName(name)) return Errorf("tds: invalid parameter name {}", Quote(args[i].name));
    const Typed t = Literal(args[i].value);
    if (i > 0) {
      decls += ", ";
      values += ", ";
    }
    decls += "@" + name + " " + t.type;
    values += "@" + name + " = " + t.literal;
  }
  return "EXEC sp_executesql " + NText(sql) + ", " + NText(decls) + ", " + values;
}

}  // namespace quarnel::sqldb
