// The shell: opening projects, the busy rule, navigation, and the update check result.
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>

#include "desktop_app/projects/project_gallery_page.h"
#include "desktop_app/projects/project_workspace.h"
#include "desktop_app/ui/kit/loading_page.h"
#include "desktop_app/ui/shell/app_shell.h"
#include "desktop_app/ui/shell/main_window.h"
#include "desktop_app/ui/shell/sidebar.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::drain_events;
using test::FakeTabs;
using test::MessageRecorder;
using test::ProjectsRoot;

// Records update dialog requests instead of opening a dialog.
class RecordingShell : public AppShell {
 public:
  using AppShell::AppShell;
  struct Request {
    QString version;
    QString patch_notes;
    bool blocking;
  };
  std::vector<Request> update_dialogs;

 protected:
  void show_update_dialog(const QString& version, const QString& patch_notes, bool blocking) override {
    update_dialogs.push_back({version, patch_notes, blocking});
  }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = root.create("Alpha");
    beta = root.create("Beta");
    played = root.create_inference_only("Played");
    shell = std::make_unique<RecordingShell>(root.path());
    shell->set_workspace_tab_factory(tabs.factory());
  }

  void open(const projects::Project& project) {
    shell->open_project(project);
    drain_events();
  }
  QWidget* current_page() const { return shell->stack()->currentWidget(); }

  MessageRecorder messages;
  ProjectsRoot root;
  FakeTabs tabs;
  projects::Project alpha, beta, played;
  std::unique_ptr<RecordingShell> shell;
};

TEST_F(ShellTest, StartsOnTheGalleryWithTheProjectsListed) {
  EXPECT_EQ(current_page(), shell->gallery());
  EXPECT_EQ(shell->stack()->count(), 3);
  EXPECT_EQ(shell->sidebar()->mode(), QString("general"));
  EXPECT_TRUE(shell->sidebar()->manage_button()->isChecked());
  EXPECT_FALSE(shell->sidebar()->public_button()->isHidden());  // the catalog is offered
  EXPECT_EQ(shell->active_operation(), QString());
  std::unique_ptr<QMenu> menu(shell->sidebar()->build_project_menu());
  EXPECT_EQ(menu->actions().size(), 5);  // three projects, separator, new project
}

TEST_F(ShellTest, OpeningShowsTheLoadingPageThenTheWorkspace) {
  shell->open_project(alpha);
  const QString loading = QString::fromUtf8("Loading Alpha\u2026");
  EXPECT_EQ(current_page(), shell->loading_page());
  EXPECT_EQ(shell->loading_page()->message(), loading);
  EXPECT_EQ(shell->sidebar()->mode(), QString("project"));
  EXPECT_EQ(shell->sidebar()->switcher()->text(), QString("Alpha  v1"));
  EXPECT_FALSE(shell->sidebar()->status_row()->isHidden());
  EXPECT_EQ(shell->sidebar()->status_text()->text(), loading);
  EXPECT_EQ(shell->workspace(), nullptr);

  drain_events();
  ASSERT_NE(shell->workspace(), nullptr);
  EXPECT_EQ(current_page(), shell->workspace());
  EXPECT_EQ(shell->workspace()->project().root, alpha.root);
  EXPECT_TRUE(shell->sidebar()->nav_button(ProjectWorkspace::RECORDING_INDEX)->isChecked());
  EXPECT_TRUE(shell->sidebar()->status_row()->isHidden());
  // A full project shows the Publish button, disabled until it has a saved model.
  EXPECT_FALSE(shell->sidebar()->publish_wrapper()->isHidden());
  EXPECT_FALSE(shell->sidebar()->publish_button()->isEnabled());
}

TEST_F(ShellTest, WorkspaceStatusReachesTheSidebar) {
  open(alpha);
  emit tabs.training->activity_status_changed("Epoch 2/10");
  EXPECT_FALSE(shell->sidebar()->status_row()->isHidden());
  EXPECT_EQ(shell->sidebar()->status_text()->text(), QString("Epoch 2/10"));
  emit tabs.training->activity_status_changed("");
  EXPECT_TRUE(shell->sidebar()->status_row()->isHidden());
}

