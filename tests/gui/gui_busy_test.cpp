// Long engine work runs off the GUI thread: the window keeps answering, Cancel (or Esc) stops
// the work, a cancelled write leaves the files as they were, and reading a large result to its
// end holds a few pages of it.
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "data/dataset_model.h"
#include "sample_tables.h"
#include "window_fixture.h"

namespace tessaly::testing {
namespace {

class BusyTest : public WindowTest {
 protected:
  void run_sql(const std::string& sql) {
    window->Memo1->setPlainText(QString::fromStdString(sql));
    window->PageControl1->setCurrentIndex(1);
    window->btnSQLexec1->click();
  }
  // From the first event the window handles during the work on, `act` runs once the work has
  // been seen running for `ticks` timer events.
  void during_work(int ticks, std::function<void()> act) {
    auto* timer = new QTimer(window.get());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, window.get(), [this, timer, ticks, act] {
      if (!window->Busy->busy()) return;
      ++ticks_seen;
      // While the work runs, nothing that would conflict with it can be clicked.
      EXPECT_FALSE(window->MainMenu1->isEnabled());
      EXPECT_FALSE(window->btnSQLexec1->isEnabled());
      if (ticks_seen == ticks) {
        act();
        timer->stop();
      }
    });
    timer->start();
  }
  int ticks_seen = 0;
};

// A join of two 5000-row tables without a key: 25 million combinations, far more than a test
// waits for.
const char* kLongJoin = "SELECT COUNT(*) FROM \"big.dbf\" a, \"big.dbf\" b WHERE a.ID + b.ID < 0";

TEST_F(BusyTest, TheWindowAnswersDuringAStatementAndCancelStopsIt) {
  make_big(home, 5000);
  start();
  during_work(3, [this] { window->Busy->cancelButton()->click(); });
  run_sql(kLongJoin);
  EXPECT_EQ(ticks_seen, 3);
  EXPECT_FALSE(window->Busy->busy());
  EXPECT_TRUE(dialogs.messages.empty());  // cancelled on request: nothing to report
  EXPECT_EQ(window->StatusBar1->SimpleText(), "[" + home + "]: statement cancelled");
  EXPECT_FALSE(window->Query1->Active());
  EXPECT_TRUE(window->MainMenu1->isEnabled());
  EXPECT_TRUE(window->btnSQLexec1->isEnabled());

  // The window works as before: the next statement runs.
  run_sql("SELECT COUNT(*) FROM \"big.dbf\"");
  EXPECT_EQ(window->DBGrid1->dataModel()->index(0, 0).data().toString(), "5000");
}

TEST_F(BusyTest, EscCancelsTheRunningStatement) {
  make_big(home, 5000);
  start();
  during_work(2, [this] { QTest::keyClick(window.get(), Qt::Key_Escape); });
  run_sql(kLongJoin);
  EXPECT_EQ(ticks_seen, 2);
  EXPECT_EQ(window->StatusBar1->SimpleText(), "[" + home + "]: statement cancelled");
}

TEST_F(BusyTest, ACancelledWriteLeavesTheFilesAsTheyWere) {
  make_big(home, 200000);
  const std::string before = read_file_bytes(home + "/big.dbf");
  start();
  during_work(1, [this] { window->Busy->cancel(); });
  run_sql("UPDATE \"big.dbf\" SET ID = ID + 1");
  EXPECT_EQ(ticks_seen, 1);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(window->StatusBar1->SimpleText(), "[" + home + "]: statement cancelled");
  EXPECT_EQ(read_file_bytes(home + "/big.dbf"), before);
}

TEST_F(BusyTest, LastReachesTheEndOfAResultHoldingAFewPages) {
  const int total = 30000;
  make_big(home, total);
  start();
  run_sql("SELECT ID FROM \"big.dbf\"");
  ASSERT_TRUE(window->Query1->Active());
  window->DBNavigator1->BtnClick(data::TDBNavigator::kLast);
  EXPECT_EQ(window->Query1->RowsKnown(), total);
  EXPECT_FALSE(window->Query1->CanFetchMore());
  EXPECT_EQ(window->Query1->RecNo(), total - 1);
  EXPECT_LE(window->Query1->RowsInMemory(), 6u * RowStore::kPageRows);
  auto* model = window->DBGrid1->dataModel();
  ASSERT_EQ(model->rowCount(), total);
  EXPECT_EQ(window->DBGrid1->currentIndex().row(), total - 1);
  // Rows from the start, the middle and the end read back from the pages put aside.
  for (int row : {0, 1234, total / 2, total - 1})
    EXPECT_EQ(model->index(row, 0).data().toString().toInt(), row + 1) << row;
  window->DBNavigator1->BtnClick(data::TDBNavigator::kFirst);
  EXPECT_EQ(window->DBGrid1->currentIndex().row(), 0);
}

TEST_F(BusyTest, ClosingTheWindowDuringWorkStopsTheWorkFirst) {
  make_big(home, 5000);
  start();
  during_work(1, [this] { window->close(); });
  run_sql(kLongJoin);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->isVisible());
  EXPECT_NE(ini().find("SQLstatement1=SELECT COUNT(*)"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::testing
