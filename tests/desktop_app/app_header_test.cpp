// The header's account control and the shell's sign-in handlers, driven by the auth manager's
// signals (no site needed: nothing here reaches the network).
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/token_store.h"
#include "desktop_app/ui/shell/app_header.h"
#include "desktop_app/ui/shell/app_shell.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::drain_events;
using test::MessageRecorder;
using test::ProjectsRoot;

constexpr const char* SITE = "http://127.0.0.1:9";  // nothing listens: discard port

class HeaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<services::AuthManager> make_auth(const services::StoredTokens& stored = {}) {
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    auto credentials = std::make_unique<services::MemoryCredentialStore>();
    auto store = services::make_token_store(std::move(credentials), settings, "ludovane.test");
    if (stored.is_authenticated()) store->save(stored);
    auto auth = std::make_unique<services::AuthManager>(services::LdvConfig{"local", SITE}, nullptr, std::move(store));
    auth->set_browser_opener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
    return auth;
  }

  QTemporaryDir dir;
  std::vector<std::string> opened;
};

TEST_F(HeaderTest, FollowsTheSignInSignals) {
  auto auth = make_auth();
  AppHeader header(auth.get());
  QPushButton* button = header.auth_button();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Log in");
  EXPECT_EQ(button->toolTip(), "Log in to publish projects");
  EXPECT_EQ(button->height(), 32);

  struct Case {
    const char* username;
    const char* text;
  };
  for (const Case& c : {Case{"Zoë 李", "Zoë 李  \u25BE"}, Case{"", "Profile  \u25BE"}}) {
    emit auth->logged_in(QString::fromUtf8(c.username));
    EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(button->toolTip(), "Profile and account options");
    EXPECT_TRUE(header.shows_logged_in());
    emit auth->session_expired();
    EXPECT_EQ(button->text(), "Log in");
    emit auth->logged_in(QString::fromUtf8(c.username));
    emit auth->logged_out();
    EXPECT_EQ(button->text(), "Log in");
    EXPECT_FALSE(header.shows_logged_in());
  }
}

TEST_F(HeaderTest, InitialLookComesFromTheStoredSession) {
  auto auth = make_auth({"access", "refresh", "Ana", SITE});
  AppHeader header(auth.get());
  EXPECT_EQ(header.auth_button()->text(), QString::fromUtf8("Ana  \u25BE"));
}

TEST_F(HeaderTest, ClicksAskForSignInOrOpenTheProfileMenu) {
  auto auth = make_auth();
  AppHeader header(auth.get());
  std::vector<QUrl> urls;
  header.set_url_opener([&](const QUrl& url) { urls.push_back(url); });
  int logins = 0, logouts = 0;
  QObject::connect(&header, &AppHeader::login_requested, [&] { ++logins; });
  QObject::connect(&header, &AppHeader::logout_requested, [&] { ++logouts; });

  header.auth_button()->click();
  EXPECT_EQ(logins, 1);
  EXPECT_FALSE(header.profile_menu()->isVisible());

  emit auth->logged_in("Ana");
  header.show();
  header.auth_button()->click();
  EXPECT_EQ(logins, 1);
  EXPECT_TRUE(header.profile_menu()->isVisible());
  QStringList entries;
  for (QAction* action : header.profile_menu()->actions()) {
    entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
  }
  EXPECT_EQ(entries, (QStringList{"Open my projects on site", "-", "Log out"}));
  header.profile_menu()->actions().first()->trigger();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].toString(), QString(SITE) + "/account/projects/");
  header.profile_menu()->actions().last()->trigger();
  EXPECT_EQ(logouts, 1);
  header.profile_menu()->hide();
}

TEST_F(HeaderTest, ShellShowsFailuresAndSignsInAgainAfterAnExpiredSession) {
  ProjectsRoot root;
  MessageRecorder messages;
  auto auth = make_auth({"access", "refresh", "Ana", SITE});
  AppShell shell(root.path(), nullptr, auth.get());
  EXPECT_EQ(shell.header()->auth_button()->text(), QString::fromUtf8("Ana  \u25BE"));

  emit auth->login_failed("Login timed out. Please try again.");
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Warning);
  EXPECT_EQ(messages.messages[0].title, "Login failed");
  EXPECT_EQ(messages.messages[0].text, "Login timed out. Please try again.");

  // The expiry reaches the shell, which tells the user and opens the browser again.
  emit auth->session_expired();
  drain_events();
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].kind, MessageKind::Information);
  EXPECT_EQ(messages.messages[1].title, "Session expired");
  EXPECT_EQ(messages.messages[1].text, "Your session has expired. Please sign in again to continue.");
  EXPECT_EQ(shell.header()->auth_button()->text(), "Log in");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(std::string(SITE) + "/auth/login?next=", 0), 0u) << "(address withheld)";
  EXPECT_TRUE(auth->login_pending());

  // The header's button reaches the auth manager: a pending sign-in ignores further clicks.
  shell.header()->auth_button()->click();
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace ldv::ui