TEST_F(ShellTest, SidebarNavigationDrivesTheWorkspacePages) {
  open(alpha);
  shell->sidebar()->nav_button(0)->click();
  EXPECT_EQ(shell->workspace()->current_index(), 0);
  // From the gallery, navigation brings the hidden workspace back.
  shell->show_gallery();
  emit shell->sidebar()->nav_selected(2);
  EXPECT_EQ(current_page(), shell->workspace());
  EXPECT_EQ(shell->workspace()->current_index(), 2);
}

TEST_F(ShellTest, InferenceOnlyProjectShowsOnlyInferenceAndIgnoresIndices) {
  open(played);
  Sidebar* sidebar = shell->sidebar();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sidebar->nav_button(i)->isHidden()) << i;
  EXPECT_FALSE(sidebar->nav_button(3)->isHidden());
  EXPECT_TRUE(sidebar->nav_button(3)->isChecked());
  for (int index : {0, 1, 2, 3, 9}) {
    emit sidebar->nav_selected(index);
    EXPECT_EQ(shell->workspace()->stack()->currentIndex(), 0);
    EXPECT_EQ(shell->workspace()->current_index(), 3);
  }
}

TEST_F(ShellTest, BusyWorkspaceRefusesEveryWayOut) {
  struct Case {
    const char* operation;
    std::function<void(AppShell&, const projects::Project&)> leave;
    const char* text;
  };
  const Case cases[] = {
      {"recording", [](AppShell& s, const projects::Project&) { s.sidebar()->manage_button()->click(); },
       "Stop recording before returning to the project list."},
      {"training", [](AppShell& s, const projects::Project&) { s.sidebar()->back_button()->click(); },
       "Stop training before returning to the project list."},
      {"inference", [](AppShell& s, const projects::Project&) { s.show_public_catalog(); },
       "Stop inference before leaving the project."},
      {"recording", [](AppShell& s, const projects::Project& other) { s.open_project(other); },
       "Stop recording before switching projects."},
  };
  open(alpha);
  ProjectWorkspace* workspace = shell->workspace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    messages.messages.clear();
    tabs.recording->running = QString(c.operation) == "recording";
    tabs.training->running = QString(c.operation) == "training";
    tabs.inference->running = QString(c.operation) == "inference";
    c.leave(*shell, beta);
    drain_events();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].kind, MessageKind::Warning);
    EXPECT_EQ(messages.messages[0].title, QString("Project Is Busy"));
    EXPECT_EQ(messages.messages[0].text, QString(c.text));
    EXPECT_EQ(shell->workspace(), workspace);
    EXPECT_EQ(current_page(), workspace);
    EXPECT_EQ(shell->sidebar()->mode(), QString("project"));
  }
  EXPECT_EQ(tabs.builds, 1);
}

TEST_F(ShellTest, CatalogImportsAndOpenRequestsOpenTheProject) {
  auto* catalog = qobject_cast<PublicWebCatalogPage*>(shell->catalog_page());
  ASSERT_NE(catalog, nullptr);
  ASSERT_TRUE(shell->show_public_catalog());
  emit catalog->import_succeeded(beta);
  drain_events();
  ASSERT_NE(shell->workspace(), nullptr);
  EXPECT_EQ(shell->workspace()->project().root, beta.root);

  ASSERT_TRUE(shell->show_public_catalog());
  emit catalog->open_project_requested(alpha);
  drain_events();
  ASSERT_NE(shell->workspace(), nullptr);
  EXPECT_EQ(shell->workspace()->project().root, alpha.root);
}

