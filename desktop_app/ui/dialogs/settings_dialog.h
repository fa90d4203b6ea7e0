#pragma once
// Settings: theme (applied at once and saved), the filesystem roots, and About.
#include <QDialog>

class QComboBox;
class QTabWidget;

namespace ldv::ui {

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SettingsDialog(QWidget* parent = nullptr);
  QComboBox* theme_combo() const { return theme_combo_; }
  QTabWidget* tabs() const { return tabs_; }

 private:
  QComboBox* theme_combo_ = nullptr;
  QTabWidget* tabs_ = nullptr;
};

}  // namespace ldv::ui
