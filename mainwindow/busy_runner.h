// Runs the engine's long work on a worker thread while the window keeps answering: the caller
// waits in a local event loop, so timers, painting and the Cancel button go on. Past half a
// second a progress line with a Cancel button shows in the status bar; Esc cancels too.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "tessaly/interrupt.h"

class QAction;
class QLabel;
class QPushButton;
class QStatusBar;
class QTimer;

namespace tessaly::mainwindow {

class BusyRunner : public QObject {
  Q_OBJECT
 public:
  static constexpr int kProgressDelayMs = 500;

  // The progress line and its Cancel button go into `bar`; Esc anywhere in `window` cancels.
  BusyRunner(QStatusBar* bar, QWidget* window);
  ~BusyRunner() override;

  // Runs `work` on a worker thread and returns when it has ended, rethrowing its failure (a
  // cancelled one is a tessaly::Error of kind kCancelled). Work asked for while other work
  // runs is refused with kBusy.
  void run(const std::string& what, const std::function<void()>& work);
  bool busy() const { return interrupt_ != nullptr; }
  // Asks the running work to stop; it ends at its next row.
  void cancel();
  // Whether the last work ended by cancel().
  bool lastCancelled() const { return last_cancelled_; }

  QPushButton* cancelButton() const { return cancel_; }

 signals:
  // Work began or ended: the window disables what would conflict with it, and enables it again.
  void busyChanged(bool busy);

 private:
  void showProgress();

  QLabel* label_;
  QPushButton* cancel_;
  QAction* escape_;
  QTimer* timer_;
  QString what_;
  std::unique_ptr<Interrupt> interrupt_;
  bool last_cancelled_ = false;
};

}  // namespace tessaly::mainwindow
