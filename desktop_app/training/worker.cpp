#include "desktop_app/training/worker.h"

#include <QVariantList>

#include <utility>

#include "common/fs.h"
#include "desktop_app/recording/worker.h"
#include "models/v1/features/torch_runtime.h"
#include "models/v1/training/loop/session.h"

namespace ldv::training {
namespace {

QVariant to_variant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return QVariant::fromValue(static_cast<qlonglong>(value.get<std::int64_t>()));
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(to_variant(item));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (const auto& [key, item] : value.items()) map.insert(QString::fromStdString(key), to_variant(item));
      return map;
    }
    default:
      return {};
  }
}

}  // namespace

TrainingWorker::TrainingWorker(projects::Project project, std::filesystem::path config_path,
                               std::optional<std::filesystem::path> resume_checkpoint, QObject* parent)
    : QObject(parent),
      project_(std::move(project)),
      config_path_(std::move(config_path)),
      resume_checkpoint_(std::move(resume_checkpoint)),
      control_(std::make_unique<models::v1::TrainingControl>()) {}

TrainingWorker::~TrainingWorker() = default;

void TrainingWorker::request_stop() { control_->stop.store(true); }

void TrainingWorker::request_save_and_stop() { control_->save.store(true); }

void TrainingWorker::run() {
  try {
    models::v1::prepare_torch_runtime();
    models::v1::TrainingSessionOptions options;
    options.project_root = project_.root;
    options.model_version = project_.model_version().empty() ? std::string("v1") : project_.model_version();
    options.config_path = config_path_;
    options.resume_checkpoint = resume_checkpoint_;
    if (configure_session) configure_session(options);

    // The worker lives on its own thread, so these emissions reach the GUI thread queued.
    models::v1::TrainingSessionCallbacks callbacks;
    callbacks.status = [this](const std::string& line) { emit status(QString::fromStdString(line)); };
    callbacks.progress = [this](int percent) { emit progress(percent); };
    callbacks.loss_point = [this](std::int64_t completed, std::int64_t total, double loss) {
      emit loss_point(static_cast<qlonglong>(completed), static_cast<qlonglong>(total), loss);
    };
    callbacks.val_loss_point = [this](std::int64_t completed, std::int64_t total, double loss) {
      emit val_loss_point(static_cast<qlonglong>(completed), static_cast<qlonglong>(total), loss);
    };
    callbacks.checkpoint_saved = [this](const std::filesystem::path& path, std::int64_t epoch, double train_loss) {
      emit checkpoint_saved(QString::fromStdString(path_text(path)), static_cast<qlonglong>(epoch), train_loss);
    };

    const models::v1::TrainingSessionResult result = models::v1::run_training_session(options, *control_, callbacks);
    emit finished(QString::fromStdString(result.message), QString::fromStdString(path_text(result.path)),
                  to_variant(result.summary).toMap());
  } catch (const models::v1::TrainingStoppedError& stop) {
    emit stopped(QString::fromUtf8(stop.what()));
  } catch (...) {
    emit error(QStringLiteral("Training failed: ") +
               QString::fromStdString(recording::error_diagnostic_text(std::current_exception())));
  }
}

}  // namespace ldv::training
