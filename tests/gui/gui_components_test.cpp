// The database components on their own: the connection's parameters, opening and closing it
// with its datasets, and a query's life from statement to closed result.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "common/temp_dir.h"
#include "data/components.h"
#include "sample_tables.h"

namespace tessaly::testing {
namespace {

// A dataset that is open until closed, standing for a table the grid shows.
class OpenDataSet : public data::TDataSet {
 public:
  using TDataSet::TDataSet;
  void open() { setActive(true); }
};

class ComponentsTest : public ::testing::Test {
 protected:
  TempDir dir;
  data::TDatabase db;
  void SetUp() override {
    make_people(dir.path(), "db");
    db.Params = {"path=" + dir.path(), "Default Driver=PARADOX"};
  }
};

TEST_F(ComponentsTest, ParametersMatchWithoutRegardToCase) {
  EXPECT_EQ(db.Param("PATH"), dir.path());
  EXPECT_EQ(db.Param("DEFAULT DRIVER"), "PARADOX");
  EXPECT_EQ(db.Param("MISSING"), "");
  db.Params = {"PATH=/a=b"};
  EXPECT_EQ(db.Param("PATH"), "/a=b");
}

TEST_F(ComponentsTest, ClosingTheConnectionClosesItsDatasetsFirst) {
  OpenDataSet table;
  data::TQuery query;
  table.setDatabase(&db);
  query.setDatabase(&db);
  db.Open();
  ASSERT_TRUE(db.Connected());
  table.open();
  query.SQL = "SELECT * FROM \"people.db\"";
  query.Open();
  QSignalSpy table_closed(&table, &data::TDataSet::afterClose);
  QSignalSpy query_closed(&query, &data::TDataSet::afterClose);
  bool connected_at_close = false;
  QObject::connect(&table, &data::TDataSet::afterClose,
                   [&] { connected_at_close = db.Connected(); });

  db.Close();
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(table_closed.count(), 1);
  EXPECT_EQ(query_closed.count(), 1);
  EXPECT_TRUE(connected_at_close);
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.RowsKnown(), 0);
  EXPECT_TRUE(query.Fields().empty());
  db.Close();  // closing a closed connection does nothing
  EXPECT_EQ(table_closed.count(), 1);
}

TEST_F(ComponentsTest, AQueryConnectsWhenItOpens) {
  data::TQuery query;
  query.setDatabase(&db);
  query.SQL = "SELECT NAME FROM people ORDER BY ID";  // the default driver gives ".db"
  query.Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_TRUE(query.Active());
  ASSERT_EQ(query.Fields().size(), 1u);
  EXPECT_EQ(query.Fields()[0].name, "NAME");
  // The first screen of rows comes with the opening: here the whole result.
  EXPECT_EQ(query.RowsKnown(), 3);
  EXPECT_FALSE(query.CanFetchMore());
  EXPECT_EQ(query.FetchMore(10), 0);
  EXPECT_EQ(query.RowAt(1)[0].as_text(), "Bob");
}

TEST_F(ComponentsTest, WhatAQueryThrows) {
  data::TQuery query;
  query.SQL = "SELECT * FROM people";
  EXPECT_THROW(query.Open(), Error);  // no connection to run on
  query.setDatabase(&db);

  query.SQL = "INSERT INTO people (ID) VALUES (4)";
  try {
    query.Open();
    FAIL() << "no result set expected";
  } catch (const data::ENoResultSet& e) {
    EXPECT_EQ(e.rows_affected(), 1);
  }
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(first_value(dir.path(), "SELECT COUNT(*) FROM people"), "4");

  query.SQL = "SELECT * FROM nowhere";
  EXPECT_THROW(query.Open(), Error);
  EXPECT_FALSE(query.Active());
}

TEST_F(ComponentsTest, AConnectionGoingAwayLeavesItsQueryQuietlyClosed) {
  data::TQuery query;
  QSignalSpy closed(&query, &data::TDataSet::afterClose);
  {
    data::TDatabase short_lived;
    short_lived.Params = db.Params;
    query.setDatabase(&short_lived);
    query.SQL = "SELECT * FROM people";
    query.Open();
  }
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.Database(), nullptr);
  EXPECT_EQ(closed.count(), 0);
}

TEST_F(ComponentsTest, ATableConnectsFirstAndFindsItsFileInAnyLetterCase) {
  data::TTable table;
  table.setDatabase(&db);
  table.TableName = "PEOPLE.DB";  // the file is people.db
  table.Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(table.State(), data::DataSetState::kBrowse);
  EXPECT_EQ(table.RowsKnown(), 3);
  EXPECT_FALSE(table.CanFetchMore());
  EXPECT_EQ(table.RecNo(), 0);
  ASSERT_EQ(table.Fields().size(), 4u);
  EXPECT_EQ(table.Fields()[2].name, "PRICE");
  EXPECT_EQ(table.RowAt(1)[1].as_text(), "Bob");
  EXPECT_TRUE(table.CanModifyField(1));

  QSignalSpy closed(&table, &data::TDataSet::afterClose);
  table.SetFieldText(1, "Unposted");
  table.Close();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(table.State(), data::DataSetState::kInactive);
  EXPECT_EQ(table.CachedRows(), 0u);
  EXPECT_EQ(table.RecNo(), -1);
  EXPECT_EQ(first_value(dir.path(), "SELECT NAME FROM \"people.db\" WHERE ID = 1"), "Ann");
}

TEST_F(ComponentsTest, ATableThatCannotOpenStaysClosed) {
  data::TTable table;
  for (const char* name : {"", "nothere.db"}) {
    SCOPED_TRACE(name);
    table.setDatabase(&db);
    table.TableName = name;
    EXPECT_THROW(table.Open(), Error);
    EXPECT_FALSE(table.Active());
  }
  table.setDatabase(nullptr);
  table.TableName = "people.db";
  EXPECT_THROW(table.Open(), Error);
}

}  // namespace
}  // namespace tessaly::testing
