#pragma once
// The page the application opens on: local projects as cards, split into own and imported ones,
// with search, create, open and delete.
#include <QList>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <vector>

#include "project_system/projects.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace ldv::ui {

class FlowLayout;
class ProjectCard;

// What the create dialog returns when accepted.
struct NewProjectChoice {
  QString name;
  QString model_version;
};

class ProjectGalleryPage : public QWidget {
  Q_OBJECT
 public:
  explicit ProjectGalleryPage(std::filesystem::path projects_root, QWidget* parent = nullptr);

  void refresh_projects();
  void create_project();

  const std::filesystem::path& projects_root() const { return projects_root_; }
  const std::vector<projects::Project>& projects() const { return projects_; }
  QString active_tab() const { return active_tab_; }
  QString search_text() const { return search_text_; }

  QLineEdit* search_field() const { return search_; }
  QPushButton* refresh_button() const { return refresh_button_; }
  QPushButton* new_project_button() const { return new_button_; }
  QPushButton* own_tab_button() const { return own_tab_; }
  QPushButton* imported_tab_button() const { return imported_tab_; }
  QWidget* empty_state() const { return empty_state_; }
  QLabel* empty_title() const { return empty_title_; }
  QLabel* empty_subtitle() const { return empty_subtitle_; }
  QPushButton* empty_create_button() const { return empty_create_; }
  QScrollArea* scroll_area() const { return scroll_; }
  QWidget* own_section() const { return own_section_; }
  QWidget* imported_section() const { return imported_section_; }
  FlowLayout* own_layout() const { return own_flow_; }
  FlowLayout* imported_layout() const { return imported_flow_; }
  QList<ProjectCard*> own_cards() const;
  QList<ProjectCard*> imported_cards() const;

 signals:
  void open_project_requested(const ldv::projects::Project& project);
  void projects_changed();

 protected:
  // Runs the create dialog; nothing when it is cancelled.
  virtual std::optional<NewProjectChoice> ask_new_project();

 private:
  QWidget* build_header();
  QWidget* build_tabs();
  QWidget* build_empty_state();
  QScrollArea* build_card_area();
  void set_active_tab(const QString& tab);
  void on_search_changed(const QString& text);
  void render();
  void clear_cards();
  void delete_project(const projects::Project& project);

  std::filesystem::path projects_root_;
  std::vector<projects::Project> projects_;
  QString search_text_;
  QString active_tab_ = QStringLiteral("own");

  QLineEdit* search_ = nullptr;
  QPushButton* refresh_button_ = nullptr;
  QPushButton* new_button_ = nullptr;
  QPushButton* own_tab_ = nullptr;
  QPushButton* imported_tab_ = nullptr;
  QWidget* empty_state_ = nullptr;
  QLabel* empty_title_ = nullptr;
  QLabel* empty_subtitle_ = nullptr;
  QPushButton* empty_create_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* own_section_ = nullptr;
  QWidget* imported_section_ = nullptr;
  FlowLayout* own_flow_ = nullptr;
  FlowLayout* imported_flow_ = nullptr;
};

}  // namespace ldv::ui
