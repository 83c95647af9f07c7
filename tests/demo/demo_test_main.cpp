// gtest main with a QApplication: the window needs widgets, not just a
// QCoreApplication.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include "smppclient/platform/codepage.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  smpp::SetAnsiCodePage("1251");  // as the program entry does
  // The window's kept settings go to a throw-away place under a test-only
  // name, never to the user's own file.
  QTemporaryDir settingsDir;
  if (!settingsDir.isValid()) return 1;
  QApplication::setOrganizationName("smppclient-test");
  QApplication::setApplicationName("demo_window_test");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     settingsDir.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     settingsDir.path());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
