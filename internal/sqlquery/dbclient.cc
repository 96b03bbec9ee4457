/*
 * Runs a configured query and hands its rows on, by column name, as text or as numbers.
 * DbSQLClient::QueryEachRow drives the work: it opens a cursor through the Db interface, lets a
 * RowScanner offer one set of value holders to each Scan, and passes a Row view of them to the
 * callback. Values become text when first asked for, and by moving them, so a Row is tied to its
 * scanner and to the current row. NULL columns are reported as warnings beside the rows, while
 * other errors end the run.
 */
#include "internal/sqlquery/dbclient.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/sqldb/timetext.h"
#include "internal/sqlquery/textform.h"

namespace quarnel::sqlquery {
namespace {

// Holds its own copy of the column description, so the name does not depend on the cursor staying
// open.
class ColWrapper final : public ColType {
 public:
  explicit ColWrapper(sqldb::ColumnType ct) : ct_(std::move(ct)) {}
  std::string Name() const override { return ct_.name; }

 private:
  sqldb::ColumnType ct_;
};

// Adapts a driver cursor to the Rows interface and owns it; the calls are passed straight through.
class RowsWrapper final : public Rows {
 public:
  explicit RowsWrapper(std::unique_ptr<sqldb::Rows> rows) : rows_(std::move(rows)) {}
  Error Close() override { return rows_->Close(); }
  Result<std::vector<std::unique_ptr<ColType>>> ColumnTypes() override {
    std::vector<std::unique_ptr<ColType>> out;
    for (const sqldb::ColumnType& ct : rows_->ColumnTypes()) out.push_back(std::make_unique<ColWrapper>(ct));
    return out;
  }
  bool Next() override { return rows_->Next(); }
  Error Scan(std::vector<sqldb::Value>& dest) override { return rows_->Scan(dest); }
  Error Err() override { return rows_->Err(); }

