// Tensor headers come before Qt's: Qt defines "slots" as a macro.
#include "models/v1/features/torch_runtime.h"
#include "models/v1/inference/inference_keybinds.h"
#include "models/v1/inference/live_runtime.h"
#include "models/v1/inference/thresholds.h"
#include "models/v1/training/loop/device.h"
#include "runtime/live/live_loop.h"

#include "desktop_app/inference/worker.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "common/errors.h"
#include "common/fs.h"
#include "desktop_app/recording/worker.h"
#include "desktop_app/utils/formatting.h"
#include "desktop_app/utils/keys.h"
#include "recorder/keybinds_io.h"

namespace ldv::inference {
namespace fs = std::filesystem;

namespace {

// The shortest text that reads back as the same number: 400.0 -> "400", 437.5 -> "437.5".
std::string shortest_number(double value) {
  char buffer[64];
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
  }
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

// The loop reports how it ended as its last status line too; the screen takes that text from
// `finished`, so it is not passed on twice.
bool is_end_text(const std::string& text) {
  return text == "Inference stopped." || text == "Inference was stopped before the agent became active.";
}

}  // namespace

std::string mouse_scale_status(double scale_x, double scale_y, std::optional<long long> max_delta_per_frame) {
  const std::string clamp = max_delta_per_frame ? "delta <= " + std::to_string(*max_delta_per_frame) + "px/frame"
                                                : std::string("no extra per-frame clamp");
  return "Mouse regression scale: x=" + shortest_number(scale_x) + "px, y=" + shortest_number(scale_y) + "px; " +
         clamp + ".";
}

InferenceWorker::InferenceWorker(InferenceJob job, InferenceWorkerHooks hooks, QObject* parent)
    : QObject(parent), job_(std::move(job)), hooks_(std::move(hooks)) {}

InferenceWorker::~InferenceWorker() = default;

void InferenceWorker::stop() {
  stop_requested_.store(true);
  std::lock_guard<std::mutex> lock(loop_mutex_);
  if (loop_) loop_->stop();
}

void InferenceWorker::emit_status(const std::string& text) { emit status(QString::fromStdString(text)); }

void InferenceWorker::run() {
  try {
    std::unique_ptr<models::v1::LiveInferenceRuntime> runtime;
    try {
      models::v1::prepare_torch_runtime();
      auto [training, unused] = recorder::normalize_keybinds_to_current_platform(job_.training_keybinds);
      auto [keybinds, unresolved] = recorder::normalize_keybinds_to_current_platform(job_.inference_keybinds);
      if (!unresolved.empty()) {
        std::string names;
        for (const auto& [section, key] : unresolved) names += (names.empty() ? "" : ", ") + section + "/" + key;
        emit_status("Warning: " + std::to_string(unresolved.size()) +
                    " keybind(s) could not be mapped to this platform and will be skipped: " + names +
                    ". Re-capture them in the Keybinds tab.");
      }
      emit_status("Validating inference keybinds.");
      models::v1::validate_inference_keybinds(training, keybinds);
      emit_status("Resolving device '" + job_.device_name + "'.");
      const c10::Device device = models::v1::resolve_device(job_.device_name, "inference");
      emit_status("Loading trained model " + formatting::relative_to_base(job_.config_base_dir, job_.checkpoint_path) +
                  ".");
      models::v1::LiveRuntimeOptions options;
      options.config_base_dir = job_.config_base_dir;
      options.binary_thresholds = models::v1::binary_thresholds_to_json(job_.thresholds);
      options.status = [this](const std::string& text) { emit_status(text); };
      runtime = hooks_.make_runtime ? hooks_.make_runtime(job_.checkpoint_path, keybinds, device, options)
                                    : models::v1::LiveInferenceRuntime::from_checkpoint(job_.checkpoint_path,
                                                                                        keybinds, device, options);
      const auto limit = runtime->max_mouse_delta_per_frame();
      emit_status(mouse_scale_status(runtime->mouse_norm_abs_max_x(), runtime->mouse_norm_abs_max_y(),
                                     limit ? std::optional<long long>(*limit) : std::nullopt));
    } catch (const std::exception& cause) {
      std::throw_with_nested(RuntimeError(std::string("Inference failed to start: ") + cause.what()));
    }

    runtime::LiveLoopOptions options;
    options.window_id = job_.window_id;
    options.window_label = job_.window_label.empty() ? job_.window_id : job_.window_label;
    options.countdown_s = job_.countdown_s;
    options.pause_key = job_.pause_key;
    if (job_.pause_key) options.pause_key_label = keys::key_label(*job_.pause_key);
    options.capabilities = job_.capabilities;
    options.pace = job_.pace;
    options.status = [this](const std::string& text) {
      if (!is_end_text(text)) emit_status(text);
    };
    options.frame = [this](std::int64_t frames, double seconds, std::int64_t actions) {
      emit frame(static_cast<qlonglong>(frames), seconds, static_cast<qlonglong>(actions));
    };
    options.paused_changed = [this](bool paused) { emit paused_changed(paused); };
    runtime::LiveLoop loop(*runtime, std::move(options));
    if (hooks_.prepare_loop) hooks_.prepare_loop(loop);
    {
      std::lock_guard<std::mutex> lock(loop_mutex_);
      loop_ = &loop;
      if (stop_requested_.load()) loop.stop();
    }
    struct Forget {
      InferenceWorker& worker;
      ~Forget() {
        std::lock_guard<std::mutex> lock(worker.loop_mutex_);
        worker.loop_ = nullptr;
      }
    } forget{*this};
    const runtime::LiveLoopResult result = loop.run();
    emit finished(QString::fromStdString(result.finished));
  } catch (...) {
    const std::string text = recording::error_diagnostic_text(std::current_exception());
    std::cerr << "[inference] crashed during startup or run:\n" << text << std::endl;
    emit error(QString::fromStdString(text));
  }
}

}  // namespace ldv::inference
