#include "desktop_app/ui/dialogs/detailed_log_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace ldv::ui {

namespace {
const QString COPY_TEXT = QStringLiteral("Copy log");
const QString COPIED_TEXT = QStringLiteral("Copied!");
constexpr int COPIED_FEEDBACK_MS = 1500;
}  // namespace

QString DetailedLogDialog::display_text(const QString& details) {
  qsizetype end = details.size();
  while (end > 0 && details.at(end - 1).isSpace()) --end;
  return end > 0 ? details.left(end) : QStringLiteral("No details were captured.");
}

DetailedLogDialog::DetailedLogDialog(const QString& details, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Detailed error log");
  setModal(true);
  setMinimumSize(660, 440);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 16);
  layout->setSpacing(12);

  auto* intro = new QLabel(
      QStringLiteral("Full technical details are below. Use \u201CCopy log\u201D and send this to the "
                     "developer so the problem can be diagnosed and fixed."),
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  log_view_ = new QPlainTextEdit(this);
  log_view_->setReadOnly(true);
  log_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  log_view_->setPlainText(display_text(details));
  layout->addWidget(log_view_, 1);

  auto* buttons = new QHBoxLayout();
  copy_button_ = new QPushButton(COPY_TEXT, this);
  copy_button_->setObjectName("SecondaryButton");
  connect(copy_button_, &QPushButton::clicked, this, &DetailedLogDialog::copy_log);
  buttons->addWidget(copy_button_);
  buttons->addStretch(1);
  auto* close = new QPushButton("Close", this);
  close->setObjectName("PrimaryButton");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  layout->addLayout(buttons);
}

void DetailedLogDialog::copy_log() {
  QGuiApplication::clipboard()->setText(log_view_->toPlainText());
  copy_button_->setText(COPIED_TEXT);
  // The timer is owned by the button, so closing the dialog early cancels it.
  QTimer::singleShot(COPIED_FEEDBACK_MS, copy_button_, [button = copy_button_] { button->setText(COPY_TEXT); });
}

}  // namespace ldv::ui
