// The application's default error report: its text rule, and failures escaping a handler being
// reported with the title as caption while the program goes on.
#include <QPushButton>
#include <QTest>
#include <stdexcept>

#include "window_fixture.h"

namespace tessaly::testing {
namespace {

TEST(ErrorReport, FullStopRule) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {
      {"Disk full", "Disk full."},
      {"Done.", "Done."},
      {"Really?", "Really?."},  // "?" sorts after "." too
      {"Stop!", "Stop!"},
      {"(see log)", "(see log)"},
      {"a-", "a-"},
      {"a,", "a,"},
      {"path /tmp/", "path /tmp/."},  // "/" sorts after "."
      {"code 7", "code 7."},
      {"trailing ", "trailing "},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(app::error_report_text(c.message), c.shown) << c.message;
}

// A widget whose click handler fails the way a handler's unexpected failure would.
TEST_F(WindowTest, AFailureEscapingAHandlerIsReportedAndTheProgramGoesOn) {
  mainwindow::TfrmMainForm& w = start();
  auto* button = new QPushButton("fail", w.pnlTop);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] {
    if (++clicks == 1) throw std::runtime_error("Table orders.db is busy");
    throw 42;  // not an exception object
  });
  button->show();
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].kind, app::MessageKind::kError);
  EXPECT_EQ(dialogs.messages[0].caption, "Norvane 7 Paradox App");
  EXPECT_EQ(dialogs.messages[0].text, "Table orders.db is busy.");

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1].caption, "Norvane 7 Paradox App");
  EXPECT_EQ(clicks, 2);

  // The window still works.
  w.mnuAbout->trigger();
  EXPECT_EQ(dialogs.messages.size(), 3u);
}

}  // namespace
}  // namespace tessaly::testing
