#pragma once
// Asks for a new project's name and model version.
#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace ldv::ui {

class CreateProjectDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CreateProjectDialog(QWidget* parent = nullptr);

  QString project_name() const;   // trimmed
  QString model_version() const;  // the selected id

  QLineEdit* name_edit() const { return name_edit_; }
  QComboBox* version_combo() const { return version_combo_; }
  QPushButton* create_button() const { return create_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }

 public slots:
  // Accepts unless the name is blank, which is refused with a warning.
  void try_accept();

 private:
  QLineEdit* name_edit_;
  QComboBox* version_combo_;
  QPushButton* create_button_;
  QPushButton* cancel_button_;
};

}  // namespace ldv::ui
