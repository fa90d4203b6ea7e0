// Start-up helpers: the environment default and the application object.
#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "desktop_app/theme.h"

#include "common/paths.h"
#include "desktop_app/ui/shell/app_entry.h"

namespace ldv::app {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name), was_set_(qEnvironmentVariableIsSet(name)), value_(qgetenv(name)) {}
  ~EnvGuard() {
    if (was_set_) qputenv(name_, value_);
    else qunsetenv(name_);
  }

 private:
  const char* name_;
  bool was_set_;
  QByteArray value_;
};

TEST(AppEntryTest, XetIsDisabledUnlessTheUserChose) {
  EnvGuard guard("HF_HUB_DISABLE_XET");
  qunsetenv("HF_HUB_DISABLE_XET");
  prepare_environment();
  EXPECT_EQ(qgetenv("HF_HUB_DISABLE_XET"), QByteArray("1"));
  qputenv("HF_HUB_DISABLE_XET", "0");
  prepare_environment();
  EXPECT_EQ(qgetenv("HF_HUB_DISABLE_XET"), QByteArray("0"));
  qputenv("HF_HUB_DISABLE_XET", "");
  prepare_environment();
  EXPECT_EQ(qgetenv("HF_HUB_DISABLE_XET"), QByteArray(""));
}

TEST(AppEntryTest, CreateAppReusesTheRunningApplicationAndAppliesTheTheme) {
  QCoreApplication::setOrganizationName("Other");
  QCoreApplication::setApplicationName("Other");
  qApp->setProperty("activeTheme", QVariant());
  QApplication* app = create_app();
  EXPECT_EQ(app, qApp);
  EXPECT_EQ(QCoreApplication::organizationName(), QString("Ludovane"));
  EXPECT_EQ(QCoreApplication::applicationName(), QString("Ludovane"));
  const QString theme = app->property("activeTheme").toString();
  EXPECT_TRUE(theme == "dark" || theme == "light") << theme.toStdString();
  EXPECT_FALSE(app->styleSheet().isEmpty());
  app->setStyleSheet(QString());
}

QString read_sheet(const char* name) {
  QFile file(QString::fromStdString((paths::PROJECT_ROOT() / "desktop_app" / "styles" / name).string()));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

TEST(StyleSheetTest, EveryGlyphTheSheetsNameIsShipped) {
  // Applying a theme maps the "ldvstyle" prefix to the installed styles directory.
  theme::apply_style(qobject_cast<QApplication*>(QCoreApplication::instance()));
  qobject_cast<QApplication*>(QCoreApplication::instance())->setStyleSheet(QString());
  const QRegularExpression url(QStringLiteral("url\\((ldvstyle:[^)]+)\\)"));
  for (const char* name : {"dark.qss", "light.qss"}) {
    const QString sheet = read_sheet(name);
    int seen = 0;
    for (const auto& match : url.globalMatch(sheet)) {
      ++seen;
      EXPECT_TRUE(QFile::exists(match.captured(1))) << name << ": " << match.captured(1).toStdString();
    }
    EXPECT_GT(seen, 0) << name;
  }
}

TEST(StyleSheetTest, BothThemesStyleTheSameSelectors) {
  const QRegularExpression rule(QStringLiteral("([^{}]+)\\{"));
  auto selectors = [&](const char* name) {
    QSet<QString> found;
    QString sheet = read_sheet(name);
    sheet.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"), QRegularExpression::DotMatchesEverythingOption));
    for (const auto& match : rule.globalMatch(sheet)) {
      for (const QString& part : match.captured(1).split(',')) found.insert(part.simplified());
    }
    return found;
  };
  const QSet<QString> dark = selectors("dark.qss");
  EXPECT_EQ(dark, selectors("light.qss"));
  // The object names the shell and gallery assign.
  for (const char* selector : {"QFrame#AppHeader", "QFrame#Sidebar", "QPushButton#NavItem:checked",
                               "QPushButton#NavItem:disabled", "QFrame#ProjectCard", "QLabel#ChipLabel",
                               "QPushButton#PrimaryButton:focus", "QPushButton#DangerButton:hover"}) {
    EXPECT_TRUE(dark.contains(selector)) << selector;
  }
}

}  // namespace
}  // namespace ldv::app