 private:
  std::unique_ptr<sqldb::Rows> rows_;
};

Result<std::unique_ptr<Rows>> Wrap(Result<std::unique_ptr<sqldb::Rows>> r) {
  if (!r.ok()) return r.error();
  return std::unique_ptr<Rows>(std::make_unique<RowsWrapper>(std::move(*r)));
}

Plain ArgPlain(const sqldb::Value& v) {
  struct V {
    Plain operator()(std::monostate) const { return nullptr; }
    // The cast settles which Plain constructor is taken, since int64_t need not be the same type
    // as long long.
    Plain operator()(int64_t i) const { return Plain(static_cast<long long>(i)); }
    Plain operator()(uint64_t u) const { return Plain(static_cast<unsigned long long>(u)); }
    Plain operator()(double d) const { return d; }
    Plain operator()(bool b) const { return b; }
    Plain operator()(const std::string& s) const { return s; }
    Plain operator()(const sqldb::Bytes& b) const { return b.data; }
    Plain operator()(const sqldb::Timestamp& t) const { return sqldb::FormatRfc3339(t); }
  };
  return std::visit(V{}, v);
}

// Writes a value's text into out, moving texts and bytes.
struct MoveText {
  std::string& out;
  void operator()(std::monostate) const {}
  void operator()(int64_t i) const { Digits(i); }
  void operator()(uint64_t u) const { Digits(u); }
  void operator()(double d) const { out = FormatFloat(d); }
  void operator()(bool b) const { out.assign(b ? "true" : "false"); }
  // Swapping avoids a copy and leaves the slot's old content in the holder. The holder no longer
  // has the column's text after this, so it must not be converted a second time for the same row.
  void operator()(std::string& s) const { out.swap(s); }
  void operator()(sqldb::Bytes& b) const { out.swap(b.data); }
  void operator()(const sqldb::Timestamp& t) const { out = sqldb::FormatRfc3339(t); }
  template <typename N>
  void Digits(N n) const {
    // The longest values, such as -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars always has room. It writes no terminating zero; r.ptr marks the end.
    std::array<char, 24> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out.assign(buf.data(), r.ptr);
  }
};

}  // namespace

// One shared error, built on first use. QueryRows compares against it to tell a NULL warning from
// a real failure, so code that reports a NULL has to wrap this one rather than make its own.
const Error& NullColumnWarning() {
  static const Error err = Error::Sentinel("NULL value");
  return err;
}

Result<std::unique_ptr<Rows>> DbWrapper::QueryContext(const Context& ctx, const std::string& sql,
                                                      const std::vector<sqldb::Arg>& args) {
  return Wrap(db_->Query(ctx, sql, args));
}

Result<std::unique_ptr<Rows>> ConnWrapper::QueryContext(const Context& ctx, const std::string& sql,
                                                        const std::vector<sqldb::Arg>& args) {
  return Wrap(conn_->Query(ctx, sql, args));
}

// Leaves the value untouched. NULL gives the warning as an error instead of an empty text, so that
// a caller can tell it from a column that holds "".
Result<std::string> ValueToText(const sqldb::Value& v) {
  struct V {
    Result<std::string> operator()(std::monostate) const { return NullColumnWarning(); }
    Result<std::string> operator()(int64_t i) const { return std::to_string(i); }
    Result<std::string> operator()(uint64_t u) const { return std::to_string(u); }
    Result<std::string> operator()(double d) const { return FormatFloat(d); }
    Result<std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
    Result<std::string> operator()(const std::string& s) const { return s; }
    Result<std::string> operator()(const sqldb::Bytes& b) const { return b.data; }
    Result<std::string> operator()(const sqldb::Timestamp& t) const { return sqldb::FormatRfc3339(t); }
  };
  return std::visit(V{}, v);
}

namespace {
// A column's state in a Row.
enum : unsigned char { kRowColumnNull = 0, kRowColumnHeld = 1, kRowColumnText = 2 };
}  // namespace

// Here names_ points at the row's own list, whereas a scanner's row points at the scanner's. Index
// searches by halves, so the names must arrive in ascending order. The state starts as Text
// because there are no holders to convert from.
Row::Row(const StringMap& texts) : names_(&own_names_) {
  for (const auto& [name, text] : texts) {
    own_names_.push_back(name);
    texts_.push_back(text);
  }
  state_.assign(texts_.size(), kRowColumnText);
}

size_t Row::Index(std::string_view column) const {
  auto it = std::lower_bound(names_->begin(), names_->end(), column);
  // lower_bound gives the first name not less than the one wanted, which may be a different name,
  // hence the second comparison.
  if (it == names_->end() || *it != column) return kNoColumn;
  return static_cast<size_t>(it - names_->begin());
}

const std::string* Row::Text(size_t index) const {
  // An index out of range, such as kNoColumn from Index, gets the same answer as a NULL column.
  if (index >= state_.size() || state_[index] == kRowColumnNull) return nullptr;
  if (state_[index] == kRowColumnHeld) {
    // Converts on the first call and marks the column as done, so later calls return the stored
    // text. For a text column holding "abc" the swap puts "abc" into texts_; without the new
    // state, a second call would swap the old content back.
    std::visit(MoveText{texts_[index]}, (*values_)[(*holders_)[index]]);
    state_[index] = kRowColumnText;
  }
  return &texts_[index];
}

const sqldb::Value* Row::Holder(size_t index) const {
  // A row built from a StringMap has no holders behind it, so numbers can be read from scanned
  // rows alone.
  if (values_ == nullptr || index >= state_.size() || state_[index] == kRowColumnNull) return nullptr;
  return &(*values_)[(*holders_)[index]];  // numbers stay in their holders once written as text
}

const int64_t* Row::Int(size_t index) const {
  // Gives null unless the holder has exactly this type: an unsigned or floating value is not
  // converted, and the caller falls back to Text.
  const sqldb::Value* v = Holder(index);
  return v != nullptr ? std::get_if<int64_t>(v) : nullptr;
}

const double* Row::Double(size_t index) const {
  const sqldb::Value* v = Holder(index);
  return v != nullptr ? std::get_if<double>(v) : nullptr;
}

StringMap Row::ToStringMap() const {
  StringMap out;
  for (size_t i = 0; i < state_.size(); ++i) {
    // The names are in ascending order, so each new entry belongs at the end and the hint saves a
    // search. NULL columns are left out of the map. The texts are copied, so the map outlives the
    // row.
    if (const std::string* text = Text(i)) out.emplace_hint(out.end(), (*names_)[i], *text);
  }
  return out;
}

RowScanner::RowScanner(const std::vector<std::unique_ptr<ColType>>& cols) {
  // One holder for each column of the result, repeated names included, because Scan fills them by
  // position.
  scan_target_.resize(cols.size());
  std::map<std::string, size_t> by_name;  // of names alike the last counts
  // For columns id, v, id the map ends as id=2, v=1. The scanner then has two names, and the first
  // id is scanned but not shown.
  for (size_t i = 0; i < cols.size(); ++i) by_name[cols[i]->Name()] = i;
  for (auto& [name, index] : by_name) {
    names_.push_back(name);
    holders_.push_back(index);
  }
  // The row looks into this scanner's own members, so the scanner has to outlive the row and stay
  // in place.
  row_.names_ = &names_;
  row_.holders_ = &holders_;
  row_.values_ = &scan_target_;
  row_.texts_.resize(names_.size());
  row_.state_.resize(names_.size());
}

// Call it after a successful Scan. It converts nothing and only notes which columns hold a value.
// The same Row is returned each time, so the next call changes what an earlier reference shows.
std::pair<const Row&, Error> RowScanner::ToRow() {
  std::vector<Error> errs;
  for (size_t i = 0; i < names_.size(); ++i) {
    const size_t h = holders_[i];
    // The scan target is handed out for writing and could come back shorter, so a column without a
    // holder counts as NULL.
    const bool null = h >= scan_target_.size() || std::holds_alternative<std::monostate>(scan_target_[h]);
    row_.state_[i] = null ? kRowColumnNull : kRowColumnHeld;
    if (null) errs.push_back(Errorf("column {}: {}", Quote(names_[i]), NullColumnWarning()));
  }
  return {row_, errs.empty() ? Error() : Join(errs, kErrorListSeparator)};
}

std::pair<StringMap, Error> RowScanner::ToStringMap() {
  auto [row, err] = ToRow();
  return {row.ToStringMap(), std::move(err)};
}

Fields DbSQLClient::PrepareQueryFields(const std::string& sql, const std::vector<sqldb::Arg>& args) const {
  if (!telemetry_.logs.query) return {};
  Plain::List params;
  for (const sqldb::Arg& a : args) {
    // An argument without a name is listed as its bare value, a named one as a map with a single
    // entry. The list keeps the order of the arguments.
    if (a.name.empty()) {
      params.push_back(ArgPlain(a.value));
    } else {
      Plain::Map named;
      named.emplace(a.name, ArgPlain(a.value));
      params.emplace_back(std::move(named));
    }
  }
  return {quarnel::Field{"query", sql}, quarnel::Field{"parameters", Plain(std::move(params))}};
}

Error DbSQLClient::QueryEachRow(const Context& ctx, const std::vector<sqldb::Arg>& args, const RowFunc& each) {
  // The query text and its parameters reach the log only when the setting asks for them; otherwise
  // the line carries the message alone.
  if (telemetry_.logs.query) {
    logger_.With(PrepareQueryFields(sql_, args)).Debug("Running query");
  } else {
    logger_.Debug("Running query");
  }
  auto rows = db_->QueryContext(ctx, sql_, args);
  if (!rows.ok()) return rows.error();
  std::unique_ptr<Rows> cursor = std::move(*rows);
  auto cols = cursor->ColumnTypes();
  if (!cols.ok()) {
    (void)cursor->Close();  // the column-type error is the one to report
    return cols.error();
  }
  // Made once and used for the whole result, so the callback must copy what it wants to keep from
  // a row.
  RowScanner scanner(*cols);
  std::vector<Error> errs;
  while (cursor->Next()) {
    if (Error err = cursor->Scan(scanner.ScanTarget())) {
      (void)cursor->Close();  // the scan error is the one to report
      return err;
    }
    auto [row, err] = scanner.ToRow();
    // The row is delivered even when it has NULL columns, and before its warning is noted. With
    // three rows and a NULL in the second, the callback runs three times and the result holds one
    // warning.
    each(row);
    if (err) errs.push_back(std::move(err));
  }
  // Next returns false both at the end and on a failure, so this check is what tells a full result
  // from a broken one. Warnings gathered so far are dropped in favour of the failure, though the
  // callback has already seen the earlier rows.
  if (Error err = cursor->Err()) {  // the rows ended early: that error is the one to report
    (void)cursor->Close();
    return err;
  }
  (void)cursor->Close();  // the rows are read; a late close error changes nothing
  return Join(errs, "\n");
}

QueryResult DbSQLClient::QueryRows(const Context& ctx, const std::vector<sqldb::Arg>& args) {
  QueryResult out;
  out.err = QueryEachRow(ctx, args, [&out](const Row& row) { out.rows.push_back(row.ToStringMap()); });
  // Rows survive a NULL warning, since they are whole apart from the missing columns. After
  // another error the rows read so far are only part of the result and are thrown away.
  if (out.err && !Is(out.err, NullColumnWarning())) out.rows.clear();
  return out;
}

std::shared_ptr<DbClient> NewDbClient(std::shared_ptr<Db> db, const std::string& sql, Logger logger,
                                      TelemetryConfig telemetry) {
  return std::make_shared<DbSQLClient>(std::move(db), std::move(logger), telemetry, sql);
}

}  // namespace quarnel::sqlquery
