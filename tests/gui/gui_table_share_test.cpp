// The grid sharing its table with other programs: another writer (a second open of the file,
// whose locks conflict with the grid's as another process's do) changes or removes a row the
// grid has read, or holds the table's lock while the grid wants it.
#include "sample_tables.h"
#include "table_fixture.h"

namespace tessaly::testing {
namespace {

using B = data::TDBNavigator;
using data::DataSetState;

const char kChanged[] = "changed by another program since it was read";

class ShareTest : public TableWindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ext() const { return GetParam(); }
  std::string file() const { return home + "/people." + ext(); }
  std::string table() const { return "\"people." + ext() + "\""; }
  // Another program's statement on the table.
  void elsewhere(const std::string& sql) { Database(home, "PARADOX").execute(sql); }
  std::string stored(const std::string& column, int id) {
    return first_value(
        home, "SELECT " + column + " FROM " + table() + " WHERE ID = " + std::to_string(id));
  }
  std::string count() { return first_value(home, "SELECT COUNT(*) FROM " + table()); }
  // The table opened elsewhere with its exclusive lock; the wait for it is short so that a
  // lock still held shows as a failure rather than a hang.
  std::unique_ptr<Table> hold_exclusive() {
    OpenOptions o;
    o.lock = LockMode::kExclusive;
    o.lock_timeout_ms = 50;
    return open_table(file(), o);
  }
  mainwindow::TfrmMainForm& openPeople(bool keyed = false) {
    make_people(home, ext(), keyed && ext() == "db");
    mainwindow::TfrmMainForm& w = start();
    w.Table1->LockTimeoutMs = 50;
    open(file());
    EXPECT_EQ(cell(0, 1), "Ann");  // the grid has read the rows
    return w;
  }
  bool last_message_has(const std::string& text) {
    return !dialogs.messages.empty() &&
           dialogs.messages.back().text.find(text) != std::string::npos;
  }
};

TEST_P(ShareTest, APostOverARowChangedElsewhereIsRefusedUntilRefreshed) {
  mainwindow::TfrmMainForm& w = openPeople();
  elsewhere("UPDATE " + table() + " SET PRICE = 99 WHERE ID = 1");
  ASSERT_TRUE(type(0, 1, "Zoe"));
  press(B::kPost);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(last_message_has(kChanged)) << dialogs.messages.back().text;
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  EXPECT_EQ(cell(0, 1), "Zoe");
  EXPECT_EQ(stored("NAME", 1), "Ann");
  EXPECT_EQ(stored("PRICE", 1), "99.00");

  // Moving away is refused the same way; nothing typed is lost.
  w.DBGrid1->setCurrentIndex(model().index(2, 1));
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(w.Table1->RecNo(), 0);

  // Refresh shows the other program's value beside the typed one, and the post goes through
  // without undoing it.
  press(B::kRefresh);
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  EXPECT_EQ(cell(0, 1), "Zoe");
  EXPECT_EQ(cell(0, 2), "99.00");
  press(B::kPost);
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(stored("NAME", 1), "Zoe");
  EXPECT_EQ(stored("PRICE", 1), "99.00");
  EXPECT_EQ(count(), "3");
}

TEST_P(ShareTest, ARowLeftAloneElsewherePostsAndDeletesAsUsual) {
  mainwindow::TfrmMainForm& w = openPeople();
  elsewhere("UPDATE " + table() + " SET NAME = 'Out' WHERE ID = 3");
  ASSERT_TRUE(type(0, 1, "Zoe"));
  press(B::kPost);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(stored("NAME", 1), "Zoe");
  EXPECT_EQ(stored("NAME", 3), "Out");

  press(B::kNext);
  press(B::kDelete);
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(stored("COUNT(*)", 2), "0");
  EXPECT_EQ(stored("NAME", 3), "Out");
}

TEST_P(ShareTest, ARowRemovedElsewhereComesBackAsANewRowOnRefresh) {
  // A Paradox table without a key has nothing that follows a row when another program removes
  // one before it in its block (its slot then holds the next row): the Paradox one is keyed.
  mainwindow::TfrmMainForm& w = openPeople(true);
  elsewhere("DELETE FROM " + table() + " WHERE ID = 1");
  ASSERT_TRUE(type(0, 1, "Zoe"));
  press(B::kPost);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(last_message_has(kChanged));
  EXPECT_EQ(w.Table1->State(), DataSetState::kEdit);
  EXPECT_EQ(count(), "2");

  press(B::kRefresh);
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(w.Table1->State(), DataSetState::kInsert);
  ASSERT_EQ(model().rowCount(), 3);
  EXPECT_EQ(w.Table1->RecNo(), 2);
  EXPECT_EQ(cell(2, 1), "Zoe");
  EXPECT_EQ(cell(0, 1), "Bob");
  press(B::kPost);
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(stored("NAME", 1), "Zoe");
  EXPECT_EQ(stored("PRICE", 1), "12.50");  // what the user saw of the row, kept
}

TEST_P(ShareTest, ADeleteOfARowChangedElsewhereIsRefusedUntilRefreshed) {
  mainwindow::TfrmMainForm& w = openPeople();
  press(B::kNext);
  elsewhere("UPDATE " + table() + " SET NAME = 'Out' WHERE ID = 2");
  press(B::kDelete);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(last_message_has(kChanged));
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(model().rowCount(), 3);

  press(B::kRefresh);
  EXPECT_EQ(cell(1, 1), "Out");
  EXPECT_EQ(w.Table1->RecNo(), 1);
  press(B::kDelete);
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(stored("COUNT(*)", 2), "0");
}

TEST_P(ShareTest, ALockHeldElsewhereFailsThePostAndKeepsTheRow) {
  mainwindow::TfrmMainForm& w = openPeople();
  // Showing rows holds no lock: another program may take the exclusive one at once.
  std::unique_ptr<Table> holder = hold_exclusive();

  ASSERT_TRUE(type(0, 1, "Zoe"));
  const std::string busy = "table people." + ext() + " is in use by another program";
  for (B::Button b : {B::kPost, B::kRefresh}) {
    press(b);
    EXPECT_TRUE(last_message_has(busy)) << b;
    EXPECT_EQ(w.Table1->State(), DataSetState::kEdit) << b;
    EXPECT_EQ(cell(0, 1), "Zoe") << b;
  }
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(holder->read(holder->row_id(0)).at(1).to_string(), "Ann");

  holder.reset();
  press(B::kPost);
  EXPECT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(w.Table1->State(), DataSetState::kBrowse);
  EXPECT_EQ(stored("NAME", 1), "Zoe");
  // The post kept no lock either.
  EXPECT_NO_THROW(hold_exclusive());
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ShareTest, ::testing::Values("db", "dbf"));

TEST_F(TableWindowTest, APageReadWhileAnotherProgramHoldsTheLockShowsWhyAndRefreshReadsIt) {
  make_big(home, 450);
  mainwindow::TfrmMainForm& w = start();
  w.Table1->LockTimeoutMs = 50;
  open(home + "/big.dbf");
  ASSERT_EQ(cell(0, 0), "1");
  OpenOptions o;
  o.lock = LockMode::kExclusive;
  auto holder = open_table(home + "/big.dbf", o);
  EXPECT_EQ(cell(300, 0), "");  // a page not read yet
  QCoreApplication::processEvents();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("big.dbf is in use by another program"),
            std::string::npos);
  EXPECT_EQ(cell(0, 0), "1");  // pages read before stay

  holder.reset();
  press(B::kRefresh);
  EXPECT_EQ(cell(300, 0), "301");
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs.messages.size(), 1u);
}

}  // namespace
}  // namespace tessaly::testing
