// The Help menu: the two outcomes of the web help, the Information box without a location, and
// the About text with its date in the user's short format.
#include <QLocale>

#include "help/help_commands.h"
#include "window_fixture.h"

namespace tessaly::testing {
namespace {

using app::MessageKind;

TEST_F(WindowTest, HelpOpensTheDefaultLocation) {
  start().mnuHelpLocalSQL->trigger();
  EXPECT_EQ(dialogs.opened, std::vector<std::string>{help::default_help_location()});
  EXPECT_EQ(help::default_help_location(), "http://localhost/localsql");
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(WindowTest, HelpWithoutALocationSaysWhereToSetIt) {
  for (const char* file : {"[SQLhelp]\r\n", "[SQLhelp]\r\nWebLocation =    \r\n"}) {
    write_ini(file);
    dialogs.messages.clear();
    restart().mnuHelpLocalSQL->trigger();
    EXPECT_TRUE(dialogs.opened.empty());
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].kind, MessageKind::kInformation);
    EXPECT_EQ(dialogs.messages[0].caption, "Information");
    EXPECT_EQ(dialogs.messages[0].text,
              "No web-location specified for WebHelp on LocalSQL.\r\n"
              "WebHelp location is to be specified in the INI-file.");
  }
  // Control characters around a location count as blanks too.
  dialogs.messages.clear();
  help::open_local_sql_help(dialogs, "\t\x01 ", "\r\n");
  EXPECT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.opened.empty());
}

TEST_F(WindowTest, HelpThatCannotOpenNamesTheLocationTwice) {
  write_ini("[SQLhelp]\r\nWebLocation=\" /no/such/help \"\r\n");
  dialogs.shell_result = false;
  start().mnuHelpLocalSQL->trigger();
  // The location goes to the desktop as stored, blanks and all.
  EXPECT_EQ(dialogs.opened, std::vector<std::string>{" /no/such/help "});
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::kWarning);
  EXPECT_EQ(dialogs.messages[0].caption, "Warning");
  EXPECT_EQ(dialogs.messages[0].text,
            "Cannot find WebHelp or the specified Help Target:\r\n"
            " /no/such/help \r\n"
            "WebHelp files are expected to be located in the folder:\r\n"
            " /no/such/help ");
}

class LocaleGuard {
 public:
  explicit LocaleGuard(const char* name) : old_(QLocale()) { QLocale::setDefault(QLocale(name)); }
  ~LocaleGuard() { QLocale::setDefault(old_); }

 private:
  QLocale old_;
};

TEST_F(WindowTest, AboutShowsTitleBuildAndDate) {
  LocaleGuard german("de_DE");
  start().mnuAbout->trigger();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::kInformation);
  EXPECT_EQ(dialogs.messages[0].caption, "Information");
  EXPECT_EQ(dialogs.messages[0].text,
            "Norvane 7 Paradox App\r\n"
            "Tessaly editor w/SQL\r\n"
            "Designed with Norvane 7\r\n"
            "compiled with Norvane 7 on Windows 7-32 Pro\r\n"
            "Appl. date: 08.11.2025");
}

TEST(ShortDate, FollowsTheLocale) {
  using namespace std::chrono;
  const year_month_day build = year(2025) / 11 / 8;
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {{"de_DE", "08.11.2025"}, {"en_US", "11/8/2025"}, {"ja_JP", "2025/11/08"}};
  for (const Case& c : cases) {
    LocaleGuard guard(c.locale);
    EXPECT_EQ(help::short_date(build), c.want) << c.locale;
  }
}

}  // namespace
}  // namespace tessaly::testing
