// A click on a column title orders the rows (through an index led by the field where there is
// one), a second click reverses them, editing a sorted view writes the right record, and Ctrl+F
// finds a value in the current column; both run on the worker and stop on Cancel.
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <random>

#include "data/key_order.h"
#include "sample_tables.h"
#include "table_fixture.h"
#include "tessaly/interrupt.h"

namespace tessaly::testing {
namespace {

class SortFindTest : public TableWindowTest {
 protected:
  // names.dbf: ID and NAME, the names out of order, one NULL.
  void make_names() {
    Database db(home, "DBASE");
    db.execute("CREATE TABLE \"names.dbf\" (ID INTEGER, NAME CHAR(10), PRICE NUMERIC(8,2))");
    db.execute("INSERT INTO \"names.dbf\" VALUES (1, 'Dora', 1)");
    db.execute("INSERT INTO \"names.dbf\" VALUES (2, 'anna', 2)");
    db.execute("INSERT INTO \"names.dbf\" (ID) VALUES (3)");
    db.execute("INSERT INTO \"names.dbf\" VALUES (4, 'Carl', 4)");
    db.execute("INSERT INTO \"names.dbf\" VALUES (5, 'Bert', 5)");
  }
  void click_title(int column) { emit window->DBGrid1->horizontalHeader()->sectionClicked(column); }
  std::vector<std::string> column_cells(int column) {
    std::vector<std::string> out;
    for (int r = 0; r < model().rowCount(); ++r) out.push_back(cell(r, column));
    return out;
  }
  QHeaderView* titles() { return window->DBGrid1->horizontalHeader(); }
  // Cancels the first piece of work the window runs, once it has been seen running.
  void cancel_work_when_seen() {
    auto* timer = new QTimer(window.get());
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, window.get(), [this, timer] {
      if (!window->Busy->busy()) return;
      seen_busy = true;
      window->Busy->cancelButton()->click();
      timer->stop();
    });
    timer->start();
  }
  bool seen_busy = false;
};

TEST_F(SortFindTest, ATitleClickSortsAndASecondReverses) {
  make_names();
  start();
  open(home + "/names.dbf");
  EXPECT_EQ(titles()->sortIndicatorSection(), -1);
  click_title(1);
  // NULL first; text by code point, as ORDER BY orders it.
  EXPECT_EQ(column_cells(1), (std::vector<std::string>{"", "Bert", "Carl", "Dora", "anna"}));
  EXPECT_EQ(column_cells(0), (std::vector<std::string>{"3", "5", "4", "1", "2"}));
  EXPECT_FALSE(window->Table1->SortedByIndex());
  EXPECT_EQ(titles()->sortIndicatorSection(), 1);
  EXPECT_EQ(titles()->sortIndicatorOrder(), Qt::AscendingOrder);
  click_title(1);
  EXPECT_EQ(column_cells(1), (std::vector<std::string>{"anna", "Dora", "Carl", "Bert", ""}));
  EXPECT_EQ(titles()->sortIndicatorOrder(), Qt::DescendingOrder);
  // Another column starts ascending again.
  click_title(2);
  EXPECT_EQ(column_cells(0), (std::vector<std::string>{"3", "1", "2", "4", "5"}));
  EXPECT_EQ(titles()->sortIndicatorSection(), 2);
  EXPECT_EQ(titles()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(SortFindTest, TheCurrentRecordStaysCurrentWhenTheOrderChanges) {
  make_names();
  start();
  open(home + "/names.dbf");
  window->Table1->MoveTo(3);  // Carl
  click_title(1);
  EXPECT_EQ(cell(static_cast<int>(window->Table1->RecNo()), 1), "Carl");
  EXPECT_EQ(window->DBGrid1->currentIndex().row(), window->Table1->RecNo());
}

TEST_F(SortFindTest, AKeyedTableSortsByItsKeyThroughTheIndex) {
  Database db(home, "PARADOX");
  db.execute("CREATE TABLE \"keyed.db\" (ID INTEGER, NAME CHAR(10), PRIMARY KEY (ID))");
  for (int id : {30, 10, 20, 40})
    db.execute("INSERT INTO \"keyed.db\" VALUES (" + std::to_string(id) + ", 'n" +
               std::to_string(50 - id) + "')");
  start();
  open(home + "/keyed.db");
  click_title(0);
  EXPECT_TRUE(window->Table1->SortedByIndex());
  EXPECT_EQ(column_cells(0), (std::vector<std::string>{"10", "20", "30", "40"}));
  click_title(0);
  EXPECT_TRUE(window->Table1->SortedByIndex());
  EXPECT_EQ(column_cells(0), (std::vector<std::string>{"40", "30", "20", "10"}));
  // A field no index leads is sorted.
  click_title(1);
  EXPECT_FALSE(window->Table1->SortedByIndex());
  EXPECT_EQ(column_cells(1), (std::vector<std::string>{"n10", "n20", "n30", "n40"}));
}

TEST_F(SortFindTest, EditingASortedViewWritesTheRecordShown) {
  make_names();
  start();
  open(home + "/names.dbf");
  click_title(1);
  click_title(1);  // anna, Dora, Carl, Bert, NULL
  ASSERT_EQ(cell(2, 1), "Carl");
  ASSERT_TRUE(type(2, 2, "44.5"));
  press(data::TDBNavigator::kPost);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(first_value(home, "SELECT PRICE FROM \"names.dbf\" WHERE ID = 4"), "44.50");
  EXPECT_EQ(first_value(home, "SELECT SUM(PRICE) FROM \"names.dbf\""), "52.50");
  EXPECT_EQ(cell(2, 2), "44.50");
  // Changing the sorted value moves the row to where it now belongs, the current row with it.
  ASSERT_TRUE(type(2, 1, "Zed"));
  press(data::TDBNavigator::kPost);
  EXPECT_EQ(column_cells(1), (std::vector<std::string>{"anna", "Zed", "Dora", "Bert", ""}));
  EXPECT_EQ(window->Table1->RecNo(), 1);
  EXPECT_EQ(first_value(home, "SELECT NAME FROM \"names.dbf\" WHERE ID = 4"), "Zed");
  // Deleting in the sorted view removes the record shown.
  window->Table1->MoveTo(3);  // Bert
  press(data::TDBNavigator::kDelete);
  EXPECT_EQ(first_value(home, "SELECT COUNT(*) FROM \"names.dbf\" WHERE ID = 5"), "0");
  EXPECT_EQ(column_cells(1), (std::vector<std::string>{"anna", "Zed", "Dora", ""}));
  EXPECT_EQ(titles()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(SortFindTest, LeavingAnEditedRowOfASortedViewByKeyboardPostsIt) {
  make_names();
  start();
  open(home + "/names.dbf");
  click_title(1);  // NULL, Bert, Carl, Dora, anna
  window->DBGrid1->setFocus();
  window->DBGrid1->setCurrentIndex(model().index(1, 2));
  QTest::keyClick(window->DBGrid1, Qt::Key_F2);
  auto* editor = window->DBGrid1->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, "55");
  QTest::keyClick(editor, Qt::Key_Return);
  QCoreApplication::processEvents();
  QTest::keyClick(window->DBGrid1, Qt::Key_Down);  // posted, then on to Carl's row
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(first_value(home, "SELECT PRICE FROM \"names.dbf\" WHERE ID = 5"), "55.00");
  EXPECT_EQ(window->Table1->State(), data::DataSetState::kBrowse);
  EXPECT_EQ(window->Table1->RecNo(), 2);
  EXPECT_EQ(cell(2, 1), "Carl");
  EXPECT_EQ(cell(1, 2), "55.00");
}

TEST_F(SortFindTest, CancelStopsASortAndTheOrderShownStays) {
  make_big(home, 300000);
  start();
  open(home + "/big.dbf");
  click_title(0);
  click_title(0);  // descending: 300000 first
  ASSERT_EQ(cell(0, 0), "300000");
  // A sort that is stopped leaves the order shown: here the table's own.
  window->Table1->SortBy(-1, false);
  cancel_work_when_seen();
  click_title(0);
  EXPECT_TRUE(seen_busy);
  EXPECT_EQ(window->Table1->SortField(), -1);
  EXPECT_EQ(cell(0, 0), "1");
  EXPECT_EQ(titles()->sortIndicatorSection(), -1);
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(SortFindTest, AResultIsSortedByRunningItsStatementInTheOrderClicked) {
  make_big(home, 1000);
  start();
  window->Memo1->setPlainText(
      "SELECT ID, ID * 7 - (ID / 3) * 20 AS X FROM \"big.dbf\"\nORDER BY 1;");
  window->PageControl1->setCurrentIndex(1);
  window->btnSQLexec1->click();
  ASSERT_EQ(cell(0, 0), "1");
  click_title(0);
  click_title(0);
  EXPECT_EQ(titles()->sortIndicatorSection(), 0);
  EXPECT_EQ(titles()->sortIndicatorOrder(), Qt::DescendingOrder);
  EXPECT_EQ(cell(0, 0), "1000");
  EXPECT_EQ(cell(1, 0), "999");
  // Rows beyond the first page come in the same order.
  window->Query1->Last();
  EXPECT_EQ(window->Query1->RowsKnown(), 1000);
  EXPECT_EQ(cell(999, 0), "1");
  // Refresh keeps the order.
  window->Query1->Refresh();
  EXPECT_EQ(cell(0, 0), "1000");

  // A stopped sort leaves the rows shown, which still read on. The join's first rows come at
  // once; sorted, all million of them are needed first.
  window->Memo1->setPlainText(
      "SELECT a.ID, b.ID FROM \"big.dbf\" a, \"big.dbf\" b WHERE a.ID + b.ID > 0");
  window->PageControl1->setCurrentIndex(1);
  window->btnSQLexec1->click();
  ASSERT_EQ(cell(0, 0), "1");
  ASSERT_TRUE(window->Query1->CanFetchMore());
  cancel_work_when_seen();
  click_title(0);
  EXPECT_TRUE(seen_busy);
  EXPECT_EQ(titles()->sortIndicatorSection(), -1);
  EXPECT_EQ(cell(0, 0), "1");
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(window->Query1->FetchMore(500), 500);
}

TEST(OrderByTest, TheStatementsOwnTrailingOrderByIsReplaced) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT a FROM t", "SELECT a FROM t\nORDER BY 2 DESC"},
      {"SELECT a FROM t ORDER BY a;  ", "SELECT a FROM t\nORDER BY 2 DESC"},
      {"select a from t order\n by a", "select a from t\nORDER BY 2 DESC"},
      {"SELECT 'ORDER BY' FROM t", "SELECT 'ORDER BY' FROM t\nORDER BY 2 DESC"},
      {"SELECT \"order\" FROM t -- ORDER BY x",
       "SELECT \"order\" FROM t -- ORDER BY x\nORDER BY 2 DESC"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)",
       "SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)\nORDER BY 2 DESC"},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1",
       "SELECT a FROM t UNION SELECT b FROM u\nORDER BY 2 DESC"},
      {"SELECT border, by_x FROM t", "SELECT border, by_x FROM t\nORDER BY 2 DESC"},
  };
  for (const Case& c : cases) EXPECT_EQ(data::with_order_by(c.sql, 2, true), c.expected) << c.sql;
}

TEST(KeyOrderTest, RunsSpilledToFilesMergeToTheSameStableOrder) {
  std::mt19937 random(7);
  std::vector<std::pair<Value, uint64_t>> pairs;
  for (uint64_t id = 0; id < 5000; ++id) {
    const int k = static_cast<int>(random() % 300);
    pairs.push_back({k % 17 == 0 ? Value() : Value::text("k" + std::to_string(k)), id});
  }
  for (size_t budget : {size_t{1} << 30, size_t{4096}}) {
    data::KeyOrder order(Collation::kCodePoint, budget, false);
    for (const auto& [key, id] : pairs) order.add(key, id);
    if (budget < 100000) {
      EXPECT_GT(order.runs(), 10u);
    }
    std::vector<uint64_t> got = order.finish();
    auto expected = pairs;
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return Value::compare(a.first, b.first) < 0;
    });
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i].second) << i;
  }
}

