#pragma once
// The inference screen's worker: on its own thread it prepares the saved model for live play
// (keybinds translated and checked, device resolved, runtime built) and then runs the live loop
// until stopped. Never reused: one worker per run. Ends every run with exactly one of
// `finished` or `error`.
#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_app/domain/checkpoint_runtime_config.h"
#include "game_input/key_codes.h"
#include "recorder/keybinds.h"
#include "runtime/frame_pacing.h"

namespace c10 {
struct Device;
}

namespace ldv::models::v1 {
class LiveInferenceRuntime;
struct LiveRuntimeOptions;
}  // namespace ldv::models::v1

namespace ldv::runtime {
class LiveLoop;
}

namespace ldv::inference {

// Everything one run needs, copied from the screen so later edits there do not reach it.
struct InferenceJob {
  std::filesystem::path checkpoint_path;
  std::string model_version;
  std::filesystem::path config_base_dir;  // the project root
  std::string window_id;
  std::string window_label;
  recorder::KeybindList training_keybinds;
  recorder::KeybindList inference_keybinds;
  domain::ThresholdMap thresholds;
  std::optional<input::KeyCode> pause_key;
  std::string device_name = "cpu";
  double countdown_s = 5.0;
  std::map<std::string, bool> capabilities;  // section name -> active; empty: every section acts
  runtime::PaceMode pace = runtime::PaceMode::Training;
};

// Replaceable parts of a run; empty members mean the real thing. Tests build the runtime with a
// stand-in backbone and give the loop fake input and capture back ends.
struct InferenceWorkerHooks {
  std::function<std::unique_ptr<models::v1::LiveInferenceRuntime>(
      const std::filesystem::path& checkpoint, const recorder::KeybindList& keybinds, const c10::Device& device,
      models::v1::LiveRuntimeOptions& options)>
      make_runtime;
  // Called with the loop just before it runs (LiveLoop::make_input / make_capture).
  std::function<void(runtime::LiveLoop&)> prepare_loop;
};

// "Mouse regression scale: x=400px, y=300px; delta <= 40px/frame." (or "no extra per-frame clamp").
std::string mouse_scale_status(double scale_x, double scale_y, std::optional<long long> max_delta_per_frame);

class InferenceWorker : public QObject {
  Q_OBJECT
 public:
  explicit InferenceWorker(InferenceJob job, InferenceWorkerHooks hooks = {}, QObject* parent = nullptr);
  ~InferenceWorker() override;

  const InferenceJob& job() const { return job_; }

  // Safe from any thread. Before the loop exists the request is kept and handed to it, so a run
  // stopped during start-up ends at the countdown without acting.
  void stop();

 public slots:
  void run();

 signals:
  void status(const QString& text);
  void frame(qlonglong frames, double seconds, qlonglong actions);
  void paused_changed(bool paused);
  void finished(const QString& text);
  void error(const QString& text);

 private:
  void emit_status(const std::string& text);

  InferenceJob job_;
  InferenceWorkerHooks hooks_;
  std::mutex loop_mutex_;
  runtime::LiveLoop* loop_ = nullptr;  // set while the loop runs, guarded by loop_mutex_
  std::atomic<bool> stop_requested_{false};
};

}  // namespace ldv::inference
