#pragma once
// One project in the gallery: name, version chip, creation date, Delete and Open.
#include <QFrame>
#include <QString>
#include <string>

#include "project_system/projects.h"

class QLabel;
class QPushButton;

namespace ldv::ui {

// Imported: brought in from a package or the catalog (inference-only or with provenance).
bool is_imported_project(const projects::Project& project);

// "May 1, 2024" for an ISO 8601 timestamp (in UTC); unparsable text comes back unchanged.
QString format_created_date(const std::string& created_at);

class ProjectCard : public QFrame {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 300;
  static constexpr int HEIGHT = 170;

  explicit ProjectCard(const projects::Project& project, QWidget* parent = nullptr);
  const projects::Project& project() const { return project_; }

  QLabel* name_label() const { return name_; }
  QLabel* version_chip() const { return version_chip_; }
  QLabel* imported_chip() const { return imported_chip_; }  // null unless inference-only
  QLabel* meta_label() const { return meta_; }
  QPushButton* open_button() const { return open_button_; }
  QPushButton* delete_button() const { return delete_button_; }

 signals:
  void open_requested(const ldv::projects::Project& project);
  void delete_requested(const ldv::projects::Project& project);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Long names end in an ellipsis; the tooltip keeps the full name.
  void elide_name();

  projects::Project project_;
  QLabel* name_ = nullptr;
  QLabel* version_chip_ = nullptr;
  QLabel* imported_chip_ = nullptr;
  QLabel* meta_ = nullptr;
  QPushButton* open_button_ = nullptr;
  QPushButton* delete_button_ = nullptr;
};

}  // namespace ldv::ui
