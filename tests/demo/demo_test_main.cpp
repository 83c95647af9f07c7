// gtest main with a QApplication: the window needs widgets, not just a
// QCoreApplication.
#include <gtest/gtest.h>

#include <QApplication>

#include "smppclient/platform/codepage.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  smpp::SetAnsiCodePage("1251");  // as the program entry does
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
