// The Help menu: the Local SQL help handed to the desktop, and the About box's text.
#pragma once

#include <chrono>
#include <string>

#include "app/dialogs.h"

namespace tessaly::help {

// Where a new settings file points the help: http://<help host>/localsql, the host being a build
// setting (TESSALY_HELP_HOST).
std::string default_help_location();

// "LocalSQL WebHelp": an Information box when no location is set, else the location handed to
// the desktop as it is stored, and a Warning naming it when nothing could open it.
void open_local_sql_help(app::Dialogs& dialogs, const std::string& web_location,
                         const std::string& line_break);

// `date` in the user's short date format (the default locale's), with the year in full.
std::string short_date(std::chrono::year_month_day date);

// The About box's five lines, joined by `line_break`.
std::string about_text(const std::string& title, std::chrono::year_month_day build_date,
                       const std::string& line_break);

}  // namespace tessaly::help
