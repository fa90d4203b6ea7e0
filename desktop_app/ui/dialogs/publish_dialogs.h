#pragma once
// The two publishing dialogs: publishing a project for the first time (title, version,
// description, preview image and the site's extra catalog fields) and uploading a new version.
#include <QDialog>
#include <QString>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "project_system/projects.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ldv::ui {

class RichTextEditor;

// Turns a status line into the error line (object name "PublishErrorLabel") showing `message`.
void show_dialog_error(QLabel* status, const QString& message);

class PublishDialog : public QDialog {
  Q_OBJECT
 public:
  // `schema`: the site's publish form ({"metadata_fields": [...]}); anything else shows only the
  // core fields.
  PublishDialog(const projects::Project& project, const nlohmann::json& schema, QWidget* parent = nullptr);

  QString title_text() const;
  QString version_text() const;
  QString description_html() const;
  QString preview_path() const { return preview_path_; }
  // The select's current value or the trimmed text; "" for a name the form does not have.
  QString extra_field_value(const QString& name) const;

  // How "Choose image…" asks for a file (default: the system file chooser). Tests answer here.
  using ImageChooser = std::function<QString(QWidget* parent)>;
  void set_image_chooser(ImageChooser chooser) { chooser_ = std::move(chooser); }
  void choose_preview();
  void set_preview_path(const QString& path);
  // "Publish": validates, then accepts or shows the first problem.
  void try_accept();
  // The first check "Publish" would fail on, or "" when it would accept.
  QString validation_error() const;

  QLineEdit* title_edit() const { return title_edit_; }
  QLineEdit* version_edit() const { return version_edit_; }
  RichTextEditor* description_editor() const { return description_; }
  QLabel* preview_label() const { return preview_label_; }
  QPushButton* choose_button() const { return choose_button_; }
  QLabel* status_label() const { return status_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* publish_button() const { return publish_; }
  QWidget* extra_field_widget(const QString& name) const;

 private:
  QLineEdit* title_edit_ = nullptr;
  QLineEdit* version_edit_ = nullptr;
  RichTextEditor* description_ = nullptr;
  QLabel* preview_label_ = nullptr;
  QPushButton* choose_button_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* publish_ = nullptr;
  QString preview_path_;
  ImageChooser chooser_;
  // Schema order; a combo box (values in item data) or a line edit.
  std::vector<std::pair<QString, QWidget*>> extra_fields_;
};

class UpdateVersionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit UpdateVersionDialog(const projects::Project& project, QWidget* parent = nullptr);

  QString version_text() const;
  void try_accept();
  QString validation_error() const;

  QLineEdit* version_edit() const { return version_edit_; }
  QLabel* subtitle_label() const { return subtitle_; }
  QLabel* status_label() const { return status_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* upload_button() const { return upload_; }

 private:
  QLineEdit* version_edit_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* upload_ = nullptr;
};

}  // namespace ldv::ui
