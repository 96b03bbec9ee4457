// A Db whose cursor serves fixed columns and rows, failing where asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/sqlquery/dbclient.h"

namespace quarnel::sqlquery::fakedb {

struct FakeResult {
  std::vector<std::string> columns{};
  std::vector<std::vector<sqldb::Value>> rows{};
  Error query_error{};
  Error column_error{};
  // Counted from 0. Once Next has been called the position is at least 0, so the default matches
  // no row.
  int scan_error_at = -1;  // the row whose Scan fails
};

class FakeDb final : public Db {
 public:
  explicit FakeDb(FakeResult r) : r_(std::move(r)) {}
  // Records the SQL even when the query fails. The cursor refers to r_ and closed inside this
  // object, so the FakeDb must outlive it.
  Result<std::unique_ptr<Rows>> QueryContext(const Context&, const std::string& sql,
                                             const std::vector<sqldb::Arg>&) override {
    last_sql = sql;
    if (r_.query_error) return r_.query_error;
    return std::unique_ptr<Rows>(new FakeRows(r_, &closed));
  }
  std::string last_sql;
  // Counts over all cursors of this object.
  int closed = 0;

 private:
  class Col final : public ColType {
   public:
    explicit Col(std::string n) : n_(std::move(n)) {}
    std::string Name() const override { return n_; }

   private:
    std::string n_;
  };
  class FakeRows final : public Rows {
   public:
    FakeRows(const FakeResult& r, int* closed) : r_(r), closed_(closed) {}
    Error Close() override {
      ++*closed_;
      return {};
    }
    Result<std::vector<std::unique_ptr<ColType>>> ColumnTypes() override {
      if (r_.column_error) return r_.column_error;
      std::vector<std::unique_ptr<ColType>> out;
      for (const std::string& c : r_.columns) out.push_back(std::make_unique<Col>(c));
      return out;
    }
    // Starts from -1: with two rows the calls give positions 0 and 1, then false at 2; without
    // rows the first call is false.
    bool Next() override { return ++pos_ < static_cast<int>(r_.rows.size()); }
    Error Scan(std::vector<sqldb::Value>& dest) override {
      if (pos_ == r_.scan_error_at) return Error::New("scan failed");
      // Replaces dest by a copy, its size included, so each row needs one value per column. Texts
      // moved out of dest leave the script intact.
      dest = r_.rows[static_cast<size_t>(pos_)];
      return {};
    }

   private:
    const FakeResult& r_;
    int* closed_;
    int pos_ = -1;
  };
  FakeResult r_;
};

}  // namespace quarnel::sqlquery::fakedb
