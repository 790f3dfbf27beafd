// A window test that opens table files through "Open Table ..." as the user does: the dialog
// answers with a path, the command runs from the event loop (so a failure reaches the default
// error report), and the grid and navigator are at hand.
#pragma once

#include <QCoreApplication>

#include "data/dataset_model.h"
#include "window_fixture.h"

namespace tessaly::testing {

class TableWindowTest : public WindowTest {
 protected:
  // Chooses `file` in the open dialog (nullopt: the user cancels) and runs the command.
  void open(const std::optional<std::string>& file) {
    dialogs.file_answers = {file};
    QMetaObject::invokeMethod(window.get(), &mainwindow::TfrmMainForm::mnuTableOpenClick,
                              Qt::QueuedConnection);
    QCoreApplication::processEvents();
  }
  data::DataSetModel& model() { return *window->DBGrid1->dataModel(); }
  std::string cell(int row, int column) {
    return model().index(row, column).data().toString().toStdString();
  }
  // Types `text` into a cell as the grid's editor hands it over; a refusal is reported once the
  // grid is done with the editor.
  bool type(int row, int column, const std::string& text) {
    bool taken = model().setData(model().index(row, column), QString::fromStdString(text));
    QCoreApplication::processEvents();
    return taken;
  }
  void press(data::TDBNavigator::Button b) { window->DBNavigator1->button(b)->click(); }
  std::string location() const { return "[" + home + "]"; }
};

}  // namespace tessaly::testing
