// The application update dialog: both modes as drawn, what may dismiss it, progress (also without
// a known size), failure with retry (and Quit for a required update), the delayed exit after
// success through a hook, and "Update now" refused while the workspace is busy.
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/desktop_app/support/widget_shot.h"

#include "desktop_app/services/updater/updater_error.h"
#include "desktop_app/theme.h"
#include "desktop_app/ui/dialogs/update_dialog.h"

namespace ldv::ui {
namespace {

// Runs events until `done` holds; the bound is a safety net, never a timing goal.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An installer the test steps through: it reports what it is told and ends when released.
class ScriptedInstaller {
 public:
  UpdateDialog::Installer installer() {
    return [this](const updater::UpdateProgress& progress, const std::atomic<bool>&) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++calls_;
      cv_.notify_all();
      while (true) {
        cv_.wait(lock, [&] { return !steps_.empty(); });
        auto step = std::move(steps_.front());
        steps_.erase(steps_.begin());
        if (!step.first) {
          if (!step.second.empty()) throw updater::UpdaterError(step.second);
          return;
        }
        lock.unlock();
        step.first(progress);
        lock.lock();
      }
    };
  }
  void report(std::uint64_t done, std::uint64_t expected) {
    push({[done, expected](const updater::UpdateProgress& p) { p(done, expected); }, ""});
  }
  // Posted to the GUI thread after everything reported before it.
  void mark(std::atomic<bool>& delivered) {
    push({[&delivered](const updater::UpdateProgress&) {
            QMetaObject::invokeMethod(qApp, [&delivered] { delivered = true; }, Qt::QueuedConnection);
          },
          ""});
  }
  void fail(const std::string& message) { push({nullptr, message}); }
  void succeed() { push({nullptr, ""}); }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  using Step = std::pair<std::function<void(const updater::UpdateProgress&)>, std::string>;
  void push(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
  int calls_ = 0;
};

void press_escape(QWidget* w) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

bool close_is_refused(UpdateDialog& dialog) {
  QCloseEvent event;
  QApplication::sendEvent(&dialog, &event);
  return !event.isAccepted();
}

TEST(UpdateDialog, OptionalModeAsDrawn) {
  UpdateDialog dialog("0.2.0", "https://site.example/patch-notes/", false);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), QString("Available update"));
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.minimumWidth(), 420);
  EXPECT_EQ(dialog.heading_label()->text(), QString("Version 0.2.0 is available"));
  EXPECT_EQ(dialog.required_label(), nullptr);
  ASSERT_NE(dialog.patch_notes_label(), nullptr);
  EXPECT_TRUE(dialog.patch_notes_label()->openExternalLinks());
  EXPECT_TRUE(dialog.patch_notes_label()->text().startsWith("<a href=\"https://site.example/patch-notes/\""));
  EXPECT_TRUE(dialog.patch_notes_label()->text().endsWith(">View patch notes</a>"));
  EXPECT_FALSE(dialog.progress_bar()->isVisible());
  EXPECT_FALSE(dialog.status_label()->isVisible());
  ASSERT_NE(dialog.later_button(), nullptr);
  EXPECT_EQ(dialog.later_button()->text(), QString("Later"));
  EXPECT_EQ(dialog.update_button()->text(), QString("Update now"));
  EXPECT_EQ(dialog.quit_button(), nullptr);
  EXPECT_FALSE(close_is_refused(dialog));

  // Later and Escape reject.
  dialog.show();
  dialog.later_button()->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  dialog.show();
  press_escape(&dialog);
  EXPECT_FALSE(dialog.isVisible());

  UpdateDialog without_notes("0.2.0", "", false);
  EXPECT_EQ(without_notes.patch_notes_label(), nullptr);
}