TEST(KeyOrderTest, TextsFollowTheTablesCollation) {
  data::KeyOrder order(Collation::kInternational, 1 << 20, false);
  const char* names[] = {"b", "A", "\xC3\xA1", "a"};  // á sorts with the a's
  for (uint64_t i = 0; i < 4; ++i) order.add(Value::text(names[i]), i);
  const std::vector<uint64_t> got = order.finish();
  EXPECT_EQ(got.back(), 0u);  // "b" last
}

TEST(KeyOrderTest, AnInterruptStopsTheSort) {
  Interrupt stop;
  stop.request_after(100);
  InterruptScope scope(&stop);
  data::KeyOrder order(Collation::kCodePoint, 1 << 20, false);
  try {
    for (uint64_t i = 0; i < 1000; ++i) order.add(Value::integer(static_cast<int64_t>(i)), i);
    FAIL() << "not stopped";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCancelled);
  }
}

TEST_F(SortFindTest, FindMovesToTheNextMatchAndWrapsWithAMessage) {
  make_names();
  start();
  open(home + "/names.dbf");
  window->DBGrid1->setCurrentIndex(model().index(0, 1));
  dialogs.input_answers = {"R"};  // Carl, Bert (letter case aside)
  window->findInColumn();
  EXPECT_EQ(window->Table1->RecNo(), 3);
  EXPECT_EQ(window->DBGrid1->currentIndex().row(), 3);
  EXPECT_EQ(window->DBGrid1->currentIndex().column(), 1);
  EXPECT_TRUE(dialogs.messages.empty());
  dialogs.input_answers = {"r"};
  window->findInColumn();
  EXPECT_EQ(window->Table1->RecNo(), 4);
  dialogs.input_answers = {"R"};
  window->findInColumn();  // past the end: from the top, to Dora
  EXPECT_EQ(window->Table1->RecNo(), 0);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kInformation);
  EXPECT_NE(dialogs.messages[0].text.find("from the top"), std::string::npos);
  dialogs.input_answers = {"xyz"};
  window->findInColumn();
  EXPECT_EQ(window->Table1->RecNo(), 0);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_NE(dialogs.messages[1].text.find("\"xyz\" was not found in column NAME"),
            std::string::npos);
}

