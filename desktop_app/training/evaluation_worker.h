#pragma once
// Evaluates a saved model on its thread and writes evaluation.json and evaluation.html beside the
// model file. One worker per evaluation; the GUI moves it to a QThread and calls run() there.
#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <vector>

namespace ldv::models::v1 {
struct EvaluationOptions;
}

namespace ldv::training {

class EvaluationWorker : public QObject {
  Q_OBJECT
 public:
  // Empty `dataset_dirs`: the datasets the model was trained on (their validation tails).
  EvaluationWorker(std::filesystem::path model_path, std::vector<std::filesystem::path> dataset_dirs,
                   QObject* parent = nullptr);

  // Only sets a flag; the evaluation stops at its next batch. Callable from any thread.
  void request_stop() { stop_requested_ = true; }
  bool stop_requested() const { return stop_requested_; }

  // Called on the worker's thread with the options just before the evaluation starts; tests hand
  // in a stand-in for the backbone here.
  std::function<void(models::v1::EvaluationOptions&)> configure;

 public slots:
  void run();

 signals:
  void status(const QString& line);
  void progress(int percent);
  void finished(const QString& json_path, const QString& html_path);
  void failed(const QString& message);

 private:
  std::filesystem::path model_path_;
  std::vector<std::filesystem::path> dataset_dirs_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace ldv::training
