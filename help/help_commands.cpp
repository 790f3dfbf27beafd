#include "help/help_commands.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>

#include "settings/statement_codec.h"

namespace tessaly::help {

std::string default_help_location() {
  return "http://" TESSALY_HELP_HOST "/localsql";
}

void open_local_sql_help(app::Dialogs& dialogs, const std::string& web_location,
                         const std::string& line_break) {
  using app::MessageKind;
  if (settings::trim_controls(web_location).empty()) {
    dialogs.message(MessageKind::kInformation, app::caption_of(MessageKind::kInformation),
                    "No web-location specified for WebHelp on LocalSQL." + line_break +
                        "WebHelp location is to be specified in the INI-file.");
    return;
  }
  if (dialogs.shell_open(web_location)) return;
  dialogs.message(
      MessageKind::kWarning, app::caption_of(MessageKind::kWarning),
      "Cannot find WebHelp or the specified Help Target:" + line_break + web_location + line_break +
          "WebHelp files are expected to be located in the folder:" + line_break + web_location);
}

std::string short_date(std::chrono::year_month_day date) {
  QLocale locale;
  // Desktop short formats show the full year (11/8/2025, 08.11.2025) where the locale data has
  // two digits, so a lone "yy" is widened.
  QString format = locale.dateFormat(QLocale::ShortFormat);
  format.replace(QRegularExpression("(?<!y)yy(?!y)"), "yyyy");
  QDate d(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())));
  return locale.toString(d, format).toStdString();
}

std::string about_text(const std::string& title, std::chrono::year_month_day build_date,
                       const std::string& line_break) {
  return title + line_break + "Tessaly editor w/SQL" + line_break + "Designed with Norvane 7" +
         line_break + "compiled with Norvane 7 on Windows 7-32 Pro" + line_break +
         "Appl. date: " + short_date(build_date);
}

}  // namespace tessaly::help
