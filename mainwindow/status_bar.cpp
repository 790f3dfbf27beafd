#include "mainwindow/status_bar.h"

namespace tessaly::mainwindow {

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent), label_(new QLabel(this)) {
  // A widget added with addWidget is hidden only while a temporary message shows.
  addWidget(label_, 1);
  setSizeGripEnabled(true);
  setFixedHeight(19);
}

}  // namespace tessaly::mainwindow
