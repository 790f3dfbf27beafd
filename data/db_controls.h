// The two data-aware controls of the window: a record navigator and a grid, both following
// whatever dataset their data source feeds.
#pragma once

#include <QTableView>
#include <QToolButton>
#include <QWidget>
#include <array>

namespace tessaly::data {

class TDataSource;
class DataSetModel;

// The ten standard record buttons (first, prior, next, last, insert, delete, edit, post,
// cancel, refresh), each with its hint; usable only while the data source's dataset is open, the
// editing ones only while that dataset may be changed.
class TDBNavigator : public QWidget {
  Q_OBJECT
 public:
  enum Button { kFirst, kPrior, kNext, kLast, kInsert, kDelete, kEdit, kPost, kCancel, kRefresh };
  static constexpr int kButtonCount = 10;

  explicit TDBNavigator(QWidget* parent = nullptr);

  void setDataSource(TDataSource* source);
  TDataSource* DataSource() const { return source_; }
  QToolButton* button(Button b) const { return buttons_[b]; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void follow();

  TDataSource* source_ = nullptr;
  std::array<QToolButton*, kButtonCount> buttons_{};
};

// Rows of the data source's dataset, one column per field under a title row, read as the user
// scrolls to them.
class TDBGrid : public QTableView {
  Q_OBJECT
 public:
  explicit TDBGrid(QWidget* parent = nullptr);

  void setDataSource(TDataSource* source);
  TDataSource* DataSource() const { return source_; }
  // The model over the data source (null until one is set).
  DataSetModel* dataModel() const { return model_; }

 private:
  // Each column as wide as its field's values usually are, and at least its title.
  void fitColumns();

  TDataSource* source_ = nullptr;
  DataSetModel* model_ = nullptr;
};

}  // namespace tessaly::data
