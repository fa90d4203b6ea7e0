#pragma once
// The recording worker: a Qt object moved to its own thread whose run() records one dataset
// with record_dataset and reports progress as queued signals. The stop flag is the only state
// another thread writes.
#include <QObject>
#include <QString>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game_input/key_codes.h"
#include "recorder/keybinds.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/record_dataset.h"

namespace ldv::recording {

// What one recording needs; the keybinds are the worker's own validated clone.
struct RecordJob {
  QString window_id;
  QString window_label;
  std::filesystem::path save_path;
  input::KeyCode toggle_key{0};
  recorder::KeybindList keybinds;
  double start_delay = 3.0;
  double mouse_norm_abs_max_x = input::DEFAULT_MOUSE_NORM_ABS_MAX_X;
  double mouse_norm_abs_max_y = input::DEFAULT_MOUSE_NORM_ABS_MAX_Y;
  std::optional<int> gamepad_index;
  std::filesystem::path project_root;
};

// The recording itself; the real one is recorder::record_dataset. Tests run a fake here.
using RecordFunction = std::function<recorder::RecordDatasetResult(const recorder::RecordDatasetOptions&)>;
RecordFunction default_record_function();

// "Warning: {n} keybind(s) could not be mapped to this platform and will not match live input:
// {section/key, ...}. Re-capture them in the Keybinds tab."
QString unmapped_keys_warning(const std::vector<recorder::UnresolvedKey>& unresolved);

// An error as the worker reports it: "{kind}: {message}", then "  caused by: {kind}: {message}"
// lines for the nested causes.
std::string error_diagnostic_text(const std::exception& error);
std::string error_diagnostic_text(std::exception_ptr error);

// The options record_dataset gets for a job (window by id, the toggle key as exit key, default
// quality configuration and capture backend, no mouse debug path). Callbacks are left empty.
recorder::RecordDatasetOptions record_options_for(const RecordJob& job, const recorder::KeybindList& translated,
                                                  const recorder::StopEvent* stop);

class RecordWorker : public QObject {
  Q_OBJECT
 public:
  explicit RecordWorker(RecordJob job, RecordFunction record = {}, QObject* parent = nullptr);

  const RecordJob& job() const { return job_; }
  bool stop_requested() const { return stop_->load(); }
  // The stop flag, shared so that the screen can still set it when the worker may already be
  // gone (its thread deletes it when it ends).
  std::shared_ptr<recorder::StopEvent> stop_flag() const { return stop_; }

 public slots:
  // Ends the recording after the current frame (or the start delay); safe from any thread.
  void stop();
  // The thread's start slot.
  void run();

 signals:
  void status(const QString& text);
  void frame(qint64 kept_frames, double seconds);
  void finished(const QString& path, qint64 kept_frames, double seconds);
  void error(const QString& text);

 private:
  RecordJob job_;
  RecordFunction record_;
  std::shared_ptr<recorder::StopEvent> stop_ = std::make_shared<recorder::StopEvent>(false);
};

}  // namespace ldv::recording
