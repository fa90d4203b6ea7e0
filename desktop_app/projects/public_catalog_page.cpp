#include "desktop_app/projects/public_catalog_page.h"

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <climits>

#include "desktop_app/services/auth_manager.h"

namespace ldv::ui {

// Adds the site's headers to requests for the site, and nothing to any other request. Runs on the
// GUI thread and reads the current access token each time.
class CatalogRequestInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  CatalogRequestInterceptor(QUrl site_base, services::AuthManager* auth, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), site_base_(std::move(site_base)), auth_(auth) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const std::string token = auth_ ? auth_->access_token() : std::string();
    for (const auto& [name, value] : site_request_headers(info.requestUrl(), site_base_, token)) {
      info.setHttpHeader(name, value);
    }
  }

 private:
  QUrl site_base_;
  QPointer<services::AuthManager> auth_;
};

// The navigation filter: decides with decide_navigation and hands imports and foreign links to
// the catalog page after the engine's callback has returned.
class CatalogWebPage : public QWebEnginePage {
 public:
  using Handler = std::function<void(const NavigationDecision&)>;
  using UserActed = std::function<bool()>;
  CatalogWebPage(QWebEngineProfile* profile, QUrl site_base, Handler handler, UserActed user_acted, QObject* parent)
      : QWebEnginePage(profile, parent),
        site_base_(std::move(site_base)),
        handler_(std::move(handler)),
        user_acted_(std::move(user_acted)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
    // The engine reports a script's change of address as a link click too: a click counts only
    // when the user has just clicked or pressed a key in the view.
    const NavigationKind kind = type == NavigationTypeLinkClicked && user_acted_()
                                    ? NavigationKind::LinkClicked
                                    : NavigationKind::Other;
    const NavigationDecision decision = decide_navigation(url, kind, is_main_frame, this->url(), site_base_);
    if (decision.import || decision.open_externally) {
      QTimer::singleShot(0, this, [handler = handler_, decision] { handler(decision); });
    }
    return decision.accept;
  }

 private:
  QUrl site_base_;
  Handler handler_;
  UserActed user_acted_;
};

// Nothing is ever loaded from an "ldv" address, but the engine blocks navigations to schemes that
// have no handler before the navigation filter sees them: this one answers every request with a refusal.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

void register_catalog_url_scheme() {
  if (!QWebEngineUrlScheme::schemeByName("ldv").name().isEmpty()) return;
  QWebEngineUrlScheme scheme("ldv");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PublicWebCatalogPage::PublicWebCatalogPage(services::LdvConfig config, services::AuthManager* auth,
                                           std::filesystem::path projects_root, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      site_base_(QString::fromStdString(config_.site_base_url)),
      catalog_url_(QString::fromStdString(config_.url("/projects/?client=desktop"))),
      opener_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
  setObjectName("PublicWebCatalogPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* toolbar = new QFrame(this);
  toolbar->setObjectName("BrowserToolbar");
  auto* bar = new QHBoxLayout(toolbar);
  bar->setContentsMargins(10, 6, 10, 6);
  bar->setSpacing(2);
  const auto nav_button = [&](const QString& text, const QString& tip) {
    auto* button = new QToolButton(toolbar);
    button->setObjectName("BrowserNavBtn");
    button->setText(text);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setFixedSize(34, 34);
    bar->addWidget(button);
    return button;
  };
  back_ = nav_button(QStringLiteral("\u2190"), QStringLiteral("Back"));
  forward_ = nav_button(QStringLiteral("\u2192"), QStringLiteral("Forward"));
  refresh_ = nav_button(QStringLiteral("\u21bb"), QStringLiteral("Refresh"));
  bar->addSpacing(6);
  status_ = new QLabel(toolbar);
  status_->setObjectName("DialogSubtitle");
  bar->addWidget(status_, 1);
  layout->addWidget(toolbar);

  // A profile of its own, in memory: the catalog's cookies and cache do not outlive the run.
  profile_ = new QWebEngineProfile(this);
  if (!QWebEngineUrlScheme::schemeByName("ldv").name().isEmpty()) {
    profile_->installUrlSchemeHandler("ldv", new RefusingSchemeHandler(profile_));
  }
  interceptor_ = new CatalogRequestInterceptor(site_base_, auth, this);
  view_ = new QWebEngineView(this);
  page_ = new CatalogWebPage(
      profile_, site_base_, [this](const NavigationDecision& d) { handle_navigation(d); },
      [this] {
        return last_user_action_ && std::chrono::steady_clock::now() - *last_user_action_ < USER_ACTION_WINDOW;
      },
      view_);
  qApp->installEventFilter(this);
  page_->setUrlRequestInterceptor(interceptor_);
  view_->setPage(page_);
  layout->addWidget(view_, 1);

  importer_ = new CatalogImporter(config_, auth, std::move(projects_root), this);
  importer_->set_message_parent(this);
  connect(importer_, &CatalogImporter::download_started, this, &PublicWebCatalogPage::open_progress_dialog);
  connect(importer_, &CatalogImporter::cleaned_up, this, &PublicWebCatalogPage::close_progress_dialog);
  connect(importer_, &CatalogImporter::progress_changed, this, [this](const QString& text, qint64 value, qint64 max) {
    if (!progress_) return;
    progress_->setLabelText(text);
    // The bar counts in ints: very large packages are shown in KiB.
    while (max > INT_MAX) {
      max /= 1024;
      value /= 1024;
    }
    if (progress_->maximum() != static_cast<int>(max)) progress_->setRange(0, static_cast<int>(max));
    if (max > 0) progress_->setValue(static_cast<int>(value));
  });
  connect(importer_, &CatalogImporter::import_succeeded, this, &PublicWebCatalogPage::import_succeeded);
  connect(importer_, &CatalogImporter::open_project_requested, this, &PublicWebCatalogPage::open_project_requested);
  connect(importer_, &CatalogImporter::login_required, this, &PublicWebCatalogPage::login_required);

  connect(back_, &QToolButton::clicked, view_, &QWebEngineView::back);
  connect(forward_, &QToolButton::clicked, view_, &QWebEngineView::forward);
  connect(refresh_, &QToolButton::clicked, this, &PublicWebCatalogPage::reload);
  connect(view_, &QWebEngineView::urlChanged, this, &PublicWebCatalogPage::update_history_buttons);
  connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.url().scheme() == QLatin1String("ldv")) return;  // refused by the filter, never loaded
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus:
        status_->setText(QStringLiteral("Loading..."));
        break;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        on_load_finished(true);
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        on_load_finished(false);
        break;
      case QWebEngineLoadingInfo::LoadStoppedStatus:
        status_->clear();
        update_history_buttons();
        break;
    }
  });
  update_history_buttons();
  load_catalog();
}

