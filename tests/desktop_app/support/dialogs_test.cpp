// Settings, GPU error and detailed-log dialogs, driven through their widgets (never exec()).
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "desktop_app/ui/dialogs/detailed_log_dialog.h"
#include "desktop_app/ui/dialogs/gpu_error_dialog.h"
#include "desktop_app/ui/dialogs/settings_dialog.h"

namespace ldv::ui {
namespace {

namespace fs = std::filesystem;

QStringList button_texts(const QWidget& dialog) {
  QStringList texts;
  for (const QPushButton* button : dialog.findChildren<QPushButton*>()) texts << button->text();
  return texts;
}

TEST(DetailedLogDialog, ShowsTheDetailWithoutTrailingWhiteSpace) {
  struct Case {
    const char* details;
    const char* shown;
  };
  const Case cases[] = {
      {"Traceback:\n  line 1\nRuntimeError: boom\n\n  \t", "Traceback:\n  line 1\nRuntimeError: boom"},
      {"  indented first line  ", "  indented first line"},
      {"", "No details were captured."},
      {" \n\t\n", "No details were captured."},
  };
  for (const Case& c : cases) {
    DetailedLogDialog dialog(QString::fromUtf8(c.details));
    EXPECT_EQ(dialog.log_view()->toPlainText(), QString::fromUtf8(c.shown)) << c.details;
  }
}

TEST(DetailedLogDialog, IsAReadOnlyUnwrappedView) {
  DetailedLogDialog dialog("trace");
  EXPECT_EQ(dialog.windowTitle(), "Detailed error log");
  EXPECT_TRUE(dialog.log_view()->isReadOnly());
  EXPECT_EQ(dialog.log_view()->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_TRUE(button_texts(dialog).contains("Close"));
}

TEST(DetailedLogDialog, CopyLogPutsTheWholeTextOnTheClipboard) {
  QGuiApplication::clipboard()->setText("something else");
  DetailedLogDialog dialog("line one\nline two\n\n");
  ASSERT_EQ(dialog.copy_button()->text(), "Copy log");
  dialog.copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "line one\nline two");
  EXPECT_EQ(dialog.copy_button()->text(), "Copied!");
}

TEST(GpuErrorDialog, OffersTheDetailedLogOnlyForNonBlankDetails) {
  GpuErrorDialog with_details("GPU Out of Memory", "Your GPU ran out of memory.", "trace\n");
  ASSERT_NE(with_details.details_button(), nullptr);
  EXPECT_EQ(with_details.details_button()->text(), "View detailed log");

  GpuErrorDialog blank("GPU Error", "Something went wrong.", "  \n\t");
  EXPECT_EQ(blank.details_button(), nullptr);
  EXPECT_FALSE(button_texts(blank).contains("View detailed log"));
  EXPECT_TRUE(button_texts(blank).contains("Close"));
}

TEST(GpuErrorDialog, ShowsTitleAsHeadingAndSelectableSummary) {
  GpuErrorDialog dialog("GPU Not Supported", "Line one.\n\nWhat you can try:\n• <b>not bold</b>", "");
  EXPECT_EQ(dialog.windowTitle(), "GPU Not Supported");
  EXPECT_EQ(dialog.title_label()->objectName(), "GpuErrorTitle");
  EXPECT_EQ(dialog.title_label()->text(), "GPU Not Supported");
  EXPECT_TRUE(dialog.title_label()->font().bold());
  EXPECT_EQ(dialog.summary_label()->objectName(), "GpuErrorSummary");
  EXPECT_EQ(dialog.summary_label()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(dialog.summary_label()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(dialog.summary_label()->wordWrap());

  dialog.close_button()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() /
          ("ldv_settings_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(tmp);
    const fs::path styles = tmp / "install" / "desktop_app" / "styles";
    fs::create_directories(styles);
    std::ofstream(styles / "dark.qss") << "QWidget#Card { background: #101010; }\n";
    std::ofstream(styles / "light.qss") << "QWidget#Card { background: #fafafa; }\n";
    paths::set_roots_for_testing(tmp / "install", tmp / "data");
    QSettings().remove("ui/theme");
  }
  void TearDown() override {
    QSettings().remove("ui/theme");
    qApp->setStyleSheet(QString());
    qApp->setProperty("activeTheme", QVariant());
    fs::remove_all(tmp);
  }

  fs::path tmp;
};

TEST_F(SettingsDialogTest, PreselectsTheSavedThemeWithoutRewritingIt) {
  QSettings().setValue("ui/theme", " LIGHT ");
  SettingsDialog dialog;
  EXPECT_EQ(dialog.theme_combo()->currentData().toString(), "light");
  EXPECT_EQ(dialog.theme_combo()->currentText(), "Light");
  EXPECT_EQ(QSettings().value("ui/theme").toString(), " LIGHT ");
  EXPECT_FALSE(qApp->property("activeTheme").isValid());
}

TEST_F(SettingsDialogTest, ThemeChangeIsSavedAndAppliedAtOnce) {
  SettingsDialog dialog;
  ASSERT_EQ(dialog.theme_combo()->count(), 2);
  EXPECT_EQ(dialog.theme_combo()->itemText(0), "Dark");
  EXPECT_EQ(dialog.theme_combo()->currentData().toString(), "dark");

  dialog.theme_combo()->setCurrentIndex(dialog.theme_combo()->findData("light"));
  EXPECT_EQ(QSettings().value("ui/theme").toString(), "light");
  EXPECT_EQ(qApp->property("activeTheme").toString(), "light");
  EXPECT_EQ(qApp->styleSheet(), "QWidget#Card { background: #fafafa; }\n");

  dialog.theme_combo()->setCurrentIndex(0);
  EXPECT_EQ(QSettings().value("ui/theme").toString(), "dark");
  EXPECT_EQ(qApp->property("activeTheme").toString(), "dark");
}

TEST_F(SettingsDialogTest, PathsTabShowsTheThreeRootsReadOnly) {
  SettingsDialog dialog;
  QTabWidget* tabs = dialog.tabs();
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "General");
  EXPECT_EQ(tabs->tabText(1), "Paths");
  EXPECT_EQ(tabs->tabText(2), "About");
  EXPECT_TRUE(tabs->documentMode());

  const auto fields = tabs->widget(1)->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 3);
  const QString expected[] = {
      QString::fromStdString((tmp / "install").string()),
      QString::fromStdString((tmp / "data" / "projects").string()),
      QString::fromStdString((tmp / "data" / "captures").string()),
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fields[i]->text(), expected[i]);
    EXPECT_TRUE(fields[i]->isReadOnly());
  }
  QStringList captions;
  for (const QLabel* label : tabs->widget(1)->findChildren<QLabel*>()) captions << label->text();
  EXPECT_EQ(captions, (QStringList{"Project root", "Projects directory", "Captures directory"}));
}

TEST_F(SettingsDialogTest, AboutTabNamesTheProgramAndVersion) {
  SettingsDialog dialog;
  QWidget* about = dialog.tabs()->widget(2);
  ASSERT_NE(about->findChild<QLabel*>("AboutName"), nullptr);
  EXPECT_EQ(about->findChild<QLabel*>("AboutName")->text(), "Ludovane");
  EXPECT_EQ(about->findChild<QLabel*>("AboutVersion")->text(), "Version 0.1.9");
  EXPECT_TRUE(about->findChild<QLabel*>("AboutDescription")->text().startsWith("A desktop tool for recording"));

  const auto close = dialog.findChildren<QPushButton*>();
  ASSERT_EQ(close.size(), 1);
  close.front()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace ldv::ui
