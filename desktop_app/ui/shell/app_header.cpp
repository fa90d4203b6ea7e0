#include "desktop_app/ui/shell/app_header.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include "desktop_app/services/auth_manager.h"
#include "desktop_app/version.h"

namespace ldv::ui {

QString profile_button_text(const QString& username) {
  return (username.isEmpty() ? QStringLiteral("Profile") : username) + QStringLiteral("  \u25BE");
}

AppHeader::AppHeader(services::AuthManager* auth, QWidget* parent) : QFrame(parent), auth_(auth) {
  setObjectName("AppHeader");
  setFixedHeight(HEIGHT);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(20, 0, 16, 0);
  layout->setSpacing(10);
  auto* mark = new QFrame(this);
  mark->setObjectName("AppHeaderMark");
  mark->setFixedSize(12, 12);
  layout->addWidget(mark, 0, Qt::AlignVCenter);
  title_ = new QLabel(APP_NAME, this);
  title_->setObjectName("AppHeaderTitle");
  layout->addWidget(title_);
  layout->addStretch(1);
  trailing_ = new QHBoxLayout();
  trailing_->setSpacing(8);
  layout->addLayout(trailing_);
  open_url_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (!auth_) return;

  auth_button_ = new QPushButton(this);
  auth_button_->setObjectName("AuthButton");
  auth_button_->setFixedHeight(32);
  auth_button_->setCursor(Qt::PointingHandCursor);
  trailing_->addWidget(auth_button_);
  connect(auth_button_, &QPushButton::clicked, this, &AppHeader::on_auth_clicked);

  profile_menu_ = new QMenu(this);
  profile_menu_->setObjectName("ProfileMenu");
  profile_menu_->setAccessibleName(QStringLiteral("Profile menu"));
  QAction* site_projects = profile_menu_->addAction(QStringLiteral("Open my projects on site"));
  site_projects->setObjectName("OpenSiteProjectsAction");
  connect(site_projects, &QAction::triggered, this, [this] {
    open_url_(QUrl(QString::fromStdString(auth_->config().url("/account/projects/"))));
  });
  profile_menu_->addSeparator();
  QAction* log_out = profile_menu_->addAction(QStringLiteral("Log out"));
  log_out->setObjectName("LogOutAction");
  connect(log_out, &QAction::triggered, this, &AppHeader::logout_requested);

  connect(auth_, &services::AuthManager::logged_in, this, &AppHeader::show_logged_in);
  connect(auth_, &services::AuthManager::logged_out, this, &AppHeader::show_logged_out);
  connect(auth_, &services::AuthManager::session_expired, this, &AppHeader::show_logged_out);
  if (auth_->is_authenticated()) {
    show_logged_in(QString::fromStdString(auth_->username()));
  } else {
    show_logged_out();
  }
}

void AppHeader::show_logged_in(const QString& username) {
  if (!auth_button_) return;
  logged_in_ = true;
  auth_button_->setText(profile_button_text(username));
  auth_button_->setToolTip(QStringLiteral("Profile and account options"));
  auth_button_->setAccessibleName(QStringLiteral("Account: ") + (username.isEmpty() ? QStringLiteral("Profile")
                                                                                     : username));
  auth_button_->setAccessibleDescription(QStringLiteral("Profile and account options"));
}

void AppHeader::show_logged_out() {
  if (!auth_button_) return;
  logged_in_ = false;
  profile_menu_->hide();
  auth_button_->setText(QStringLiteral("Log in"));
  auth_button_->setToolTip(QStringLiteral("Log in to publish projects"));
  auth_button_->setAccessibleName(QStringLiteral("Log in"));
  auth_button_->setAccessibleDescription(QStringLiteral("Log in to publish projects"));
}

void AppHeader::on_auth_clicked() {
  if (!logged_in_) {
    emit login_requested();
    return;
  }
  // Non-blocking: the menu closes itself when an entry is chosen or the user clicks elsewhere.
  profile_menu_->popup(auth_button_->mapToGlobal(QPoint(auth_button_->width() - profile_menu_->sizeHint().width(),
                                                        auth_button_->height() + 4)));
}

}  // namespace ldv::ui
