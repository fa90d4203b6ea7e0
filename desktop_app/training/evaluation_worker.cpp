#include "desktop_app/training/evaluation_worker.h"

#include <exception>
#include <stdexcept>

#include "common/fs.h"
#include "models/v1/evaluation/evaluator.h"

namespace ldv::training {
namespace fs = std::filesystem;

namespace {

// Thrown from the progress callback to leave the evaluation between batches.
struct EvaluationStopped : std::runtime_error {
  EvaluationStopped() : std::runtime_error("Evaluation stopped.") {}
};

QString qpath(const fs::path& path) { return QString::fromStdString(path_text(path)); }

}  // namespace

EvaluationWorker::EvaluationWorker(fs::path model_path, std::vector<fs::path> dataset_dirs, QObject* parent)
    : QObject(parent), model_path_(std::move(model_path)), dataset_dirs_(std::move(dataset_dirs)) {}

void EvaluationWorker::run() {
  try {
    models::v1::EvaluationOptions options;
    options.dataset_dirs = dataset_dirs_;
    options.status = [this](const std::string& line) { emit status(QString::fromStdString(line)); };
    int last_percent = -1;
    options.progress = [this, &last_percent](std::int64_t done, std::int64_t total) {
      if (stop_requested_) throw EvaluationStopped();
      const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
      if (percent != last_percent) {
        last_percent = percent;
        emit progress(percent);
      }
    };
    if (configure) configure(options);
    if (stop_requested_) throw EvaluationStopped();

    const Json report = models::v1::evaluate_model(model_path_, options);
    if (stop_requested_) throw EvaluationStopped();
    const fs::path dir = model_path_.parent_path();
    const fs::path json_path = dir / models::v1::EVALUATION_JSON_FILENAME;
    const fs::path html_path = dir / models::v1::EVALUATION_HTML_FILENAME;
    models::v1::write_evaluation_files(report, json_path, html_path);
    emit finished(qpath(json_path), qpath(html_path));
  } catch (const EvaluationStopped& stopped) {
    emit failed(QString::fromUtf8(stopped.what()));
  } catch (const std::exception& error) {
    emit failed(QString::fromUtf8(error.what()));
  }
}

}  // namespace ldv::training
