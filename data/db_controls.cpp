#include "data/db_controls.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>
#include <optional>

#include "data/components.h"
#include "data/dataset_model.h"
#include "tessaly/sql.h"

namespace tessaly::data {
namespace {

struct ButtonLook {
  const char* glyph;
  const char* hint;
};

constexpr ButtonLook kLooks[TDBNavigator::kButtonCount] = {
    {"|\u25C0", "First record"}, {"\u25C0", "Prior record"}, {"\u25B6", "Next record"},
    {"\u25B6|", "Last record"},  {"+", "Insert record"},     {"\u2212", "Delete record"},
    {"\u25B2", "Edit record"},   {"\u2714", "Post edit"},    {"\u2716", "Cancel edit"},
    {"\u21BB", "Refresh data"},
};

}  // namespace

TDBNavigator::TDBNavigator(QWidget* parent) : QWidget(parent) {
  for (int i = 0; i < kButtonCount; ++i) {
    auto* b = new QToolButton(this);
    b->setText(QString::fromUtf8(kLooks[i].glyph));
    b->setToolTip(kLooks[i].hint);
    b->setAutoRaise(false);
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QToolButton::clicked, this, [this, i] { BtnClick(static_cast<Button>(i)); });
    buttons_[i] = b;
  }
  follow();
}

void TDBNavigator::setDataSource(TDataSource* source) {
  if (source_) disconnect(source_, nullptr, this, nullptr);
  source_ = source;
  if (source_) {
    connect(source_, &TDataSource::dataChanged, this, &TDBNavigator::follow);
    connect(source_, &TDataSource::editingChanged, this, &TDBNavigator::follow);
    connect(source_, &TDataSource::recordMoved, this, &TDBNavigator::follow);
    connect(source_, &TDataSource::recordsChanged, this, &TDBNavigator::follow);
  }
  follow();
}

void TDBNavigator::BtnClick(Button b) {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  if (!d || !d->Active()) return;
  if (BeforeAction && !BeforeAction(b)) return;
  try {
    switch (b) {
      case kFirst:
        return d->First();
      case kPrior:
        return d->Prior();
      case kNext:
        return d->Next();
      case kLast:
        return d->Last();
      case kInsert:
        return d->Insert();
      case kDelete:
        if (d->RecNo() < 0) return;
        if (ConfirmDelete && !ConfirmDelete("Delete record?")) return;
        return d->Delete();
      case kEdit:
        return d->Edit();
      case kPost:
        return d->Post();
      case kCancel:
        return d->Cancel();
      case kRefresh:
        return d->Refresh();
    }
  } catch (const std::exception& e) {
    source_->reportError(e.what());
  }
}

void TDBNavigator::follow() {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  bool active = d && d->Active();
  bool editable = active && d->CanModify();
  bool changing = active && d->State() != DataSetState::kBrowse;
  // Moves that would go nowhere are not offered.
  const bool at_first = !active || d->RecNo() <= 0;
  const bool at_last = !active || (d->RecNo() >= d->RowsKnown() - 1 && !d->CanFetchMore());
  for (int i = 0; i < kButtonCount; ++i) {
    bool enabled = active;
    if (i == kFirst || i == kPrior) enabled = active && !at_first;
    if (i == kNext || i == kLast) enabled = active && !at_last;
    if (i == kInsert || i == kDelete) enabled = editable;
    if (i == kEdit) enabled = editable && !changing;
    if (i == kPost || i == kCancel) enabled = editable && changing;
    buttons_[i]->setEnabled(enabled);
  }
}

void TDBNavigator::resizeEvent(QResizeEvent*) {
  // The buttons share the width evenly, as the platform's navigator lays them out.
  for (int i = 0; i < kButtonCount; ++i) {
    int left = width() * i / kButtonCount;
    int right = width() * (i + 1) / kButtonCount;
    buttons_[i]->setGeometry(left, 0, right - left, height());
  }
}

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent) {
  // Typing into a cell starts changing it, as double-clicking and F2 do.
  setEditTriggers(DoubleClicked | EditKeyPressed | AnyKeyPressed);
  horizontalHeader()->setFont(QFont("Tahoma", 8));
  verticalHeader()->setVisible(true);  // the record-indicator column
  // One text line a row, as compact as a grid of records is read.
  const int row_height = fontMetrics().height() + 6;
  verticalHeader()->setMinimumSectionSize(row_height);
  verticalHeader()->setDefaultSectionSize(row_height);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSortIndicatorShown(true);
  horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    if (OnSortRequest) OnSortRequest(column);
    // The header flips its arrow by itself on a click; what it shows is the dataset's order.
    showSortIndicator();
  });
}

bool TDBGrid::memoColumn(int column) const {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  if (!d || !d->Active() || column < 0 || column >= static_cast<int>(d->Fields().size()))
    return false;
  const FieldType t = d->Fields()[column].type;
  return t == FieldType::kMemo || t == FieldType::kFmtMemo ||
         value_kind_of(t) == Value::Kind::kBytes;
}

void TDBGrid::showSortIndicator() {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  if (d && d->Active() && d->SortField() >= 0)
    horizontalHeader()->setSortIndicator(
        d->SortField(), d->SortDescending() ? Qt::DescendingOrder : Qt::AscendingOrder);
  else
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
}

void TDBGrid::setDataSource(TDataSource* source) {
  if (source_ == source) return;
  source_ = source;
  DataSetModel* old = model_;
  model_ = source_ ? new DataSetModel(source_, this) : nullptr;
  setModel(model_);
  delete old;
  if (model_) connect(model_, &QAbstractItemModel::modelReset, this, &TDBGrid::fitColumns);
  if (source_) {
    connect(source_, &TDataSource::recordMoved, this, &TDBGrid::followRecord);
    // After the model has taken in a switched or reopened dataset: show its current row.
    connect(source_, &TDataSource::dataChanged, this, [this] {
      if (TDataSet* d = source_->DataSet()) followRecord(d->RecNo());
      showSortIndicator();
    });
    connect(source_, &TDataSource::recordsChanged, this, &TDBGrid::showSortIndicator);
  }
  fitColumns();
}

