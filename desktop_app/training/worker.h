#pragma once
// The training screen's worker: runs one training run on its own thread and reports to the GUI
// thread through queued signals. Never reused: one worker per run.
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "project_system/projects.h"

namespace ldv::models::v1 {
struct TrainingControl;
struct TrainingSessionOptions;
}

namespace ldv::training {

class TrainingWorker : public QObject {
  Q_OBJECT
 public:
  TrainingWorker(projects::Project project, std::filesystem::path config_path,
                 std::optional<std::filesystem::path> resume_checkpoint, QObject* parent = nullptr);
  ~TrainingWorker() override;

  // Both only set a flag and return at once; callable from any thread.
  void request_stop();
  void request_save_and_stop();

 public slots:
  void run();

 signals:
  void status(const QString& line);
  void progress(int percent);
  void loss_point(qlonglong completed, qlonglong total, double loss);
  void val_loss_point(qlonglong completed, qlonglong total, double loss);
  void checkpoint_saved(const QString& path, qlonglong epoch, double train_loss);
  void finished(const QString& message, const QString& path, const QVariantMap& summary);
  void stopped(const QString& message);
  void error(const QString& report);

 private:
  projects::Project project_;
  std::filesystem::path config_path_;
  std::optional<std::filesystem::path> resume_checkpoint_;
  std::unique_ptr<models::v1::TrainingControl> control_;

 public:
  // Called on the worker's thread with the run's options just before it starts; tests hand in a
  // stand-in for the backbone here.
  std::function<void(models::v1::TrainingSessionOptions&)> configure_session;
};

}  // namespace ldv::training
