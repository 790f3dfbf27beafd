// The window's database components: the connection, the table and the query it can show, and the
// data source that feeds the grid and the navigator with one of the two. Their fixed settings are
// held here; opening, browsing and running statements come with the data-access code.
#pragma once

#include <QObject>
#include <string>
#include <vector>

namespace tessaly::data {

// The connection to one directory of table files.
class TDatabase {
 public:
  std::string DatabaseName = "DBConnection";
  std::string DriverName = "STANDARD";  // a directory of local table files
  std::string SessionName = "Default";
  std::vector<std::string> Params;  // "PATH=...", "DEFAULT DRIVER=..."

  bool Connected() const { return connected_; }

 protected:
  bool connected_ = false;
};

// Something whose rows the grid can show: a table or a query result.
class TDataSet : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  std::string DatabaseName = "DBConnection";

  bool Active() const { return active_; }
  // Closes an open dataset; afterClose follows. Closing a closed dataset does nothing.
  void Close();

 signals:
  void stateChanged();  // opened or closed
  void afterClose();

 protected:
  void setActive(bool active);

 private:
  bool active_ = false;
};

// One table file of the connection's directory, by bare file name.
class TTable : public TDataSet {
  Q_OBJECT
 public:
  using TDataSet::TDataSet;
  std::string TableName;
};

// A statement's result set, read-only.
class TQuery : public TDataSet {
  Q_OBJECT
 public:
  using TDataSet::TDataSet;
  std::string SQL;
};

// Which dataset the grid and the navigator follow.
class TDataSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  TDataSet* DataSet() const { return dataset_; }
  void setDataSet(TDataSet* dataset);

 signals:
  // The dataset was switched, or the current one opened or closed.
  void dataChanged();

 private:
  TDataSet* dataset_ = nullptr;
  QMetaObject::Connection state_link_;
};

}  // namespace tessaly::data
