#include "desktop_app/projects/create_project_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/message_box.h"
#include "models/registry.h"

namespace ldv::ui {

CreateProjectDialog::CreateProjectDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("CreateProjectDialog");
  setWindowTitle("Create Project");
  setModal(true);
  setFixedWidth(460);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 22);
  layout->setSpacing(18);

  auto* heading = new QLabel("Create Project", this);
  heading->setObjectName("DialogTitle");
  layout->addWidget(heading);

  name_edit_ = new QLineEdit(this);
  name_edit_->setPlaceholderText("Project name");
  layout->addWidget(form_row("Project name", name_edit_, this));

  version_combo_ = new QComboBox(this);
  for (const std::string& version : models::available_model_versions()) {
    version_combo_->addItem(QString::fromStdString(version), QString::fromStdString(version));
  }
  layout->addWidget(form_row("Model version", version_combo_, this));

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch(1);
  cancel_button_ = new QPushButton("Cancel", this);
  cancel_button_->setObjectName("SecondaryButton");
  create_button_ = new QPushButton("Create", this);
  create_button_->setObjectName("PrimaryButton");
  for (QPushButton* button : {cancel_button_, create_button_}) {
    button->setFixedSize(100, 40);
    // Return in the name field validates through returnPressed alone; a default button would
    // run the validation a second time.
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  buttons->addWidget(cancel_button_);
  buttons->addWidget(create_button_);
  layout->addLayout(buttons);

  connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
  connect(create_button_, &QPushButton::clicked, this, &CreateProjectDialog::try_accept);
  connect(name_edit_, &QLineEdit::returnPressed, this, &CreateProjectDialog::try_accept);
  name_edit_->setFocus();
}

QString CreateProjectDialog::project_name() const { return name_edit_->text().trimmed(); }

QString CreateProjectDialog::model_version() const { return version_combo_->currentData().toString(); }

void CreateProjectDialog::try_accept() {
  if (project_name().isEmpty()) {
    show_warning(this, "Project Name Required", "Enter a project name.");
    name_edit_->setFocus();
    return;
  }
  accept();
}

}  // namespace ldv::ui
