#pragma once
// The left navigation column: project switcher, general and workspace navigation, the activity
// status row and the footer buttons. It only emits requests; the shell decides what happens.
#include <QFrame>
#include <QList>
#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "desktop_app/ui/kit/widgets.h"
#include "project_system/projects.h"

class QLabel;
class QMenu;
class QPushButton;
class QWidget;

namespace ldv::ui {

class Sidebar : public QFrame {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 232;
  static constexpr int NAV_COUNT = 4;
  static constexpr int INFERENCE_NAV_INDEX = 3;

  explicit Sidebar(QWidget* parent = nullptr);

  // "general" (gallery, catalog) or "project" (loading page, workspace).
  void set_mode(const QString& mode);
  QString mode() const { return mode_; }
  // Checks the workspace button at `index` (-1: none) without emitting signals.
  void set_active_nav(int index);
  // "manage" or "public", without emitting signals.
  void set_general_active(const QString& which);
  void set_publish_state(bool visible, const QString& mode = QStringLiteral("publish"),
                         bool enabled = true, const QString& tooltip = QString());
  void set_update_available(bool visible);
  void set_current_project(const std::optional<projects::Project>& project);
  void set_projects(const std::vector<projects::Project>& projects);
  // "idle" hides the status row; any other state shows it with the dot in that state.
  void set_status(const QString& state, const QString& message);
  // The "Public Projects" entry is offered only when the catalog page can be shown.
  void set_public_catalog_available(bool available);

  // The switcher's menu, built from the remembered list; the caller owns it.
  QMenu* build_project_menu(QWidget* parent = nullptr);

  QPushButton* switcher() const { return switcher_; }
  QPushButton* manage_button() const { return manage_button_; }
  QPushButton* public_button() const { return public_button_; }
  QPushButton* nav_button(int index) const { return nav_buttons_.at(static_cast<size_t>(index)); }
  QWidget* status_row() const { return status_row_; }
  QLabel* status_text() const { return status_text_; }
  StatusDot* status_dot() const { return status_dot_; }
  QPushButton* update_button() const { return update_button_; }
  QPushButton* publish_button() const { return publish_button_; }
  QWidget* publish_wrapper() const { return publish_wrapper_; }
  QPushButton* settings_button() const { return settings_button_; }
  QPushButton* back_button() const { return back_button_; }

 signals:
  void nav_selected(int index);
  void project_switch_requested(const ldv::projects::Project& project);
  void manage_projects_requested();
  void create_project_requested();
  void settings_requested();
  void public_projects_requested();
  void publish_requested();
  void update_requested();

 private:
  QWidget* build_header();
  QWidget* build_general_nav();
  QWidget* build_workspace_nav();
  QWidget* build_status_row();
  QWidget* build_footer();
  QPushButton* make_nav_button(const QString& text, QWidget* parent);
  void on_nav_clicked(int index);
  void on_manage_clicked();
  void on_public_clicked();
  void open_project_menu();
  void apply_mode();
  bool inference_only() const;

  QString mode_;
  std::optional<projects::Project> current_project_;
  std::vector<projects::Project> projects_;
  bool public_catalog_available_ = true;

  QPushButton* switcher_ = nullptr;
  QLabel* navigate_caption_ = nullptr;
  QWidget* general_nav_ = nullptr;
  QPushButton* manage_button_ = nullptr;
  QPushButton* public_button_ = nullptr;
  QLabel* workspace_caption_ = nullptr;
  QWidget* workspace_nav_ = nullptr;
  std::array<QPushButton*, NAV_COUNT> nav_buttons_{};
  QWidget* status_row_ = nullptr;
  StatusDot* status_dot_ = nullptr;
  ElidedLabel* status_text_ = nullptr;
  QPushButton* update_button_ = nullptr;
  QWidget* publish_wrapper_ = nullptr;
  QPushButton* publish_button_ = nullptr;
  QWidget* publish_spacer_ = nullptr;
  QPushButton* settings_button_ = nullptr;
  QFrame* back_separator_ = nullptr;
  QPushButton* back_button_ = nullptr;
};

}  // namespace ldv::ui
