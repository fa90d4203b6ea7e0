#include "desktop_app/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include "common/paths.h"

namespace ldv::theme {
namespace {

struct ThemeEntry {
  const char* name;
  const char* label;
  const char* sheet;  // relative to the install root
};

constexpr ThemeEntry kThemes[] = {
    {"dark", "Dark", "desktop_app/styles/dark.qss"},
    {"light", "Light", "desktop_app/styles/light.qss"},
};

const ThemeEntry* find_theme(const QString& name) {
  for (const auto& entry : kThemes) {
    if (name == QLatin1String(entry.name)) return &entry;
  }
  return nullptr;
}

void register_style_search_path() {
  const auto styles = paths::PROJECT_ROOT() / "desktop_app" / "styles";
  const QString dir = QString::fromStdString(styles.string());
  if (!QDir::searchPaths(STYLE_SEARCH_PREFIX).contains(dir)) QDir::addSearchPath(STYLE_SEARCH_PREFIX, dir);
}

QSettings settings_store() { return QSettings(QStringLiteral("Ludovane"), QStringLiteral("Ludovane")); }

}  // namespace

QStringList theme_names() {
  QStringList names;
  for (const auto& entry : kThemes) names << QString::fromLatin1(entry.name);
  return names;
}

QString theme_label(const QString& name) {
  const ThemeEntry* entry = find_theme(normalize_theme(name));
  return QString::fromLatin1(entry->label);
}

QString normalize_theme(const QString& theme) {
  const QString key = theme.trimmed().toLower();
  return find_theme(key) ? key : QString::fromLatin1(DEFAULT_THEME);
}

QString load_theme_preference() {
  auto settings = settings_store();
  return normalize_theme(settings.value(THEME_SETTINGS_KEY, QString::fromLatin1(DEFAULT_THEME)).toString());
}

QString save_theme_preference(const QString& theme) {
  const QString name = normalize_theme(theme);
  auto settings = settings_store();
  settings.setValue(THEME_SETTINGS_KEY, name);
  settings.sync();
  return name;
}

QString apply_style(QApplication* app, const QString& theme) {
  const QString name = normalize_theme(theme.isEmpty() ? load_theme_preference() : theme);
  app->setProperty("activeTheme", name);
  register_style_search_path();
  const auto sheet_path = paths::PROJECT_ROOT() / find_theme(name)->sheet;
  QFile file(QString::fromStdString(sheet_path.string()));
  // The sheets ship with the program; a missing one leaves Qt's plain style rather than
  // blocking start-up.
  if (file.open(QIODevice::ReadOnly)) {
    app->setStyleSheet(QString::fromUtf8(file.readAll()));
  } else {
    qWarning("theme: could not read style sheet %s", qPrintable(file.fileName()));
    app->setStyleSheet(QString());
  }
  return name;
}

}  // namespace ldv::theme
