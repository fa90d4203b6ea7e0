// The shell's publishing against the local site double: the button through sign-in and saved
// models, publish then upload, the site's refusals, a project deleted on the site, the existence
// check on open, and closing the window while the work runs.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "desktop_app/projects/project_workspace.h"
#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/token_store.h"
#include "desktop_app/ui/dialogs/publish_dialogs.h"
#include "desktop_app/ui/shell/app_shell.h"
#include "desktop_app/ui/shell/sidebar.h"
#include "project_system/packages.h"
#include "shell_test_support.h"
#include "tests/desktop_app/support/publish_fixture.h"

namespace ldv::ui {
namespace {

namespace fs = std::filesystem;
using test::drain_events;
using test::FakeTabs;
using test::MessageRecorder;
using test_support::PublishWorld;

// The dialogs are answered by the test.
class ScriptedShell : public AppShell {
 public:
  using AppShell::AppShell;
  std::function<bool(PublishDialog&)> on_publish_dialog = [](PublishDialog&) { return false; };
  std::function<bool(UpdateVersionDialog&)> on_update_dialog = [](UpdateVersionDialog&) { return false; };
  int publish_dialogs = 0;
  int update_dialogs = 0;

 protected:
  bool exec_publish_dialog(PublishDialog& dialog) override {
    ++publish_dialogs;
    return on_publish_dialog(dialog);
  }
  bool exec_update_dialog(UpdateVersionDialog& dialog) override {
    ++update_dialogs;
    return on_update_dialog(dialog);
  }
};

// Runs events until `done` holds; false when it did not within the bound (a hang, not a timing goal).
bool wait_until(const std::function<bool()>& done, int bound_ms = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > bound_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  drain_events();
  return true;
}

class PublishShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_dir = world.dir / "settings";
    fs::create_directories(settings_dir);
  }
  void TearDown() override {
    shell.reset();
    auth.reset();
  }

  void make_shell(bool signed_in, const std::string& site_base_url = "") {
    const std::string site = site_base_url.empty() ? world.site->base_url() : site_base_url;
    QSettings settings(QString::fromStdString((settings_dir / "settings.ini").string()), QSettings::IniFormat);
    auto store = services::make_token_store(std::make_unique<services::MemoryCredentialStore>(keyring), settings,
                                            "ldv-test.invalid", site);
    if (signed_in) {
      const auto [access, refresh] = world.site->issue_tokens("alice");
      store->save(services::StoredTokens{access, refresh, "alice", site});
    }
    auth = std::make_unique<services::AuthManager>(services::LdvConfig{"local", site}, nullptr, std::move(store));
    auth->set_browser_opener([this](const std::string& url) {
      browser_opened.push_back(url);
      return true;
    });
    shell = std::make_unique<ScriptedShell>(world.projects_root, nullptr, auth.get());
    shell->set_workspace_tab_factory(tabs.factory());
    shell->set_publish_environment(world.environment());
  }

  void open(const projects::Project& project) {
    shell->open_project(project);
    drain_events();
  }

  QPushButton* button() const { return shell->sidebar()->publish_button(); }
  bool button_shown() const { return !shell->sidebar()->publish_wrapper()->isHidden(); }

  void fill_publish(PublishDialog& dialog, const QString& version = "1.0.0") {
    dialog.set_preview_path(QString::fromStdString(world.preview.string()));
    dialog.version_edit()->setText(version);
  }

  // Clicks Publish/Update and waits for the work to end.
  bool click_and_wait() {
    button()->click();
    return wait_until([this] { return !shell->publish_running(); }) && (drain_events(), true);
  }

  std::optional<Json> record_on_disk(const projects::Project& project) const {
    return projects::load_project(project.root).metadata.published_to;
  }

  PublishWorld world;
  fs::path settings_dir;
  services::MemoryCredentialStore keyring;
  std::unique_ptr<services::AuthManager> auth;
  std::unique_ptr<ScriptedShell> shell;
  FakeTabs tabs;
  MessageRecorder messages;
  std::vector<std::string> browser_opened;
};