TEST_F(SortFindTest, FindFollowsTheSortedOrderAndReachesResultRowsNotReadYet) {
  make_big(home, 1000);
  start();
  open(home + "/big.dbf");
  click_title(0);
  click_title(0);  // 1000 first
  dialogs.input_answers = {"998"};
  window->findInColumn();
  EXPECT_EQ(window->Table1->RecNo(), 2);
  // A query result: the match lies beyond the rows read with the statement.
  window->Memo1->setPlainText("SELECT ID FROM \"big.dbf\"");
  window->PageControl1->setCurrentIndex(1);
  window->btnSQLexec1->click();
  ASSERT_LT(window->Query1->RowsKnown(), 900);
  window->DBGrid1->setCurrentIndex(model().index(0, 0));
  dialogs.input_answers = {"900"};
  window->findInColumn();
  EXPECT_EQ(window->Query1->RecNo(), 899);
  EXPECT_EQ(cell(899, 0), "900");
}

TEST_F(SortFindTest, CancelStopsAFindWhereItWas) {
  make_big(home, 300000);
  start();
  open(home + "/big.dbf");
  dialogs.input_answers = {"nothing like it"};
  cancel_work_when_seen();
  window->findInColumn();
  EXPECT_TRUE(seen_busy);
  EXPECT_EQ(window->Table1->RecNo(), 0);
  EXPECT_TRUE(dialogs.messages.empty());  // stopped on request: nothing found, nothing said
}

}  // namespace
}  // namespace tessaly::testing
