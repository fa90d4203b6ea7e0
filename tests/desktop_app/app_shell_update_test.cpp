// The shell's side of application updates: the real update dialog in the right mode, "Update now"
// held back by the busy rule, and no update check at all in a build that cannot update.
#include <QLabel>
#include <QPushButton>

#include "desktop_app/ui/dialogs/update_dialog.h"
#include "desktop_app/ui/shell/app_shell.h"
#include "desktop_app/ui/shell/sidebar.h"
#include "shell_test_support.h"

namespace ldv::ui {
namespace {

using test::drain_events;
using test::FakeTabs;
using test::MessageRecorder;
using test::ProjectsRoot;

// Instead of running the dialog modally, lets the test act on it while it is open.
class DialogShell : public AppShell {
 public:
  using AppShell::AppShell;
  std::function<void(UpdateDialog&)> on_dialog;
  int dialogs = 0;

 protected:
  void exec_app_update_dialog(UpdateDialog& dialog) override {
    ++dialogs;
    if (on_dialog) on_dialog(dialog);
  }
};

TEST(ShellUpdates, RequiredUpdateOpensTheBlockingDialogAndTheBusyRuleHoldsUpdateNow) {
  MessageRecorder messages;
  ProjectsRoot root;
  FakeTabs tabs;
  DialogShell shell(root.path());
  shell.set_workspace_tab_factory(tabs.factory());
  shell.set_site_base_url("https://site.example/");
  // A development build: installing would fail with "Updates are not available in this build."
  updater::UpdaterEnvironment env;
  env.packaged = false;
  shell.set_update_environment(env);
  shell.open_project(root.create("Alpha"));
  drain_events();
  tabs.recording->running = true;

  bool seen = false;
  shell.on_dialog = [&](UpdateDialog& dialog) {
    seen = true;
    EXPECT_TRUE(dialog.blocking());
    EXPECT_EQ(dialog.later_button(), nullptr);
    EXPECT_EQ(dialog.heading_label()->text(), QString("Version 0.3.0 is available"));
    ASSERT_NE(dialog.patch_notes_label(), nullptr);
    EXPECT_TRUE(dialog.patch_notes_label()->text().contains("https://site.example/patch-notes/"));

    dialog.update_button()->click();
    EXPECT_FALSE(dialog.installing());
    EXPECT_EQ(dialog.status_label()->text(), QString("Stop recording before updating."));

    tabs.recording->running = false;
    dialog.update_button()->click();
    EXPECT_TRUE(dialog.installing());
    for (int i = 0; i < 2000 && dialog.installing(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(dialog.status_label()->text(), QString("Update failed: Updates are not available in this build."));
  };
  shell.handle_update_check_result(QVariantMap{{"version", "0.3.0"}, {"is_required", true}});
  EXPECT_TRUE(seen);
  EXPECT_EQ(shell.dialogs, 1);
  EXPECT_TRUE(messages.messages.empty());

  // The sidebar button opens the same update as optional.
  shell.on_dialog = [](UpdateDialog& dialog) {
    EXPECT_FALSE(dialog.blocking());
    EXPECT_NE(dialog.later_button(), nullptr);
  };
  shell.sidebar()->update_button()->click();
  EXPECT_EQ(shell.dialogs, 2);
}

TEST(ShellUpdates, ABuildThatCannotUpdateNeverStartsTheCheck) {
  ProjectsRoot root;
  DialogShell shell(root.path());
  // The test program is a development build.
  EXPECT_FALSE(shell.start_update_check());
  updater::UpdaterEnvironment env;
  env.packaged = true;  // but no trust anchor and no installation
  shell.set_update_environment(env);
  EXPECT_FALSE(shell.start_update_check());
}

}  // namespace
}  // namespace ldv::ui