bool PublicWebCatalogPage::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    const bool in_view = widget && view_ && (widget == view_ || view_->isAncestorOf(widget));
    bool acts = type == QEvent::MouseButtonRelease;
    if (type == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      acts = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    }
    if (in_view && acts) last_user_action_ = std::chrono::steady_clock::now();
  }
  return QWidget::eventFilter(watched, event);
}

PublicWebCatalogPage::~PublicWebCatalogPage() {
  qApp->removeEventFilter(this);
  stop_import();
  // The page must go before its profile.
  delete view_;
  view_ = nullptr;
}

void PublicWebCatalogPage::stop_import() {
  importer_->shutdown();
  close_progress_dialog();
}

void PublicWebCatalogPage::load_catalog() { view_->setUrl(catalog_url_); }

void PublicWebCatalogPage::reload() { view_->reload(); }

void PublicWebCatalogPage::handle_navigation(const NavigationDecision& decision) {
  if (decision.open_externally && opener_) opener_(*decision.open_externally);
  if (decision.import) importer_->request_import(*decision.import);
}

void PublicWebCatalogPage::on_load_finished(bool ok) {
  status_->setText(ok ? QString() : QStringLiteral("Could not load page"));
  update_history_buttons();
  const QString script = ok ? marking_script(importer_->imported()) : QString();
  if (script.isEmpty()) {
    emit page_ready(ok);
    return;
  }
  // In a world of its own: the page's scripts cannot replace what the marking calls.
  QPointer<PublicWebCatalogPage> self(this);
  page_->runJavaScript(script, QWebEngineScript::ApplicationWorld, [self](const QVariant&) {
    if (self) emit self->page_ready(true);
  });
}

void PublicWebCatalogPage::update_history_buttons() {
  back_->setEnabled(view_->history()->canGoBack());
  forward_->setEnabled(view_->history()->canGoForward());
}

void PublicWebCatalogPage::open_progress_dialog() {
  close_progress_dialog();
  progress_ = new QProgressDialog(QStringLiteral("Downloading package..."), QStringLiteral("Cancel"), 0, 0, this);
  progress_->setWindowTitle(QStringLiteral("Importing project"));
  progress_->setMinimumWidth(380);  // room for the title and the MB figures
  progress_->setWindowModality(Qt::WindowModal);
  progress_->setMinimumDuration(0);
  progress_->setAutoClose(false);
  progress_->setAutoReset(false);
  connect(progress_, &QProgressDialog::canceled, importer_, &CatalogImporter::cancel);
  progress_->show();
}

void PublicWebCatalogPage::close_progress_dialog() {
  if (!progress_) return;
  QProgressDialog* dialog = progress_;
  progress_ = nullptr;
  dialog->disconnect(this);
  disconnect(dialog, nullptr, importer_, nullptr);
  dialog->hide();
  dialog->deleteLater();
}

}  // namespace ldv::ui
