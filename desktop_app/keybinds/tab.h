#pragma once
// The keybinds screen: the project's action space (sections, keys, names, enabled flags),
// saved to keybinds.json by a short autosave after every edit.
#include <QList>
#include <QString>
#include <filesystem>

#include "desktop_app/projects/workspace_tab.h"
#include "project_system/projects.h"
#include "recorder/keybinds.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTableWidget;
class QTimer;
class QToolButton;

namespace ldv::keybinds {

class KeybindsTab : public ui::WorkspaceTab {
  Q_OBJECT
 public:
  static constexpr int AUTOSAVE_DELAY_MS = 350;

  explicit KeybindsTab(const projects::Project& project, QWidget* parent = nullptr);

  // Saves the list to the project's keybinds.json (empty lists allowed), reads it back and
  // shows it; gives a clone. Validation errors of the save propagate.
  recorder::KeybindList save_current();
  // A clone of the list being edited (empty allowed; validation errors propagate).
  recorder::KeybindList current_keybinds() const;

  std::filesystem::path keybinds_path() const;
  const recorder::KeybindList& edited_keybinds() const { return keybinds_; }

  // Widgets, for tests and the style sheet.
  QLabel* status_label() const { return status_; }
  QLabel* warning_label() const { return warning_; }
  QListWidget* section_list() const { return sections_; }
  QLineEdit* section_name_edit() const { return section_name_; }
  QTableWidget* key_table() const { return keys_; }
  QTimer* autosave_timer() const { return autosave_; }

 signals:
  void keybinds_saved(const QString& path);

 public slots:
  void add_section();
  void remove_section();
  void add_keyboard_key();
  void add_mouse_key();
  void add_mouse_delta();
  void add_stick_delta();
  void add_gamepad_button();
  void recapture_selected();
  void remove_selected_key();
  void load_json();
  void save_json();

 public:
  // "Load JSON…" without the file dialog.
  void load_json_from(const std::filesystem::path& path);

 private:
  void build_ui();
  void refill_sections(int row);
  void fill_keys();
  void update_platform_warning();
  void update_actions();
  void mark_modified(const QString& what);
  void autosave();
  int current_section() const;
  QString section_display(int index) const;
  std::string next_key_name(int section) const;
  bool refuse_binary_key(int section);
  void append_key(int section, recorder::KeyBinding key);

  projects::Project project_;
  recorder::KeybindList keybinds_;
  bool filling_ = false;
  QLabel* status_;
  QLabel* warning_;
  QListWidget* sections_;
  QLineEdit* section_name_;
  QTableWidget* keys_;
  QTimer* autosave_;
  // Enabled only with a section (or a key) to act on.
  QList<QWidget*> section_actions_;
  QList<QWidget*> key_actions_;
};

}  // namespace ldv::keybinds
