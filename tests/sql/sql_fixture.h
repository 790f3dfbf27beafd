// A database in a temporary folder for SQL tests, with helpers that run statements and collect
// results as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tessaly/error.h"
#include "tessaly/sql.h"

namespace tessaly::testing {

class SqlTest : public ::testing::Test {
 protected:
  explicit SqlTest(const std::string& driver = "PARADOX", OpenOptions opts = {},
                   QueryOptions query = {})
      : db_(dir_.path(), driver, std::move(opts), std::move(query)) {}

  int64_t exec(const std::string& sql) {
    StatementResult r = db_.execute(sql);
    EXPECT_FALSE(r.has_result_set()) << sql;
    return r.rows_affected;
  }

  // Rows as "v1|v2|..." with NULL as "NULL", in result order.
  std::vector<std::string> rows(const std::string& sql) {
    StatementResult r = db_.execute(sql);
    EXPECT_TRUE(r.has_result_set()) << sql;
    std::vector<std::string> out;
    if (!r.rows) return out;
    while (r.rows->next()) {
      std::string line;
      const Row& row = r.rows->row();
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) line += "|";
        line += row[i].is_null() ? "NULL" : row[i].to_string();
      }
      out.push_back(line);
    }
    return out;
  }

  std::string one(const std::string& sql) {
    auto r = rows(sql);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? "<none>" : r[0];
  }

  std::vector<std::string> names(const std::string& sql) {
    StatementResult r = db_.execute(sql);
    std::vector<std::string> out;
    for (const ResultColumn& c : r.rows->columns()) out.push_back(c.name);
    return out;
  }

  // The message of the Error the statement throws ("" when it succeeds).
  std::string error_of(const std::string& sql) {
    try {
      StatementResult r = db_.execute(sql);
      if (r.rows)
        while (r.rows->next()) {
        }
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir_;
  Database db_;
};

}  // namespace tessaly::testing
