#include "desktop_app/recording/worker.h"

#include <QStringList>
#include <chrono>
#include <typeinfo>
#include <utility>

#include "common/errors.h"
#include "common/fs.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace ldv::recording {
namespace {

std::string kind_of(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return error_kind_name(ours->kind());
  const char* raw = typeid(error).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return raw;
}

void append_causes(std::string& text, const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += "\n  caused by: " + kind_of(cause) + ": " + cause.what();
    append_causes(text, cause);
  } catch (...) {
    text += "\n  caused by: an unknown error";
  }
}

}  // namespace

RecordFunction default_record_function() {
  return [](const recorder::RecordDatasetOptions& options) { return recorder::record_dataset(options); };
}

QString unmapped_keys_warning(const std::vector<recorder::UnresolvedKey>& unresolved) {
  QStringList names;
  for (const auto& [section, key] : unresolved) {
    names << QString::fromStdString(section) + "/" + QString::fromStdString(key);
  }
  return QStringLiteral(
             "Warning: %1 keybind(s) could not be mapped to this platform and will not match live input: %2. "
             "Re-capture them in the Keybinds tab.")
      .arg(unresolved.size())
      .arg(names.join(", "));
}

std::string error_diagnostic_text(const std::exception& error) {
  std::string text = kind_of(error) + ": " + error.what();
  append_causes(text, error);
  return text;
}

std::string error_diagnostic_text(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_diagnostic_text(e);
  } catch (...) {
    return "Unknown error";
  }
}

recorder::RecordDatasetOptions record_options_for(const RecordJob& job, const recorder::KeybindList& translated,
                                                  const recorder::StopEvent* stop) {
  recorder::RecordDatasetOptions options;
  options.window_name = job.window_label.toStdString();
  if (!job.window_id.isEmpty()) options.window_id = job.window_id.toStdString();
  options.save_path = job.save_path;
  options.exit_key = input::KeyboardKey(job.toggle_key);
  options.keybind_definitions = translated;
  options.stop_event = stop;
  options.start_delay = job.start_delay;
  options.mouse_norm_abs_max_x = job.mouse_norm_abs_max_x;
  options.mouse_norm_abs_max_y = job.mouse_norm_abs_max_y;
  options.gamepad_joystick_index = job.gamepad_index;
  return options;
}

RecordWorker::RecordWorker(RecordJob job, RecordFunction record, QObject* parent)
    : QObject(parent), job_(std::move(job)), record_(record ? std::move(record) : default_record_function()) {}

void RecordWorker::stop() { stop_->store(true); }

void RecordWorker::run() {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  try {
    auto [translated, unresolved] = recorder::normalize_keybinds_to_current_platform(job_.keybinds);
    if (!unresolved.empty()) emit status(unmapped_keys_warning(unresolved));
    recorder::RecordDatasetOptions options = record_options_for(job_, translated, stop_.get());
    options.status_callback = [this](const std::string& text) { emit status(QString::fromStdString(text)); };
    options.frame_callback = [this](std::int64_t kept, double seconds) {
      emit frame(static_cast<qint64>(kept), seconds);
    };
    const recorder::RecordDatasetResult result = record_(options);
    emit finished(QString::fromStdString(path_text(job_.save_path)), static_cast<qint64>(result.kept_samples),
                  elapsed());
  } catch (...) {
    emit error(QString::fromStdString(error_diagnostic_text(std::current_exception())));
  }
}

}  // namespace ldv::recording