TEST_F(PublishShellTest, ButtonFollowsSignInSavedModelsAndPages) {
  make_shell(false);
  const projects::Project project = world.make_project("Kart", 0);
  const projects::Project played = [&] {
    projects::Project p = world.make_project("Played", 1);
    p.metadata.project_type = "inference";
    projects::write_project_metadata(p.root, p.metadata);
    return projects::load_project(p.root);
  }();

  open(project);
  EXPECT_TRUE(button_shown());
  EXPECT_FALSE(button()->isEnabled());
  EXPECT_EQ(button()->text(), "Publish");
  EXPECT_EQ(shell->sidebar()->publish_wrapper()->toolTip(), "Log in to publish your project");
  // The entry point while signed out starts the sign-in instead of a dialog.
  shell->open_publish_dialog();
  EXPECT_EQ(browser_opened.size(), 1u);
  EXPECT_EQ(shell->publish_dialogs, 0);

  // Signed in (a fresh shell with the tokens), still no saved model.
  shell.reset();
  make_shell(true);
  open(project);
  EXPECT_FALSE(button()->isEnabled());
  EXPECT_EQ(shell->sidebar()->publish_wrapper()->toolTip(), "Train at least one model before publishing");

  // The training screen saves a model: the button comes alive.
  const fs::path bundle = project.checkpoints_dir() / "m.pt";
  test_support::write_bytes(bundle, 1000, 1);
  projects::save_trained_model(project, "First", bundle, Json::object());
  emit tabs.training->checkpoints_changed();
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(shell->sidebar()->publish_wrapper()->toolTip(), "");

  // Signing out turns it off again.
  auth->logout();
  drain_events();
  EXPECT_TRUE(button_shown());
  EXPECT_FALSE(button()->isEnabled());
  EXPECT_EQ(shell->sidebar()->publish_wrapper()->toolTip(), "Log in to publish your project");

  // The gallery shows no project; an inference-only project has no button.
  shell->show_gallery();
  EXPECT_FALSE(button_shown());
  open(played);
  EXPECT_FALSE(button_shown());
}

TEST_F(PublishShellTest, PublishThenUploadThenTheSameVersionAgain) {
  make_shell(true);
  const projects::Project project = world.make_project("Kart", 1);
  open(project);
  ASSERT_TRUE(button()->isEnabled());

  QString progress_title;
  shell->on_publish_dialog = [&](PublishDialog& dialog) {
    fill_publish(dialog);
    auto* game = qobject_cast<QComboBox*>(dialog.extra_field_widget("game"));
    if (game) game->setCurrentIndex(0);
    return true;
  };
  button()->click();
  ASSERT_TRUE(shell->publish_running());
  ASSERT_NE(shell->publish_progress(), nullptr);
  EXPECT_EQ(shell->publish_progress()->windowTitle(), "Please wait");
  EXPECT_EQ(shell->publish_progress()->labelText(), QStringLiteral("Publishing\u2026 please wait."));
  EXPECT_EQ(shell->publish_progress()->windowModality(), Qt::WindowModal);
  // While it runs, a second action does nothing.
  shell->open_publish_dialog();
  EXPECT_EQ(shell->publish_dialogs, 1);
  ASSERT_TRUE(wait_until([this] { return !shell->publish_running(); }));
  drain_events();

  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Information);
  EXPECT_EQ(messages.messages[0].title, "Published");
  EXPECT_EQ(messages.messages[0].text, "'Kart' was published as version 1.0.0.");
  const std::optional<Json> record = record_on_disk(project);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("site_base_url"), world.site->base_url());
  EXPECT_EQ(shell->workspace()->project().metadata.published_to, record);
  EXPECT_EQ(button()->text(), "Update");
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_TRUE(world.temp_leftovers().empty());

  // Update: the dialog shows the published version; the site takes 1.1.0.
  QString subtitle;
  shell->on_update_dialog = [&](UpdateVersionDialog& dialog) {
    subtitle = dialog.subtitle_label()->text();
    dialog.version_edit()->setText("1.1.0");
    return true;
  };
  ASSERT_TRUE(click_and_wait());
  EXPECT_EQ(subtitle, "Current published version: 1.0.0");
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].title, "Version uploaded");
  EXPECT_EQ(messages.messages[1].text, "Version 1.1.0 uploaded.");
  EXPECT_EQ(record_on_disk(project)->at("latest_version"), "1.1.0");

  // The same version again: the site's duplicate refusal, word for word, and the record stays.
  ASSERT_TRUE(click_and_wait());
  ASSERT_EQ(messages.messages.size(), 3u);
  EXPECT_EQ(messages.messages[2].kind, MessageKind::Critical);
  EXPECT_EQ(messages.messages[2].title, "Publish failed");
  EXPECT_EQ(messages.messages[2].text,
            "Server reports this package or version is already published. Use 'Upload new version' instead, or "
            "pick a different version label.");
  EXPECT_EQ(record_on_disk(project)->at("latest_version"), "1.1.0");
  EXPECT_TRUE(world.temp_leftovers().empty());
}

class DeletedOnSiteTest : public PublishShellTest {
 protected:
  void SetUp() override {
    PublishShellTest::SetUp();
    make_shell(true);
    project = world.make_project("Kart", 1);
    test_support::FixedTokens tokens(world.site->issue_tokens("alice").first);
    project = services::publish(project, world.config(), tokens, "Kart", "", "1.0.0", world.preview, "", "",
                                world.environment());
    slug = project.metadata.published_to->at("slug");
    open(project);
    ASSERT_TRUE(wait_until([this] { return shell->published_copy_checks_running() == 0; }));
    ASSERT_EQ(button()->text(), "Update");
    shell->on_update_dialog = [](UpdateVersionDialog& dialog) {
      dialog.version_edit()->setText("2.0.0");
      return true;
    };
  }
  projects::Project project;
  std::string slug;
};

