#include "desktop_app/ui/dialogs/gpu_error_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop_app/ui/dialogs/detailed_log_dialog.h"

namespace ldv::ui {

GpuErrorDialog::GpuErrorDialog(const QString& title, const QString& summary, const QString& details,
                               QWidget* parent)
    : QDialog(parent), details_(details) {
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(480);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 20);
  layout->setSpacing(14);

  title_label_ = new QLabel(title, this);
  title_label_->setObjectName("GpuErrorTitle");
  title_label_->setTextFormat(Qt::PlainText);
  title_label_->setWordWrap(true);
  QFont heading_font = title_label_->font();
  heading_font.setBold(true);
  if (heading_font.pointSizeF() > 0) {
    heading_font.setPointSizeF(heading_font.pointSizeF() + 3);
  } else {
    heading_font.setPixelSize(heading_font.pixelSize() + 4);  // a pixel-sized default font
  }
  title_label_->setFont(heading_font);
  layout->addWidget(title_label_);

  summary_label_ = new QLabel(summary, this);
  summary_label_->setObjectName("GpuErrorSummary");
  summary_label_->setTextFormat(Qt::PlainText);
  summary_label_->setWordWrap(true);
  summary_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(summary_label_);

  auto* buttons = new QHBoxLayout();
  if (!details.trimmed().isEmpty()) {
    details_button_ = new QPushButton("View detailed log", this);
    details_button_->setObjectName("SecondaryButton");
    connect(details_button_, &QPushButton::clicked, this, [this] {
      DetailedLogDialog log(details_, this);
      log.exec();
    });
    buttons->addWidget(details_button_);
  }
  buttons->addStretch(1);
  close_button_ = new QPushButton("Close", this);
  close_button_->setObjectName("PrimaryButton");
  close_button_->setDefault(true);
  connect(close_button_, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close_button_);
  layout->addLayout(buttons);
}

}  // namespace ldv::ui