TEST_F(ShellTest, LeavingKeepsTheWorkspaceUntilAnotherProjectOpens) {
  open(alpha);
  QPointer<ProjectWorkspace> first = shell->workspace();
  ASSERT_TRUE(shell->show_gallery());
  EXPECT_EQ(current_page(), shell->gallery());
  EXPECT_EQ(shell->sidebar()->switcher()->text(), QString("No project"));
  drain_events();
  EXPECT_FALSE(first.isNull());
  EXPECT_EQ(shell->workspace(), first.data());

  ASSERT_TRUE(shell->show_public_catalog());
  EXPECT_EQ(current_page(), shell->catalog_page());
  EXPECT_TRUE(shell->sidebar()->public_button()->isChecked());

  open(beta);
  EXPECT_TRUE(first.isNull());
  ASSERT_NE(shell->workspace(), nullptr);
  EXPECT_EQ(shell->workspace()->project().root, beta.root);
  EXPECT_EQ(shell->stack()->count(), 4);
}

TEST_F(ShellTest, SwitcherIgnoresTheOpenProjectButTheGalleryRebuildsIt) {
  open(alpha);
  ProjectWorkspace* workspace = shell->workspace();
  emit shell->sidebar()->project_switch_requested(alpha);
  drain_events();
  EXPECT_EQ(shell->workspace(), workspace);
  EXPECT_EQ(current_page(), workspace);
  EXPECT_EQ(tabs.builds, 1);

  emit shell->gallery()->open_project_requested(alpha);
  drain_events();
  EXPECT_EQ(tabs.builds, 2);
  EXPECT_EQ(current_page(), shell->workspace());

  emit shell->sidebar()->project_switch_requested(beta);
  drain_events();
  EXPECT_EQ(tabs.builds, 3);
  EXPECT_EQ(shell->workspace()->project().root, beta.root);
}

TEST_F(ShellTest, LeavingBeforeTheWorkspaceIsBuiltCancelsTheOpen) {
  shell->open_project(alpha);
  shell->show_gallery();
  drain_events();
  EXPECT_EQ(shell->workspace(), nullptr);
  EXPECT_EQ(current_page(), shell->gallery());
  EXPECT_EQ(tabs.builds, 0);
}

TEST_F(ShellTest, UpdateCheckResult) {
  shell->set_site_base_url("https://site.example//");
  shell->handle_update_check_result(QVariant());
  shell->handle_update_check_result(QVariant(QStringList{"1.0.0"}));
  EXPECT_FALSE(shell->available_update().has_value());
  EXPECT_TRUE(shell->sidebar()->update_button()->isHidden());
  shell->sidebar()->update_button()->click();  // nothing remembered: nothing opens
  EXPECT_TRUE(shell->update_dialogs.empty());

  shell->handle_update_check_result(QVariantMap{{"version", "0.2.0"}, {"is_required", false}});
  EXPECT_FALSE(shell->sidebar()->update_button()->isHidden());
  EXPECT_TRUE(shell->update_dialogs.empty());
  shell->sidebar()->update_button()->click();
  ASSERT_EQ(shell->update_dialogs.size(), 1u);
  EXPECT_EQ(shell->update_dialogs[0].version, QString("0.2.0"));
  EXPECT_EQ(shell->update_dialogs[0].patch_notes, QString("https://site.example/patch-notes/"));
  EXPECT_FALSE(shell->update_dialogs[0].blocking);

  shell->handle_update_check_result(QVariantMap{{"version", "0.3.0"}, {"is_required", true}});
  ASSERT_EQ(shell->update_dialogs.size(), 2u);
  EXPECT_EQ(shell->update_dialogs[1].version, QString("0.3.0"));
  EXPECT_TRUE(shell->update_dialogs[1].blocking);
}

TEST(MainWindowTest, CloseIsRefusedWhileTheProjectIsBusy) {
  MessageRecorder messages;
  ProjectsRoot root;
  const projects::Project alpha = root.create("Alpha");
  FakeTabs tabs;
  MainWindow window(root.path());
  EXPECT_EQ(window.windowTitle(), QString("Ludovane"));
  window.shell()->set_workspace_tab_factory(tabs.factory());
  window.shell()->open_project(alpha);
  drain_events();
  window.show();

  tabs.recording->running = true;
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, QString("Project Is Busy"));
  EXPECT_EQ(messages.messages[0].text, QString("Stop recording before closing."));

  tabs.recording->running = false;
  EXPECT_TRUE(window.close());
  EXPECT_EQ(messages.messages.size(), 1u);
}

}  // namespace
}  // namespace ldv::ui