TEST_F(DeletedOnSiteTest, A404OnUploadOffersToPublishAgain) {
  world.site->delete_project(slug);
  for (const bool answer : {false, true}) {
    messages.messages.clear();
    messages.answer = answer;
    ASSERT_TRUE(click_and_wait());
    ASSERT_EQ(messages.messages.size(), 1u) << answer;
    EXPECT_EQ(messages.messages[0].kind, MessageKind::Question);
    EXPECT_EQ(messages.messages[0].title, "Project not found on server");
    EXPECT_EQ(messages.messages[0].text,
              QStringLiteral("This project no longer exists on the server \u2014 it may have been deleted.\n\n"
                             "Would you like to clear the publish record and re-publish it as a new project?"));
    if (!answer) {
      EXPECT_TRUE(record_on_disk(project));
      EXPECT_EQ(shell->publish_dialogs, 0);
    }
  }
  // Yes: the record is gone, the button says Publish, and the publish dialog opened.
  EXPECT_FALSE(record_on_disk(project));
  EXPECT_FALSE(shell->workspace()->project().metadata.published_to);
  EXPECT_EQ(button()->text(), "Publish");
  EXPECT_EQ(shell->publish_dialogs, 1);
}

TEST_F(DeletedOnSiteTest, A409ThatMentions404IsAPublishFailure) {
  world.site->force_next("POST", "/api/projects/" + slug + "/versions/", 409,
                         R"({"error": {"code": "conflict", "message": "Version 404 conflicts with a release"}})");
  ASSERT_TRUE(click_and_wait());
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Critical);
  EXPECT_EQ(messages.messages[0].title, "Publish failed");
  EXPECT_EQ(messages.messages[0].text, "[409 conflict] Version 404 conflicts with a release");
  EXPECT_TRUE(record_on_disk(project));
  EXPECT_EQ(shell->publish_dialogs, 0);
}

TEST_F(DeletedOnSiteTest, TheExistenceCheckOnOpenClearsOnlyOn404) {
  const std::string detail = "/api/projects/" + slug + "/";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool kept;
  } cases[] = {
      {"exists", [] {}, true},
      {"500", [&] { world.site->force_next("GET", detail, 500, "<h1>down</h1>", "text/html"); }, true},
      {"409 mentioning 404",
       [&] { world.site->force_next("GET", detail, 409, R"({"error": {"code": "x", "message": "404"}})"); }, true},
      {"deleted", [&] { world.site->delete_project(slug); }, false},
  };
  for (const Case& c : cases) {
    shell->show_gallery();
    c.arrange();
    open(project);
    ASSERT_TRUE(wait_until([this] { return shell->published_copy_checks_running() == 0; })) << c.what;
    EXPECT_EQ(record_on_disk(project).has_value(), c.kept) << c.what;
    EXPECT_EQ(button()->text(), c.kept ? "Update" : "Publish") << c.what;
  }
}

TEST_F(DeletedOnSiteTest, AStoppedSiteKeepsTheRecord) {
  shell->show_gallery();
  world.site->stop();
  open(project);
  ASSERT_TRUE(wait_until([this] { return shell->published_copy_checks_running() == 0; }));
  EXPECT_TRUE(record_on_disk(project));
  EXPECT_EQ(button()->text(), "Update");
}

// A listener that takes connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PublishShellTest, ClosingTheWindowStopsARunningCheckAndUpload) {
  // The check: a site that never answers; the shell goes away while it waits.
  SilentListener silent;
  make_shell(true, silent.base_url());
  projects::Project project = world.make_project("Kart", 1);
  project = projects::set_published_to(project, Json{{"site_base_url", silent.base_url()}, {"slug", "kart"}});
  open(project);
  EXPECT_EQ(shell->published_copy_checks_running(), 1);
  shell.reset();
  EXPECT_TRUE(record_on_disk(project));

  // The upload: a large package on its way to the site when the window closes.
  make_shell(true);
  const projects::Project big = world.make_project("Big", 1, 96ull << 20);
  open(big);
  shell->on_publish_dialog = [&](PublishDialog& dialog) {
    fill_publish(dialog);
    return true;
  };
  button()->click();
  ASSERT_TRUE(shell->publish_running());
  ASSERT_TRUE(wait_until([&] { return !world.temp_leftovers().empty(); }));
  shell.reset();
  // Whatever point it reached, nothing is left behind and nothing more arrives.
  EXPECT_TRUE(world.temp_leftovers().empty());
  drain_events();
  EXPECT_TRUE(messages.messages.empty());
}

}  // namespace
}  // namespace ldv::ui
