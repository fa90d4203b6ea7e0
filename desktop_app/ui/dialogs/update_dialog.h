#pragma once
// "Available update": announces a release, downloads and installs it on a worker thread with
// progress, then ends this process so that only the newly started version remains. In blocking
// mode (a required update) it cannot be dismissed; while installing nothing can dismiss it.
#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

#include "desktop_app/services/updater/updater.h"

class QCloseEvent;
class QShowEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

namespace ldv::ui {

class UpdateDialog : public QDialog {
  Q_OBJECT
 public:
  // Downloads and installs on the worker thread, reporting (downloaded, expected); returns once
  // the new version has been started, throws on failure.
  using Installer = std::function<void(const updater::UpdateProgress& progress, const std::atomic<bool>& stop)>;

  UpdateDialog(const QString& version, const QString& patch_notes_url, bool blocking, QWidget* parent = nullptr);
  // Stops and joins a running installation (only reached when the window goes away with it).
  ~UpdateDialog() override;

  // Default: download_and_apply with the site configuration from the environment.
  void set_installer(Installer installer) { installer_ = std::move(installer); }
  // Ends the process after a successful installation; default: at once, without clean-up.
  void set_exit_hook(std::function<void(int status)> hook) { exit_hook_ = std::move(hook); }
  // "Quit" after a failed required update; default: the application quits.
  void set_quit_hook(std::function<void()> hook) { quit_hook_ = std::move(hook); }
  // The running operation ("recording", "training", "inference") that installing must not end;
  // empty when none. A successful update ends the process at once.
  void set_busy_check(std::function<QString()> check) { busy_check_ = std::move(check); }

  bool blocking() const { return blocking_; }
  bool installing() const { return installing_; }

  QLabel* heading_label() const { return heading_label_; }
  QLabel* required_label() const { return required_label_; }        // null unless blocking
  QLabel* patch_notes_label() const { return patch_notes_label_; }  // null without an address
  QProgressBar* progress_bar() const { return progress_bar_; }
  QLabel* status_label() const { return status_label_; }
  QPushButton* later_button() const { return later_button_; }  // null when blocking
  QPushButton* update_button() const { return update_button_; }
  QPushButton* quit_button() const { return quit_button_; }    // null unless blocking

 public slots:
  // "Update now".
  void start_update();
  // Ignored while blocking or installing.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void show_progress(std::uint64_t downloaded, std::uint64_t expected);
  void finish(bool ok, const QString& message);
  void set_status(const QString& text);
  void grow_to_fit();

  bool blocking_ = false;
  QString patch_notes_url_;
  bool installing_ = false;
  bool leaving_ = false;  // "Quit": the one way out of a blocking dialog
  Installer installer_;
  std::function<void(int)> exit_hook_;
  std::function<void()> quit_hook_;
  std::function<QString()> busy_check_;
  std::atomic<bool> stop_{false};
  QThread* worker_ = nullptr;

  QLabel* heading_label_ = nullptr;
  QLabel* required_label_ = nullptr;
  QLabel* patch_notes_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QLabel* status_label_ = nullptr;
  QPushButton* later_button_ = nullptr;
  QPushButton* update_button_ = nullptr;
  QPushButton* quit_button_ = nullptr;
};

// "Downloading… {done} / {total} MB" (MB = 1048576 bytes, one decimal).
QString download_progress_text(std::uint64_t downloaded, std::uint64_t expected);

}  // namespace ldv::ui
