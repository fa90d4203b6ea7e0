#include "desktop_app/ui/dialogs/publish_dialogs.h"

#include <algorithm>

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "desktop_app/ui/kit/rich_text_editor.h"
#include "desktop_app/ui/kit/widgets.h"

namespace ldv::ui {
namespace {

constexpr const char* NO_IMAGE = "No image selected.";

QString text_of(const nlohmann::json& object, const char* key, const QString& fallback = QString()) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return fallback;
  const nlohmann::json& value = object[key];
  return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

void setup_frame(QDialog* dialog, QVBoxLayout* layout) {
  dialog->setModal(true);
  layout->setContentsMargins(24, 22, 24, 20);
  layout->setSpacing(12);
}

QLabel* heading(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

// A caption over its control, the caption naming the control for screen readers.
void add_captioned(QVBoxLayout* layout, const QString& caption, QWidget* control, QWidget* parent) {
  auto* label = new FormLabel(caption, parent);
  label->setBuddy(control);
  if (control->accessibleName().isEmpty()) {
    QString name = caption;
    if (name.endsWith(" *")) name.chop(2);
    control->setAccessibleName(name);
  }
  layout->addWidget(label);
  layout->addWidget(control);
}

QLabel* hidden_status(QWidget* parent) {
  auto* status = new QLabel(parent);
  status->setObjectName("StatusLabel");
  status->setWordWrap(true);
  status->setAccessibleName("Status");
  status->hide();
  return status;
}

QHBoxLayout* button_row(QPushButton* cancel, QPushButton* confirm) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  cancel->setFixedHeight(40);
  confirm->setFixedHeight(40);
  confirm->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(confirm);
  return row;
}

}  // namespace

// An error message goes as soon as what it asked for is given: a stale "Preview image is
// required." under a chosen image reads as if the choice had not worked.
void hide_error_once_fixed(QLabel* status, const QString& current_error) {
  if (status->isHidden() || status->objectName() != QLatin1String("PublishErrorLabel")) return;
  if (current_error == status->text()) return;
  status->hide();
  status->clear();
  status->setAccessibleDescription(QString());
}

void show_dialog_error(QLabel* status, const QString& message) {
  status->setObjectName("PublishErrorLabel");
  status->setText(message);
  status->setAccessibleDescription(message);
  status->style()->unpolish(status);
  status->style()->polish(status);
  status->show();
}

// ---------------------------------------------------------------- PublishDialog

PublishDialog::PublishDialog(const projects::Project& project, const nlohmann::json& schema, QWidget* parent)
    : QDialog(parent) {
  const QString name = QString::fromStdString(project.metadata.name);
  setWindowTitle(QStringLiteral("Publish ") + name);
  setMinimumWidth(560);
  auto* layout = new QVBoxLayout(this);
  setup_frame(this, layout);

  layout->addWidget(heading("Publish project", "DialogTitle", this));
  layout->addWidget(
      heading("Share this project on the LDV site. You can upload new versions later.", "DialogSubtitle", this));

  // The fields scroll when the screen is too short for all of them (a site's schema can add
  // several); the heading, the status line and the buttons always stay in view.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("PublishFormScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* form = new QWidget(scroll);
  form->setObjectName("PublishForm");
  auto* form_layout = new QVBoxLayout(form);
  form_layout->setContentsMargins(0, 0, 0, 0);
  form_layout->setSpacing(12);

  title_edit_ = new QLineEdit(name, this);
  title_edit_->setMaxLength(180);
  add_captioned(form_layout, "Title *", title_edit_, this);

  version_edit_ = new QLineEdit("1.0.0", this);
  version_edit_->setMaxLength(64);
  add_captioned(form_layout, "Version *", version_edit_, this);

  description_ = new RichTextEditor(this);
  description_->setMinimumHeight(160);
  description_->setPlaceholderText(QStringLiteral("Describe what your project does, how to use it, credits\u2026"));
  add_captioned(form_layout, "Description", description_, this);

  auto* preview_row = new QWidget(this);
  auto* preview_layout = new QHBoxLayout(preview_row);
  preview_layout->setContentsMargins(0, 0, 0, 0);
  preview_label_ = new QLabel(NO_IMAGE, preview_row);
  preview_label_->setAccessibleName("Preview image file");
  choose_button_ = make_button(QStringLiteral("Choose image\u2026"), "SecondaryButton", preview_row);
  preview_layout->addWidget(preview_label_, 1);
  preview_layout->addWidget(choose_button_);
  preview_row->setAccessibleName("Preview image");
  add_captioned(form_layout, "Preview image *", preview_row, this);
  connect(choose_button_, &QPushButton::clicked, this, &PublishDialog::choose_preview);

  const nlohmann::json fields =
      schema.is_object() && schema.contains("metadata_fields") && schema["metadata_fields"].is_array()
          ? schema["metadata_fields"]
          : nlohmann::json::array();
  for (const nlohmann::json& field : fields) {
    if (!field.is_object()) continue;
    const QString field_name = text_of(field, "name");
    if (field_name.isEmpty()) continue;
    const QString label = text_of(field, "label", field_name);
    const bool required = field.value("required", false) == true;
    const QString caption = required ? label + " *" : label;
    QWidget* control = nullptr;
    if (text_of(field, "type", "text") == "select") {
      auto* combo = new QComboBox(this);
      for (const nlohmann::json& choice : field.value("choices", nlohmann::json::array())) {
        if (!choice.is_object()) continue;
        combo->addItem(text_of(choice, "label"), text_of(choice, "value"));
      }
      control = combo;
    } else {
      auto* edit = new QLineEdit(this);
      if (field.contains("max_length") && field["max_length"].is_number_integer()) {
        edit->setMaxLength(field["max_length"].get<int>());
      }
      edit->setPlaceholderText(text_of(field, "placeholder"));
      control = edit;
    }
    control->setAccessibleName(label);
    auto* caption_label = new FormLabel(caption, this);
    caption_label->setBuddy(control);
    form_layout->addWidget(caption_label);
    if (const QString hint = text_of(field, "hint"); !hint.isEmpty()) {
      auto* hint_label = new QLabel(hint, this);
      hint_label->setObjectName("FormHint");
      hint_label->setWordWrap(true);
      control->setAccessibleDescription(hint);
      form_layout->addWidget(hint_label);
    }
    form_layout->addWidget(control);
    extra_fields_.emplace_back(field_name, control);
  }

  scroll->setWidget(form);
  layout->addWidget(scroll, 1);
  // As tall as the fields need, as far as the screen allows (room kept for the heading, the status
  // line, the buttons and the window frame).
  int wanted = form->sizeHint().height();
  if (const QScreen* shown_on = screen()) wanted = std::min(wanted, shown_on->availableGeometry().height() - 280);
  scroll->setMinimumHeight(std::max(160, wanted));

  status_ = hidden_status(this);
  layout->addWidget(status_);
  cancel_ = make_button("Cancel", "SecondaryButton", this);
  publish_ = make_button("Publish", "PrimaryButton", this);
  layout->addLayout(button_row(cancel_, publish_));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(publish_, &QPushButton::clicked, this, &PublishDialog::try_accept);
  for (QLineEdit* edit : {title_edit_, version_edit_}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { hide_error_once_fixed(status_, validation_error()); });
  }
}

