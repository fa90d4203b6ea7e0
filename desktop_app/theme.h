#pragma once
// Theme preference (Qt settings key "ui/theme") and the application style sheet.
#include <QString>
#include <QStringList>

class QApplication;

namespace ldv::theme {

inline constexpr const char* DEFAULT_THEME = "dark";
inline constexpr const char* THEME_SETTINGS_KEY = "ui/theme";
// The style sheets name their glyph images "ldvstyle:icons/..."; apply_style maps the prefix to
// the installed styles directory.
inline constexpr const char* STYLE_SEARCH_PREFIX = "ldvstyle";

// Theme names in display order with their labels: ("dark", "Dark"), ("light", "Light").
QStringList theme_names();
QString theme_label(const QString& name);

QString normalize_theme(const QString& theme);
QString load_theme_preference();
QString save_theme_preference(const QString& theme);
// Applies the given theme (or the saved preference when empty): sets the application property
// "activeTheme" and replaces the style sheet with the theme file's text. Returns the applied name.
QString apply_style(QApplication* app, const QString& theme = QString());

}  // namespace ldv::theme
