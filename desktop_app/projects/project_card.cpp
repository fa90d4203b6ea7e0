#include "desktop_app/projects/project_card.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace ldv::ui {

bool is_imported_project(const projects::Project& project) {
  if (project.is_inference_only()) return true;
  const auto& imported = project.metadata.imported_from;
  return imported.has_value() && imported->is_object() && !imported->empty();
}

QString format_created_date(const std::string& created_at) {
  const QString text = QString::fromStdString(created_at);
  QDateTime when = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
  if (!when.isValid()) return text;
  const QDate day = when.toUTC().date();
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(day, QStringLiteral("MMMM d, yyyy"));
}

ProjectCard::ProjectCard(const projects::Project& project, QWidget* parent)
    : QFrame(parent), project_(project) {
  setObjectName("ProjectCard");
  setFixedSize(WIDTH, HEIGHT);
  setCursor(Qt::PointingHandCursor);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 16, 18, 14);
  layout->setSpacing(8);

  const QString name = QString::fromStdString(project.metadata.name);
  name_ = new QLabel(name, this);
  name_->setObjectName("ProjectName");
  name_->setWordWrap(false);
  name_->setToolTip(name);
  layout->addWidget(name_);

  auto* chips = new QHBoxLayout();
  chips->setSpacing(6);
  version_chip_ = new QLabel(QString::fromStdString(project.model_version()), this);
  version_chip_->setObjectName("ChipLabel");
  chips->addWidget(version_chip_);
  if (project.is_inference_only()) {
    imported_chip_ = new QLabel("Imported", this);
    imported_chip_->setObjectName("ImportedChipLabel");
    chips->addWidget(imported_chip_);
  }
  chips->addStretch(1);
  layout->addLayout(chips);

  meta_ = new QLabel("Created " + format_created_date(project.metadata.created_at), this);
  meta_->setObjectName("ProjectMeta");
  layout->addWidget(meta_);
  layout->addStretch(1);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  delete_button_ = new QPushButton("Delete", this);
  delete_button_->setObjectName("DangerButton");
  delete_button_->setFixedSize(80, 40);
  open_button_ = new QPushButton("Open", this);
  open_button_->setObjectName("CompactPrimaryButton");
  open_button_->setFixedSize(80, 40);
  actions->addWidget(delete_button_);
  actions->addStretch(1);
  actions->addWidget(open_button_);
  layout->addLayout(actions);

  connect(open_button_, &QPushButton::clicked, this, [this] { emit open_requested(project_); });
  connect(delete_button_, &QPushButton::clicked, this, [this] { emit delete_requested(project_); });
}

void ProjectCard::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  elide_name();  // the style sheet's font is known once the card is polished and shown
}

void ProjectCard::elide_name() {
  const QMargins margins = layout()->contentsMargins();
  const int available = WIDTH - margins.left() - margins.right();
  const QString name = QString::fromStdString(project_.metadata.name);
  name_->setText(name_->fontMetrics().elidedText(name, Qt::ElideRight, available));
}

void ProjectCard::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    emit open_requested(project_);
    event->accept();
    return;
  }
  QFrame::mouseDoubleClickEvent(event);
}

}  // namespace ldv::ui
