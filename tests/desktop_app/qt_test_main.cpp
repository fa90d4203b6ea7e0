// Entry point of the widget test executables: a QApplication on the offscreen platform, with
// Qt's per-user caches and the settings store pointed at a throw-away directory.
#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir scratch;
  qputenv("XDG_RUNTIME_DIR", scratch.filePath("runtime").toUtf8());
  qputenv("XDG_CACHE_HOME", scratch.filePath("cache").toUtf8());
  qputenv("XDG_CONFIG_HOME", scratch.filePath("config").toUtf8());
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Ludovane");
  QApplication::setApplicationName("Ludovane");
  return RUN_ALL_TESTS();
}
