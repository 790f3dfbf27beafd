// The GUI tests run in one application object, headless unless told otherwise.
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/module_state.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  tessaly::app::TApplication app(argc, argv);
  app.setTitle(tessaly::app::kApplicationTitle);
  return RUN_ALL_TESTS();
}
