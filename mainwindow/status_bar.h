// A status bar that shows one text across its whole width and keeps it while menus flash their
// own tips.
#pragma once

#include <QLabel>
#include <QStatusBar>
#include <string>

namespace tessaly::mainwindow {

class TStatusBar : public QStatusBar {
  Q_OBJECT
 public:
  explicit TStatusBar(QWidget* parent = nullptr);

  std::string SimpleText() const { return label_->text().toStdString(); }
  // A new text ends a passing message (one that told how some work ended), which would
  // otherwise hide it.
  void setSimpleText(const std::string& text) {
    clearMessage();
    label_->setText(QString::fromStdString(text));
  }

 private:
  QLabel* label_;
};

}  // namespace tessaly::mainwindow
