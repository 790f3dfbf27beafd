#include "mainwindow/busy_runner.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <exception>
#include <thread>

#include "tessaly/error.h"

namespace tessaly::mainwindow {

BusyRunner::BusyRunner(QStatusBar* bar, QWidget* window)
    : QObject(window),
      label_(new QLabel(bar)),
      cancel_(new QPushButton("Cancel", bar)),
      escape_(new QAction("Cancel", window)),
      timer_(new QTimer(this)) {
  bar->addPermanentWidget(label_);
  bar->addPermanentWidget(cancel_);
  label_->hide();
  cancel_->hide();
  cancel_->setToolTip("Stop the work (Esc)");
  cancel_->setFocusPolicy(Qt::NoFocus);
  connect(cancel_, &QPushButton::clicked, this, &BusyRunner::cancel);
  // Esc counts only while work runs; otherwise it belongs to the grid and the editors.
  escape_->setShortcut(QKeySequence(Qt::Key_Escape));
  escape_->setShortcutContext(Qt::WindowShortcut);
  escape_->setEnabled(false);
  window->addAction(escape_);
  connect(escape_, &QAction::triggered, this, &BusyRunner::cancel);
  connect(timer_, &QTimer::timeout, this, &BusyRunner::showProgress);
}

BusyRunner::~BusyRunner() = default;

void BusyRunner::cancel() {
  if (!interrupt_) return;
  interrupt_->request();
  showProgress();  // the click is answered at once, not at the next tick
}

void BusyRunner::showProgress() {
  if (!interrupt_) return;
  timer_->setInterval(100);
  const QString rows = QLocale().toString(static_cast<qulonglong>(interrupt_->rows()));
  label_->setText(interrupt_->requested() ? what_ + ": cancelling..."
                                          : what_ + "... " + rows + " rows read");
  label_->show();
  cancel_->show();
  cancel_->setEnabled(!interrupt_->requested());
}

void BusyRunner::run(const std::string& what, const std::function<void()>& work) {
  if (interrupt_)
    throw Error(ErrorCode::kBusy, "Other work is still running: " + what_.toStdString());
  what_ = QString::fromStdString(what);
  interrupt_ = std::make_unique<Interrupt>();
  last_cancelled_ = false;
  QApplication::setOverrideCursor(Qt::BusyCursor);
  escape_->setEnabled(true);
  emit busyChanged(true);
  timer_->start(kProgressDelayMs);

  QEventLoop loop;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  Interrupt* interrupt = interrupt_.get();
  std::thread worker([&] {
    {
      InterruptScope scope(interrupt);
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    done = true;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // Input reaches only what stays enabled (the Cancel button); everything else waits here.
  while (!done) loop.exec();
  worker.join();

  last_cancelled_ = interrupt_->requested();
  timer_->stop();
  label_->hide();
  cancel_->hide();
  interrupt_.reset();
  escape_->setEnabled(false);
  QApplication::restoreOverrideCursor();
  emit busyChanged(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaly::mainwindow
