// Where the main window first opens, and the application icon it carries.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop_app/ui/shell/app_entry.h"
#include "desktop_app/ui/shell/main_window.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

const QSize kWanted(1320, 860);
const QSize kMinimum(960, 640);

TEST(WindowPlacementTest, FitsTheAvailableAreaAndIsCentred) {
  struct Case {
    const char* name;
    QRect available;
    QMargins frame;
    QRect geometry;
    QSize minimum;
  };
  const Case cases[] = {
      {"large screen: wanted size, centred", QRect(0, 0, 1920, 1080), {}, QRect(300, 110, 1320, 860), kMinimum},
      {"laptop screen: both sides shrink", QRect(0, 0, 1280, 800), {}, QRect(0, 0, 1280, 800), kMinimum},
      {"frame counts against the room", QRect(0, 0, 1280, 800), QMargins(2, 24, 2, 2),
       QRect(2, 24, 1276, 774), kMinimum},
      {"only the height is short", QRect(0, 0, 1600, 700), {}, QRect(140, 0, 1320, 700), kMinimum},
      {"second monitor below a top panel", QRect(1920, 32, 1920, 1048), {}, QRect(2220, 126, 1320, 860), kMinimum},
      {"screen below the minimum: the minimum gives way", QRect(0, 0, 800, 600), {}, QRect(0, 0, 800, 600),
       QSize(800, 600)},
      {"no screen known: wanted size", QRect(), {}, QRect(0, 0, 1320, 860), kMinimum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowPlacement placement = initial_window_placement(kWanted, kMinimum, c.available, c.frame);
    EXPECT_EQ(placement.geometry, c.geometry);
    EXPECT_EQ(placement.minimum, c.minimum);
    if (!c.available.isEmpty()) {
      EXPECT_TRUE(c.available.contains(placement.geometry.marginsAdded(c.frame)));
      EXPECT_TRUE(placement.geometry.width() >= placement.minimum.width() &&
                  placement.geometry.height() >= placement.minimum.height());
    }
  }
}

TEST(WindowPlacementTest, MainWindowOpensInsideItsScreen) {
  test::MessageRecorder messages;
  test::ProjectsRoot root;
  MainWindow window(root.path());
  const QRect available = window.screen()->availableGeometry();
  EXPECT_TRUE(available.contains(window.geometry()));
  EXPECT_EQ(window.size(), kWanted.boundedTo(available.size()));
  EXPECT_EQ(window.minimumSize(), kMinimum.boundedTo(available.size()));
}

QString icon_file(const QString& theme_dir, int size) {
  return QStringLiteral("%1/%2x%2/apps/ludovane.png").arg(theme_dir).arg(size);
}

TEST(ApplicationIconTest, ShippedSizesAreWhatTheirDirectoriesSay) {
  const QString theme_dir = QStringLiteral(LDV_TEST_SOURCE_ROOT "/packaging/linux/icons/hicolor");
  EXPECT_TRUE(QFile::exists(theme_dir + "/scalable/apps/ludovane.svg"));
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    const QImage image(icon_file(theme_dir, size));
    EXPECT_EQ(image.size(), QSize(size, size)) << size;
    EXPECT_TRUE(image.hasAlphaChannel()) << size;
  }
}

TEST(ApplicationIconTest, FoundInTheSourceTreeAndBesideAnInstallRoot) {
  const QIcon source = app::application_icon(LDV_TEST_SOURCE_ROOT);
  ASSERT_FALSE(source.isNull());
  EXPECT_EQ(source.availableSizes().size(), 6);
  EXPECT_TRUE(source.availableSizes().contains(QSize(16, 16)));

  // An installation: <prefix>/share/ludovane is the install root, the icons are in
  // <prefix>/share/icons/hicolor.
  QTemporaryDir prefix;
  const QString installed_theme = prefix.filePath("share/icons/hicolor");
  for (const int size : {16, 256}) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(icon_file(installed_theme, size)).path()));
    ASSERT_TRUE(QFile::copy(icon_file(LDV_TEST_SOURCE_ROOT "/packaging/linux/icons/hicolor", size),
                            icon_file(installed_theme, size)));
  }
  ASSERT_TRUE(QDir().mkpath(prefix.filePath("share/ludovane")));
  const QIcon installed = app::application_icon(prefix.filePath("share/ludovane").toStdString());
  ASSERT_FALSE(installed.isNull());
  EXPECT_EQ(installed.pixmap(256, 256).size(), QSize(256, 256));

  EXPECT_TRUE(app::application_icon(prefix.filePath("share").toStdString()).isNull());
}

}  // namespace
}  // namespace ldv::ui
