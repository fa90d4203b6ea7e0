// Entry point of the widget test executables: a QApplication on the offscreen platform, with
// Qt's per-user caches and the settings store pointed at a throw-away directory.
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#ifdef LDV_TESTS_REGISTER_CATALOG_SCHEME
#include "desktop_app/projects/public_catalog_page.h"
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir scratch;
  qputenv("XDG_RUNTIME_DIR", scratch.filePath("runtime").toUtf8());
  qputenv("XDG_CACHE_HOME", scratch.filePath("cache").toUtf8());
  qputenv("XDG_CONFIG_HOME", scratch.filePath("config").toUtf8());
  QStandardPaths::setTestModeEnabled(true);
  // The web engine's sandbox refuses to run as root.
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
#ifdef LDV_TESTS_REGISTER_CATALOG_SCHEME
  ldv::ui::register_catalog_url_scheme();
#endif
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Ludovane");
  QApplication::setApplicationName("Ludovane");
  return RUN_ALL_TESTS();
}
