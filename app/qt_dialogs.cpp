#include "app/qt_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/open_dialog.h"

namespace tessaly::app {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Texts carry CR LF line breaks; Qt lays out LF.
QString display_text(const std::string& s) {
  return q(s).replace("\r\n", "\n");
}

// A pattern that matches whatever the letter case: "*.dbf" -> "*.[dD][bB][fF]", so that
// ORDERS.DBF shows up next to orders.dbf.
QString any_case_pattern(const std::string& pattern) {
  QString out;
  for (QChar c : q(pattern)) {
    if (c.toLower() != c.toUpper()) {
      out += '[' + QString(c.toLower()) + QString(c.toUpper()) + ']';
    } else {
      out += c;
    }
  }
  return out;
}

QWidget* parent_window() {
  return QApplication::activeWindow();
}

}  // namespace

QStringList qt_name_filters(const TOpenDialog& dialog) {
  QStringList filters;
  for (const auto& entry : dialog.filter_entries()) {
    QStringList patterns;
    for (const auto& p : entry.patterns) patterns << any_case_pattern(p);
    // Qt reads the patterns from the last pair of parentheses.
    filters << q(entry.description) + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

void QtDialogs::message(MessageKind kind, const std::string& caption, const std::string& text) {
  QMessageBox::Icon icon = kind == MessageKind::kWarning ? QMessageBox::Warning
                           : kind == MessageKind::kError ? QMessageBox::Critical
                                                         : QMessageBox::Information;
  QMessageBox box(icon, q(caption), display_text(text), QMessageBox::Ok, parent_window());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool QtDialogs::confirm(const std::string& text) {
  QMessageBox box(QMessageBox::Question, "Confirm", display_text(text),
                  QMessageBox::Ok | QMessageBox::Cancel, parent_window());
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Ok);
  return box.exec() == QMessageBox::Ok;
}

Answer QtDialogs::ask(const std::string& text) {
  QMessageBox box(QMessageBox::Question, "Confirm", display_text(text),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent_window());
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::Cancel);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return Answer::kYes;
    case QMessageBox::No:
      return Answer::kNo;
    default:
      return Answer::kCancel;
  }
}

std::optional<std::string> QtDialogs::input(const std::string& caption, const std::string& prompt,
                                            const std::string& value) {
  bool ok = false;
  QString text = QInputDialog::getText(parent_window(), q(caption), q(prompt), QLineEdit::Normal,
                                       q(value), &ok);
  if (!ok) return std::nullopt;
  return text.toStdString();
}

std::optional<std::string> QtDialogs::password(const std::string& caption,
                                               const std::string& prompt) {
  QInputDialog box(parent_window());
  box.setWindowTitle(q(caption));
  box.setLabelText(q(prompt));
  box.setTextEchoMode(QLineEdit::Password);
  // Wide enough for the whole title, which the window frame would otherwise cut.
  const QFontMetrics title(box.font());
  box.setMinimumWidth(std::max(300, title.horizontalAdvance(q(caption)) + 120));
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  return box.textValue().toStdString();
}

bool QtDialogs::open_file(TOpenDialog& dialog) {
  const QStringList filters = qt_name_filters(dialog);
  QFileDialog box(parent_window(), q(dialog.Title), q(dialog.InitialDir));
  // The code page choice sits under the file type row, which only Qt's own dialog lets us add.
  box.setOption(QFileDialog::DontUseNativeDialog);
  box.setFileMode(QFileDialog::ExistingFile);
  box.setAcceptMode(QFileDialog::AcceptOpen);
  box.setOption(QFileDialog::HideNameFilterDetails);
  box.setSizeGripEnabled(true);
  box.setNameFilters(filters);
  if (dialog.FilterIndex >= 1 && dialog.FilterIndex <= filters.size()) {
    box.selectNameFilter(filters[dialog.FilterIndex - 1]);
  }
  QString name = QFileInfo(q(dialog.FileName)).fileName();
  if (!name.isEmpty()) box.selectFile(name);
  auto* pages = new QComboBox(&box);
  pages->setObjectName("codePage");
  for (const auto& choice : TOpenDialog::code_page_choices()) {
    pages->addItem(q(choice.label), choice.codepage);
    if (choice.codepage == dialog.CodePage) pages->setCurrentIndex(pages->count() - 1);
  }
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int row = grid->rowCount();
    grid->addWidget(new QLabel("Code page:", &box), row, 0);
    grid->addWidget(pages, row, 1);
  }
  if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return false;
  dialog.FileName = box.selectedFiles().first().toStdString();
  dialog.CodePage = pages->currentData().toInt();
  // Depending on the Qt version the chosen filter comes back whole or as its description.
  const QString chosen = box.selectedNameFilter();
  const auto entries = dialog.filter_entries();
  for (int i = 0; i < filters.size(); ++i) {
    if (chosen == filters[i] || chosen == q(entries[i].description)) dialog.FilterIndex = i + 1;
  }
  return true;
}

std::optional<std::string> QtDialogs::save_file(const std::string& caption, const std::string& path,
                                                const std::string& filter) {
  const QString chosen =
      QFileDialog::getSaveFileName(parent_window(), q(caption), q(path), q(filter));
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

std::optional<std::string> QtDialogs::memo(const std::string& caption, const std::string& text,
                                           bool editable) {
  QDialog box(parent_window());
  box.setWindowTitle(q(caption));
  box.setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(&box);
  auto* editor = new QPlainTextEdit(&box);
  editor->setPlainText(q(text));
  editor->setReadOnly(!editable);
  if (!editable) {
    // Shown only (a hex dump lines up in columns): fixed-width, no wrapping.
    editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
  }
  layout->addWidget(editor);
  auto* buttons = new QDialogButtonBox(
      editable ? QDialogButtonBox::Ok | QDialogButtonBox::Cancel : QDialogButtonBox::Close, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  layout->addWidget(buttons);
  // A hex dump line (offset, sixteen bytes, their characters) fits without scrolling.
  const int line = editor->fontMetrics().horizontalAdvance(QString(78, QChar('0')));
  box.resize(std::max(560, line + 80), 380);
  if (box.exec() != QDialog::Accepted || !editable) return std::nullopt;
  return editor->toPlainText().toStdString();
}

bool QtDialogs::shell_open(const std::string& location) {
  QFileInfo local(q(location));
  if (!location.empty() && local.exists()) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(local.absoluteFilePath()));
  }
  QUrl url(q(location), QUrl::TolerantMode);
  return url.isValid() && !url.isRelative() && QDesktopServices::openUrl(url);
}

}  // namespace tessaly::app