void TDBGrid::followRecord(qint64 row) {
  if (!model_) return;
  // A row of a result not yet shown (the navigator's Last) is brought in first.
  model_->showRowsUpTo(row);
  if (row < 0 || row >= model_->rowCount()) return;
  const int column = std::max(currentIndex().column(), 0);
  following_ = true;
  setCurrentIndex(model_->index(static_cast<int>(row), column));
  following_ = false;
}

void TDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  if (following_ || !d || !d->Active() || !current.isValid() || current.row() == d->RecNo()) return;
  try {
    d->MoveTo(current.row());  // posts the row left
  } catch (const std::exception& e) {
    source_->reportError(e.what());
    followRecord(d->RecNo());  // the changes stay on the row they belong to
  }
}

bool TDBGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  // A memo is read and changed whole, in its own window rather than in one line of a cell.
  if (trigger == DoubleClicked && state() != EditingState && index.isValid() &&
      memoColumn(index.column()) && OnOpenMemo) {
    OnOpenMemo(index.row(), index.column());
    return false;
  }
  const bool opens = state() != EditingState && index.isValid() && d && d->Active() &&
                     (model_->flags(index) & Qt::ItemIsEditable) && (editTriggers() & trigger);
  if (opens && d->State() == DataSetState::kBrowse && index.row() == d->RecNo()) {
    // The row is being changed from the first key typed: Post and Cancel can be used at once.
    try {
      d->Edit();
    } catch (const std::exception& e) {
      source_->reportError(e.what());
      return false;
    }
  }
  return QTableView::edit(index, trigger, event);
}

bool TDBGrid::commitEditing() {
  if (state() != EditingState) return true;
  QWidget* editor = indexWidget(currentIndex());
  if (!editor) return true;
  commitData(editor);
  if (refused_editor_ == editor) return false;
  closeEditor(editor, QAbstractItemDelegate::NoHint);
  return true;
}

void TDBGrid::discardEditing() {
  if (state() != EditingState) return;
  if (QWidget* editor = indexWidget(currentIndex())) {
    refused_editor_ = nullptr;
    QTableView::closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
  }
}

void TDBGrid::commitData(QWidget* editor) {
  QTableView::commitData(editor);
  refused_editor_ = model_ && model_->lastSetRefused() ? editor : nullptr;
}

void TDBGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  // A refused text stays where it was typed, to be mended rather than typed again.
  if (editor == refused_editor_ && hint != QAbstractItemDelegate::RevertModelCache) return;
  if (editor == refused_editor_) refused_editor_ = nullptr;
  QTableView::closeEditor(editor, hint);
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  std::optional<TDBNavigator::Button> button;
  if (ctrl && event->key() == Qt::Key_End) button = TDBNavigator::kLast;
  if (ctrl && event->key() == Qt::Key_Home) button = TDBNavigator::kFirst;
  if (!ctrl && event->key() == Qt::Key_Insert) button = TDBNavigator::kInsert;
  if (ctrl && event->key() == Qt::Key_Delete) button = TDBNavigator::kDelete;
  if (event->matches(QKeySequence::Copy) && state() != EditingState) {
    copySelection();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Escape && state() != EditingState && d &&
      d->State() != DataSetState::kBrowse)
    button = TDBNavigator::kCancel;
  if (button && OnNavigate && d && d->Active()) {
    OnNavigate(*button);
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void TDBGrid::copySelection() {
  QModelIndexList cells =
      selectionModel() ? selectionModel()->selectedIndexes() : QModelIndexList();
  if (cells.isEmpty() && currentIndex().isValid()) cells = {currentIndex()};
  if (cells.isEmpty()) return;
  int top = cells[0].row(), bottom = top, left = cells[0].column(), right = left;
  for (const QModelIndex& i : cells) {
    top = std::min(top, i.row());
    bottom = std::max(bottom, i.row());
    left = std::min(left, i.column());
    right = std::max(right, i.column());
  }
  // The block that holds the selection, a line a row and a tab between cells, as spreadsheets
  // take it; a tab or line break inside a value would break the block, so it becomes a blank.
  QString text;
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      if (c > left) text += '\t';
      QString v = model_->index(r, c).data().toString();
      v.replace('\t', ' ').replace('\n', ' ').replace('\r', ' ');
      text += v;
    }
    text += '\n';
  }
  QGuiApplication::clipboard()->setText(text);
}

void TDBGrid::fitColumns() {
  TDataSet* d = source_ ? source_->DataSet() : nullptr;
  if (!d || !d->Active()) return;
  const QFontMetrics body = fontMetrics();
  const QFontMetrics title(horizontalHeader()->font());
  const auto& fields = d->Fields();
  for (int c = 0; c < static_cast<int>(fields.size()); ++c) {
    const QString name = QString::fromStdString(fields[c].name);
    int chars = std::clamp(display_width(fields[c]), 4, 40);
    // A number is never cut: its width counts in the widest digit, with room for a sign and
    // its decimal point.
    const bool number = numeric_column(fields[c]);
    const int unit = number ? body.horizontalAdvance(QString(chars + 2, QChar('0'))) / (chars + 2)
                            : body.averageCharWidth();
    int width = std::max(unit * (chars + (number ? 2 : 0)), title.horizontalAdvance(name));
    setColumnWidth(c, width + 12);
  }
}

}  // namespace tessaly::data
