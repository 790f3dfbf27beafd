// The two data-aware controls of the window: a record navigator and a grid, both following
// whatever dataset their data source feeds.
#pragma once

#include <QTableView>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

namespace tessaly::data {

class TDataSource;
class DataSetModel;

// The ten standard record buttons (first, prior, next, last, insert, delete, edit, post,
// cancel, refresh), each with its hint, acting on the data source's dataset; usable only while
// that dataset is open, the editing ones only while it may be changed (post and cancel while a
// row is being changed). A failure of a button's work goes to the data source's report.
class TDBNavigator : public QWidget {
  Q_OBJECT
 public:
  enum Button { kFirst, kPrior, kNext, kLast, kInsert, kDelete, kEdit, kPost, kCancel, kRefresh };
  static constexpr int kButtonCount = 10;

  explicit TDBNavigator(QWidget* parent = nullptr);

  void setDataSource(TDataSource* source);
  TDataSource* DataSource() const { return source_; }
  QToolButton* button(Button b) const { return buttons_[b]; }

  // Asked before a row is deleted, with the question; false keeps the row. Unset: no question.
  std::function<bool(const std::string& question)> ConfirmDelete;

  // Does what button `b` stands for, as a click on it does.
  void BtnClick(Button b);
  // Asked before a button's work: the grid takes in (or, for Cancel, drops) what is being typed
  // in a cell. False stops the button (the typed text was refused and stays in its cell).
  std::function<bool(Button b)> BeforeAction;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void follow();

  TDataSource* source_ = nullptr;
  std::array<QToolButton*, kButtonCount> buttons_{};
};

// Rows of the data source's dataset, one column per field under a title row, read as the user
// scrolls to them. Its current row is the dataset's; typing in a cell of a dataset that may be
// changed edits that row, and leaving the row posts it.
class TDBGrid : public QTableView {
  Q_OBJECT
 public:
  explicit TDBGrid(QWidget* parent = nullptr);

  void setDataSource(TDataSource* source);
  TDataSource* DataSource() const { return source_; }
  // The model over the data source (null until one is set).
  DataSetModel* dataModel() const { return model_; }

  // Takes the text of an open cell editor into the row; false when it was refused (the editor
  // stays open with it). True when no editor is open.
  bool commitEditing();
  // Closes an open cell editor, dropping what was typed in it.
  void discardEditing();
  // Puts the smallest block of cells holding the selection on the clipboard as tab-separated
  // text (Ctrl+C).
  void copySelection();
  // Navigator work asked for from the keyboard (Ctrl+Home, Ctrl+End, Insert, Ctrl+Delete,
  // Esc on a changed row).
  std::function<void(TDBNavigator::Button b)> OnNavigate;
  // A click on a column's title: the rows are to be ordered by it.
  std::function<void(int column)> OnSortRequest;
  // A double click on a cell of a memo or binary field: its whole value is to be shown.
  std::function<void(int row, int column)> OnOpenMemo;
  // Whether column `column` holds memos or binary values, shown whole in a window of their own.
  bool memoColumn(int column) const;
  // The title row shows which column the rows are ordered by, and which way.
  void showSortIndicator();

 protected:
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void commitData(QWidget* editor) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

 private:
  // Each column as wide as its field's values usually are, and at least its title.
  void fitColumns();
  // Shows the dataset's current row as the grid's.
  void followRecord(qint64 row);
  bool following_ = false;             // the grid is moving to the dataset's row, not the other way
  QWidget* refused_editor_ = nullptr;  // an editor whose text the dataset refused

  TDataSource* source_ = nullptr;
  DataSetModel* model_ = nullptr;
};

}  // namespace tessaly::data