TEST(UpdateDialog, RequiredModeCannotBeDismissed) {
  UpdateDialog dialog("0.3.0", "https://site.example/patch-notes/", true);
  dialog.show();
  ASSERT_NE(dialog.required_label(), nullptr);
  EXPECT_EQ(dialog.required_label()->text(),
            QString("This is a required update \u2014 the app must be updated to continue."));
  EXPECT_EQ(dialog.later_button(), nullptr);
  EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(dialog.quit_button()->isVisible());  // only after a failed attempt
  press_escape(&dialog);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(close_is_refused(dialog));
  dialog.reject();
  dialog.close();
  EXPECT_TRUE(dialog.isVisible());
}

TEST(UpdateDialog, ProgressFailureRetryAndSuccess) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "required" : "optional");
    ScriptedInstaller script;
    std::vector<int> exits;
    bool quit = false;
    UpdateDialog dialog("0.2.0", "https://site.example/patch-notes/", blocking);
    dialog.set_installer(script.installer());
    dialog.set_exit_hook([&](int status) { exits.push_back(status); });
    dialog.set_quit_hook([&] { quit = true; });
    dialog.show();

    dialog.update_button()->click();
    EXPECT_TRUE(dialog.installing());
    EXPECT_FALSE(dialog.update_button()->isEnabled());
    if (dialog.later_button()) EXPECT_FALSE(dialog.later_button()->isEnabled());
    EXPECT_TRUE(dialog.progress_bar()->isVisible());
    EXPECT_EQ(dialog.progress_bar()->maximum(), 0);
    EXPECT_EQ(dialog.status_label()->text(), QString("Downloading update\u2026"));
    ASSERT_TRUE(wait_until([&] { return script.calls() == 1; }));
    dialog.update_button()->click();  // ignored while installing
    // Nothing dismisses it while it installs, in either mode.
    press_escape(&dialog);
    EXPECT_TRUE(close_is_refused(dialog));
    EXPECT_TRUE(dialog.isVisible());

    // No size known: the bar stays indeterminate.
    std::atomic<bool> delivered{false};
    script.report(4096, 0);
    script.report(2000000, 0);
    script.mark(delivered);
    ASSERT_TRUE(wait_until([&] { return delivered.load(); }));
    EXPECT_EQ(dialog.progress_bar()->maximum(), 0);
    EXPECT_EQ(dialog.status_label()->text(), QString("Downloading update\u2026"));
    script.report(786432, 1572864);
    ASSERT_TRUE(wait_until([&] { return dialog.progress_bar()->maximum() == 100; }));
    EXPECT_EQ(dialog.progress_bar()->value(), 50);
    EXPECT_EQ(dialog.status_label()->text(), QString("Downloading\u2026 0.8 / 1.5 MB"));

    script.fail("Hash of Ludovane-linux-0.2.0.zip does not match");
    ASSERT_TRUE(wait_until([&] { return !dialog.installing(); }));
    EXPECT_EQ(dialog.status_label()->text(), QString("Update failed: Hash of Ludovane-linux-0.2.0.zip does not match"));
    EXPECT_FALSE(dialog.progress_bar()->isVisible());
    EXPECT_EQ(dialog.progress_bar()->maximum(), 100);
    EXPECT_EQ(dialog.progress_bar()->value(), 0);
    EXPECT_TRUE(dialog.update_button()->isEnabled());
    if (blocking) {
      EXPECT_TRUE(dialog.quit_button()->isVisible());
      press_escape(&dialog);
      EXPECT_TRUE(dialog.isVisible());
    } else {
      EXPECT_TRUE(dialog.later_button()->isEnabled());
    }

    // Retry; success ends the process through the hook, once, after the status was shown.
    dialog.update_button()->click();
    if (blocking) EXPECT_FALSE(dialog.quit_button()->isVisible());
    ASSERT_TRUE(wait_until([&] { return script.calls() == 2; }));
    script.succeed();
    ASSERT_TRUE(wait_until([&] { return dialog.status_label()->text() == QString("Update installed \u2014 restarting\u2026"); }));
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(close_is_refused(dialog));
    ASSERT_TRUE(wait_until([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(quit);
  }
}

TEST(UpdateDialog, QuitAfterAFailedRequiredUpdate) {
  ScriptedInstaller script;
  bool quit = false;
  UpdateDialog dialog("0.3.0", "", true);
  dialog.set_installer(script.installer());
  dialog.set_quit_hook([&] { quit = true; });
  dialog.show();
  dialog.update_button()->click();
  ASSERT_TRUE(wait_until([&] { return script.calls() == 1; }));
  script.fail("offline");
  ASSERT_TRUE(wait_until([&] { return !dialog.installing(); }));
  dialog.quit_button()->click();
  EXPECT_TRUE(quit);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(UpdateDialog, UpdateNowIsRefusedWhileTheWorkspaceIsBusy) {
  ScriptedInstaller script;
  QString busy = "recording";
  UpdateDialog dialog("0.2.0", "", false);
  dialog.set_installer(script.installer());
  dialog.set_busy_check([&] { return busy; });
  dialog.show();
  dialog.update_button()->click();
  EXPECT_FALSE(dialog.installing());
  EXPECT_TRUE(dialog.status_label()->isVisible());
  EXPECT_EQ(dialog.status_label()->text(), QString("Stop recording before updating."));
  EXPECT_TRUE(dialog.update_button()->isEnabled());
  QApplication::processEvents();
  EXPECT_EQ(script.calls(), 0);

  busy.clear();
  dialog.update_button()->click();
  EXPECT_TRUE(dialog.installing());
  ASSERT_TRUE(wait_until([&] { return script.calls() == 1; }));
  script.fail("offline");
  ASSERT_TRUE(wait_until([&] { return !dialog.installing(); }));
}

TEST(UpdateDialog, ProgressText) {
  EXPECT_EQ(download_progress_text(0, 1048576), QString("Downloading\u2026 0.0 / 1.0 MB"));
  EXPECT_EQ(download_progress_text(157286400, 209715200), QString("Downloading\u2026 150.0 / 200.0 MB"));
}


// Screenshots for review, only on request: run on an X display with
//   LDV_UPDATE_SHOTS_DIR=DIR QT_QPA_PLATFORM=xcb DISPLAY=:N ldv_desktop_support_tests --gtest_filter='*UpdateDialogScreenshots*'
// Optional, required, downloading and failed, in both themes, captured with `import -window root`.
TEST(UpdateDialogScreenshots, BothThemes) {
  const QByteArray out = qgetenv("LDV_UPDATE_SHOTS_DIR");
  if (out.isEmpty() || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "screenshots not requested";
  QDir().mkpath(QString::fromUtf8(out));
  const auto shoot = [&](QWidget& widget, const QString& name) {
    test::shoot_window(widget, QString::fromUtf8(out), name);
  };
  for (const QString theme : {"dark", "light"}) {
    theme::apply_style(qApp, theme);
    {
      UpdateDialog optional("0.2.0", "https://ludovane.app/patch-notes/", false);
      shoot(optional, "update_optional_" + theme);
    }
    ScriptedInstaller script;
    UpdateDialog required("0.2.0", "https://ludovane.app/patch-notes/", true);
    required.set_installer(script.installer());
    required.set_exit_hook([](int) {});
    shoot(required, "update_required_" + theme);
    required.update_button()->click();
    ASSERT_TRUE(wait_until([&] { return script.calls() == 1; }));
    script.report(44040192, 104857600);
    ASSERT_TRUE(wait_until([&] { return required.progress_bar()->maximum() == 100; }));
    shoot(required, "update_downloading_" + theme);
    script.fail("Hash of Ludovane-linux-0.2.0.zip does not match the signed hash");
    ASSERT_TRUE(wait_until([&] { return !required.installing(); }));
    shoot(required, "update_failed_" + theme);
    required.hide();
  }
}

}  // namespace
}  // namespace ldv::ui
