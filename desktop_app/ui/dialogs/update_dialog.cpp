#include "desktop_app/ui/dialogs/update_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QShowEvent>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "desktop_app/services/site/site_config.h"

namespace ldv::ui {
namespace {

constexpr int EXIT_DELAY_MS = 150;

QString megabytes(std::uint64_t bytes) {
  return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1);
}

void exit_now(int status) {
  // Only the new version may remain: no destructors, no further event processing.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

QString download_progress_text(std::uint64_t downloaded, std::uint64_t expected) {
  return QStringLiteral("Downloading\u2026 %1 / %2 MB").arg(megabytes(downloaded), megabytes(expected));
}

UpdateDialog::UpdateDialog(const QString& version, const QString& patch_notes_url, bool blocking, QWidget* parent)
    : QDialog(parent), blocking_(blocking), patch_notes_url_(patch_notes_url) {
  setWindowTitle(QStringLiteral("Available update"));
  setModal(true);
  setMinimumWidth(420);
  if (blocking_) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 20);
  layout->setSpacing(14);

  heading_label_ = new QLabel(QStringLiteral("Version %1 is available").arg(version), this);
  heading_label_->setObjectName("UpdateDialogHeading");
  heading_label_->setTextFormat(Qt::PlainText);
  heading_label_->setWordWrap(true);
  QFont heading_font = heading_label_->font();
  heading_font.setBold(true);
  if (heading_font.pointSizeF() > 0) {
    heading_font.setPointSizeF(heading_font.pointSizeF() + 3);
  } else {
    heading_font.setPixelSize(heading_font.pixelSize() + 4);
  }
  heading_label_->setFont(heading_font);
  layout->addWidget(heading_label_);

  if (blocking_) {
    required_label_ =
        new QLabel(QStringLiteral("This is a required update \u2014 the app must be updated to continue."), this);
    required_label_->setObjectName("UpdateDialogRequired");
    required_label_->setTextFormat(Qt::PlainText);
    required_label_->setWordWrap(true);
    layout->addWidget(required_label_);
  }

  if (!patch_notes_url.isEmpty()) {
    patch_notes_label_ = new QLabel(this);
    patch_notes_label_->setObjectName("UpdateDialogPatchNotes");
    patch_notes_label_->setTextFormat(Qt::RichText);
    patch_notes_label_->setText(QStringLiteral("<a href=\"%1\">View patch notes</a>").arg(patch_notes_url.toHtmlEscaped()));
    patch_notes_label_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    patch_notes_label_->setOpenExternalLinks(true);
    layout->addWidget(patch_notes_label_);
  }

  progress_bar_ = new QProgressBar(this);
  progress_bar_->setObjectName("UpdateDialogProgress");
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  progress_bar_->setVisible(false);
  layout->addWidget(progress_bar_);

  status_label_ = new QLabel(this);
  status_label_->setObjectName("UpdateDialogStatus");
  status_label_->setTextFormat(Qt::PlainText);
  status_label_->setWordWrap(true);
  status_label_->setVisible(false);
  layout->addWidget(status_label_);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  if (blocking_) {
    // Offered once an attempt has failed: a required update that cannot be installed must not
    // lock the user in.
    quit_button_ = new QPushButton(QStringLiteral("Quit"), this);
    quit_button_->setObjectName("SecondaryButton");
    quit_button_->setVisible(false);
    connect(quit_button_, &QPushButton::clicked, this, [this] {
      if (installing_) return;
      leaving_ = true;
      QDialog::reject();
      if (quit_hook_) {
        quit_hook_();
      } else {
        QCoreApplication::exit(0);
      }
    });
    buttons->addWidget(quit_button_);
  } else {
    later_button_ = new QPushButton(QStringLiteral("Later"), this);
    later_button_->setObjectName("SecondaryButton");
    connect(later_button_, &QPushButton::clicked, this, &UpdateDialog::reject);
    buttons->addWidget(later_button_);
  }
  update_button_ = new QPushButton(QStringLiteral("Update now"), this);
  update_button_->setObjectName("PrimaryButton");
  update_button_->setDefault(true);
  connect(update_button_, &QPushButton::clicked, this, &UpdateDialog::start_update);
  buttons->addWidget(update_button_);
  layout->addLayout(buttons);
}

UpdateDialog::~UpdateDialog() {
  if (worker_) {
    stop_ = true;
    worker_->wait();
    delete worker_;
  }
}

void UpdateDialog::set_status(const QString& text) {
  status_label_->setText(text);
  status_label_->setVisible(true);
  grow_to_fit();
}

void UpdateDialog::grow_to_fit() {
  // The bar and the status line appear after the window has its size: make room for them so the
  // buttons are not squeezed.
  if (!isVisible()) return;
  layout()->activate();
  const int needed = std::max(sizeHint().height(), minimumSizeHint().height());
  if (needed > height()) resize(width(), needed);
}

void UpdateDialog::start_update() {
  if (installing_) return;
  if (busy_check_) {
    const QString busy = busy_check_();
    if (!busy.isEmpty()) {
      set_status(QStringLiteral("Stop %1 before updating.").arg(busy));
      return;
    }
  }
  installing_ = true;
  update_button_->setEnabled(false);
  if (later_button_) later_button_->setEnabled(false);
  if (quit_button_) quit_button_->setVisible(false);
  progress_bar_->setRange(0, 0);
  progress_bar_->setVisible(true);
  set_status(QStringLiteral("Downloading update\u2026"));

  if (worker_) {  // the previous, failed attempt
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
  }
  stop_ = false;
  Installer installer = installer_;
  if (!installer) {
    const services::LdvConfig config = services::load_ldv_config();
    installer = [config](const updater::UpdateProgress& progress, const std::atomic<bool>& stop) {
      updater::download_and_apply(progress, config, &stop);
    };
  }
  worker_ = QThread::create([this, installer] {
    const updater::UpdateProgress progress = [this](std::uint64_t done, std::uint64_t expected) {
      QMetaObject::invokeMethod(this, [this, done, expected] { show_progress(done, expected); }, Qt::QueuedConnection);
    };
    bool ok = false;
    QString message;
    try {
      installer(progress, stop_);
      ok = true;
    } catch (const std::exception& e) {
      message = QString::fromUtf8(e.what());
    } catch (...) {
      message = QStringLiteral("Unknown error");
    }
    QMetaObject::invokeMethod(this, [this, ok, message] { finish(ok, message); }, Qt::QueuedConnection);
  });
  worker_->start();
}

void UpdateDialog::show_progress(std::uint64_t downloaded, std::uint64_t expected) {
  if (!installing_ || expected == 0) return;  // no size known: the bar stays indeterminate
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(static_cast<int>(std::min<std::uint64_t>(downloaded, expected) * 100 / expected));
  set_status(download_progress_text(downloaded, expected));
}

void UpdateDialog::finish(bool ok, const QString& message) {
  if (ok) {
    set_status(QStringLiteral("Update installed \u2014 restarting\u2026"));
    repaint();
    QTimer::singleShot(EXIT_DELAY_MS, this, [this] {
      if (exit_hook_) {
        exit_hook_(0);
      } else {
        exit_now(0);
      }
    });
    return;  // still installing: nothing may close the dialog before the process ends
  }
  installing_ = false;
  progress_bar_->setVisible(false);
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  set_status(QStringLiteral("Update failed: %1").arg(message));
  update_button_->setEnabled(true);
  if (later_button_) later_button_->setEnabled(true);
  if (quit_button_) quit_button_->setVisible(true);
}

void UpdateDialog::showEvent(QShowEvent* event) {
  // The style sheets cannot colour links in rich text, and the default link blue does not read
  // on the dark theme: the link gets the accent shade that suits the theme's text colour.
  if (patch_notes_label_) {
    const bool dark = heading_label_->palette().color(QPalette::WindowText).lightness() > 128;
    patch_notes_label_->setText(QStringLiteral("<a href=\"%1\" style=\"color: %2;\">View patch notes</a>")
                                    .arg(patch_notes_url_.toHtmlEscaped(), dark ? "#A99EF4" : "#5A4AD6"));
  }
  QDialog::showEvent(event);
}

void UpdateDialog::reject() {
  if ((blocking_ || installing_) && !leaving_) return;
  QDialog::reject();
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
  if ((blocking_ || installing_) && !leaving_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace ldv::ui