QString PublishDialog::title_text() const { return title_edit_->text().trimmed(); }
QString PublishDialog::version_text() const { return version_edit_->text().trimmed(); }
QString PublishDialog::description_html() const { return description_->to_html(); }

QString PublishDialog::extra_field_value(const QString& name) const {
  for (const auto& [field_name, control] : extra_fields_) {
    if (field_name != name) continue;
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
      return combo->currentIndex() < 0 ? QString() : combo->currentData().toString();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text().trimmed();
  }
  return QString();
}

QWidget* PublishDialog::extra_field_widget(const QString& name) const {
  for (const auto& [field_name, control] : extra_fields_) {
    if (field_name == name) return control;
  }
  return nullptr;
}

void PublishDialog::choose_preview() {
  const QString chosen =
      chooser_ ? chooser_(this)
               : QFileDialog::getOpenFileName(this, "Choose preview image", QString(), "Images (*.png *.jpg *.jpeg *.webp)");
  if (!chosen.isEmpty()) set_preview_path(chosen);
}

void PublishDialog::set_preview_path(const QString& path) {
  preview_path_ = path;
  preview_label_->setText(path.isEmpty() ? QString(NO_IMAGE) : QFileInfo(path).fileName());
  hide_error_once_fixed(status_, validation_error());
}

QString PublishDialog::validation_error() const {
  if (title_text().isEmpty()) return QStringLiteral("Title is required.");
  if (version_text().isEmpty()) return QStringLiteral("Version is required.");
  if (preview_path_.isEmpty() || !QFileInfo(preview_path_).isFile()) return QStringLiteral("Preview image is required.");
  return {};
}

void PublishDialog::try_accept() {
  const QString error = validation_error();
  if (!error.isEmpty()) return show_dialog_error(status_, error);
  accept();
}

// ---------------------------------------------------------------- UpdateVersionDialog

UpdateVersionDialog::UpdateVersionDialog(const projects::Project& project, QWidget* parent) : QDialog(parent) {
  const QString name = QString::fromStdString(project.metadata.name);
  setWindowTitle(QStringLiteral("Upload new version \u2014 ") + name);
  setMinimumWidth(480);
  auto* layout = new QVBoxLayout(this);
  setup_frame(this, layout);

  QString current = QStringLiteral("\u2014");
  if (project.metadata.published_to && project.metadata.published_to->is_object()) {
    const auto& record = *project.metadata.published_to;
    if (const auto it = record.find("latest_version"); it != record.end() && !it->is_null()) {
      const QString text = QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
      if (!text.isEmpty()) current = text;
    }
  }
  layout->addWidget(heading("Upload new version", "DialogTitle", this));
  subtitle_ = heading("Current published version: " + current, "DialogSubtitle", this);
  layout->addWidget(subtitle_);

  version_edit_ = new QLineEdit(this);
  version_edit_->setMaxLength(64);
  version_edit_->setPlaceholderText("e.g. 1.1.0");
  add_captioned(layout, "New version *", version_edit_, this);

  status_ = hidden_status(this);
  layout->addWidget(status_);
  cancel_ = make_button("Cancel", "SecondaryButton", this);
  upload_ = make_button("Upload", "PrimaryButton", this);
  layout->addLayout(button_row(cancel_, upload_));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(upload_, &QPushButton::clicked, this, &UpdateVersionDialog::try_accept);
  connect(version_edit_, &QLineEdit::textChanged, this, [this] { hide_error_once_fixed(status_, validation_error()); });
}

QString UpdateVersionDialog::version_text() const { return version_edit_->text().trimmed(); }

QString UpdateVersionDialog::validation_error() const {
  return version_text().isEmpty() ? QStringLiteral("Version is required.") : QString();
}

void UpdateVersionDialog::try_accept() {
  const QString error = validation_error();
  if (!error.isEmpty()) return show_dialog_error(status_, error);
  accept();
}

}  // namespace ldv::ui
