// A result set held in memory, for testing what consumes result sets without the SQL engine.
#pragma once

#include <utility>
#include <vector>

#include "tessaly/sql.h"

namespace tessaly::testing {

class FakeResult : public ResultSet {
 public:
  FakeResult(std::vector<ResultColumn> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<ResultColumn>& columns() const override { return columns_; }
  bool next() override { return ++pos_ < rows_.size(); }
  const Row& row() const override { return rows_[pos_]; }

  // As a statement result, the way Database::execute hands it out.
  static StatementResult statement(std::vector<ResultColumn> columns, std::vector<Row> rows) {
    StatementResult r;
    r.rows = std::make_unique<FakeResult>(std::move(columns), std::move(rows));
    return r;
  }

 private:
  std::vector<ResultColumn> columns_;
  std::vector<Row> rows_;
  size_t pos_ = static_cast<size_t>(-1);
};

}  // namespace tessaly::testing
