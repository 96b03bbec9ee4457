#include "internal/sqlquery/dbclient.h"

#include "internal/sqldb/timetext.h"
#include "internal/sqlquery/textform.h"

namespace quarnel::sqlquery {
namespace {

class ColWrapper final : public ColType {
 public:
  explicit ColWrapper(sqldb::ColumnType ct) : ct_(std::move(ct)) {}
  std::string Name() const override { return ct_.name; }

 private:
  sqldb::ColumnType ct_;
};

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

}  // namespace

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

RowScanner::RowScanner(const std::vector<std::unique_ptr<ColType>>& cols) {
  scan_target_.resize(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) cols_[cols[i]->Name()] = i;
}

std::pair<StringMap, Error> RowScanner::ToStringMap() const {
  StringMap out;
  std::vector<Error> errs;
  for (const auto& [name, index] : cols_) {
    auto text = index < scan_target_.size() ? ValueToText(scan_target_[index])
                                            : Result<std::string>(NullColumnWarning());
    if (text.ok()) {
      out.emplace(name, std::move(*text));
    } else {
      errs.push_back(Errorf("column {}: {}", Quote(name), text.error()));
    }
  }
  return {std::move(out), Join(errs, kErrorListSeparator)};
}

Fields DbSQLClient::PrepareQueryFields(const std::string& sql, const std::vector<sqldb::Arg>& args) const {
  if (!telemetry_.logs.query) return {};
  Plain::List params;
  for (const sqldb::Arg& a : args) {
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

QueryResult DbSQLClient::QueryRows(const Context& ctx, const std::vector<sqldb::Arg>& args) {
  if (telemetry_.logs.query) {
    logger_.With(PrepareQueryFields(sql_, args)).Debug("Running query");
  } else {
    logger_.Debug("Running query");
  }
  auto rows = db_->QueryContext(ctx, sql_, args);
  if (!rows.ok()) return {{}, rows.error()};
  std::unique_ptr<Rows> cursor = std::move(*rows);
  auto cols = cursor->ColumnTypes();
  if (!cols.ok()) {
    (void)cursor->Close();  // the column-type error is the one to report
    return {{}, cols.error()};
  }
  RowScanner scanner(*cols);
  QueryResult out;
  std::vector<Error> errs;
  while (cursor->Next()) {
    if (Error err = cursor->Scan(scanner.ScanTarget())) {
      (void)cursor->Close();  // the scan error is the one to report
      return {{}, err};
    }
    auto [row, err] = scanner.ToStringMap();
    out.rows.push_back(std::move(row));
    if (err) errs.push_back(std::move(err));
  }
  (void)cursor->Close();  // the rows are read; a late close error changes nothing
  out.err = Join(errs, "\n");
  return out;
}

std::shared_ptr<DbClient> NewDbClient(std::shared_ptr<Db> db, const std::string& sql, Logger logger,
                                      TelemetryConfig telemetry) {
  return std::make_shared<DbSQLClient>(std::move(db), std::move(logger), telemetry, sql);
}

}  // namespace quarnel::sqlquery
