#include "models/v1/training/loop/session.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "models/io/checkpoint_reader.h"
#include "models/registry.h"
#include "models/v1/training/config/config_loader.h"
#include "models/v1/training/loop/best_epoch.h"
#include "models/v1/training/loop/calibration.h"
#include "models/v1/training/loop/checkpoint_config.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/device.h"
#include "models/v1/training/loop/epoch.h"
#include "models/v1/training/loop/leftovers.h"
#include "models/v1/training/loop/loss_weights.h"
#include "models/v1/training/loop/model_state.h"
#include "models/v1/training/loop/optimizer.h"
#include "models/v1/training/loop/optimizer_state.h"
#include "models/v1/training/loop/trainer.h"
#include "recorder/keybinds_io.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;

// Raised at a checkpoint-safe point when the user asked to save and stop; caught around the part
// of the run where a manual checkpoint can be written.
struct SaveAndStopRequested {};

// The manual checkpoint's file name stamp: the UTC time without "-" and ":" (20250131T120005Z).
std::string compact_stamp(const std::string& timestamp) {
  std::string out;
  for (char c : timestamp) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::string padded(std::int64_t value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  return text;
}

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

std::string section_parts(const LogMap& log) {
  std::string out;
  for (const auto& [name, value] : log) {
    if (!out.empty()) out += " | ";
    out += name + "=" + format_fixed(value, 3);
  }
  return out;
}

class Session {
 public:
  Session(const TrainingSessionOptions& options, TrainingControl& control, const TrainingSessionCallbacks& callbacks)
      : options_(options), control_(control), callbacks_(callbacks) {}

  TrainingSessionResult run();

 private:
  void status(const std::string& line) const { emit_status(line, callbacks_.status); }
  void progress(int percent) const {
    if (callbacks_.progress) callbacks_.progress(percent);
  }
  // A path as status lines show it: relative to the project root when inside it.
  std::string shown(const fs::path& path) const {
    if (options_.project_root.empty()) return path_text(path);
    const fs::path relative = resolve_path(path).lexically_relative(resolve_path(options_.project_root));
    if (relative.empty() || *relative.begin() == "..") return path_text(path);
    return path_text(relative);
  }

  void raise_if_stop_requested() const {
    if (control_.stop.load()) throw TrainingStoppedError();
  }
  // A pending save request wins over a stop: the run waits for the next safe point to honour it.
  void raise_if_control_requested(bool safe_to_save) {
    if (control_.save.load()) {
      if (safe_to_save) throw SaveAndStopRequested{};
      if (!save_wait_notified_) {
        save_wait_notified_ = true;
        status("[control] Save requested. Waiting for a checkpoint-safe point.");
      }
      return;
    }
    raise_if_stop_requested();
  }

  void offer_earlier_best(torch::nn::Module& model, const fs::path& checkpoint_dir);
  void check_capture_metadata(const TrainingConfig& config);
  void prepare_shards(const TrainingConfig& config);
  void resume(TransformerPolicyModel& model, torch::optim::AdamW& optimizer, CosineSchedule& schedule,
              const c10::Device& device, std::int64_t configured_epochs);
  TrainingSessionResult save_manual_checkpoint(TransformerPolicyModel& model, torch::optim::AdamW& optimizer,
                                               CosineSchedule& schedule, const fs::path& checkpoint_dir,
                                               const Json& config);

  const TrainingSessionOptions& options_;
  TrainingControl& control_;
  const TrainingSessionCallbacks& callbacks_;

  bool save_wait_notified_ = false;
  std::int64_t current_epoch_ = 0;
  std::int64_t current_step_ = 0;
  std::int64_t steps_in_epoch_ = 0;
  std::int64_t completed_epoch_ = 0;
  std::int64_t start_epoch_ = 1;
  double last_train_loss_ = 0.0;
  std::optional<double> last_val_loss_;
  // Lowest end-of-epoch validation loss of the run; empty without validation.
  BestEpochTracker best_;
  // An epoch checkpoint's own validation loss when the run resumed from one: its weights compete.
  std::optional<double> resumed_val_loss_;
  // The best epoch before the resumed one, as the resumed checkpoint recorded it.
  std::optional<BestEpoch> earlier_best_;
  std::int64_t total_frames_ = 0;
  std::map<std::string, std::int64_t> shard_done_;
};

// A resumed run still knows the epoch that did best before it, as long as that epoch's checkpoint
// is there to take the weights from.
void Session::offer_earlier_best(torch::nn::Module& model, const fs::path& checkpoint_dir) {
  const fs::path path = checkpoint_dir / epoch_checkpoint_name(earlier_best_->epoch);
  try {
    const io::ArchiveDict payload = io::load_checkpoint_payload(path);
    const io::ArchiveValue* epoch = payload.find("epoch");
    const io::ArchiveValue* val_loss = payload.find("val_loss");
    // A later run may have written over that epoch's file since.
    if (!epoch || !epoch->is_int() || epoch->as_int() != earlier_best_->epoch || !val_loss ||
        !val_loss->is_number() || val_loss->as_double() != earlier_best_->val_loss) {
      throw ValueError("it is not the checkpoint that was recorded as best");
    }
    best_.observe_saved(earlier_best_->epoch, earlier_best_->val_loss, payload.at("model_state"), model);
  } catch (const std::exception& error) {
    status("[resume] Epoch " + std::to_string(earlier_best_->epoch) + " had the lowest validation loss, but " +
           shown(path) + " could not be used (" + error.what() + "); the best epoch is chosen from epoch " +
           std::to_string(completed_epoch_) + " on.");
  }
}

void Session::check_capture_metadata(const TrainingConfig& config) {
  status("Checking capture metadata.");
  total_frames_ = 0;
  for (const fs::path& dir : config.data.dataset_dirs) {
    const fs::path metadata = dir / "metadata.json";
    if (!fs::exists(metadata)) throw FileNotFoundError(path_text(metadata) + " not found.");
    const Json samples = read_json_file(metadata);
    const std::int64_t count = samples.is_array() ? static_cast<std::int64_t>(samples.size()) : 0;
    total_frames_ += count;
    status("[data] " + path_text(dir.filename()) + ": " + with_thousands(count) + " metadata frames.");
  }
  status("[data] selected captures=" + std::to_string(config.data.dataset_dirs.size()) +
         ", metadata frames=" + with_thousands(total_frames_) + ".");
}

void Session::prepare_shards(const TrainingConfig& config) {
  raise_if_stop_requested();
  status("Preparing precomputed visual feature shards.");
  status("Preparing shards.");
  EnsureFeaturesOptions features = ensure_features_options(config);
  features.status = callbacks_.status;
  features.features = options_.features;
  features.progress = [this](std::int64_t done, std::int64_t total, const fs::path& dataset_dir) {
    raise_if_control_requested(false);
    shard_done_[path_text(resolve_path(dataset_dir))] = done;
    if (total_frames_ > 0) {
      const std::int64_t sum = std::accumulate(shard_done_.begin(), shard_done_.end(), std::int64_t{0},
                                               [](std::int64_t acc, const auto& entry) { return acc + entry.second; });
      progress(static_cast<int>(std::min<std::int64_t>(35, (35 * sum) / total_frames_)));
    }
    status("Preparing shards for " + path_text(dataset_dir.filename()) + ": " + std::to_string(done) + "/" +
           std::to_string(total) + " frames.");
  };
  ensure_features(config.data.dataset_dirs, features);
}

void Session::resume(TransformerPolicyModel& model, torch::optim::AdamW& optimizer, CosineSchedule& schedule,
                     const c10::Device& device, std::int64_t configured_epochs) {
  const fs::path& path = *options_.resume_checkpoint;
  status("Loading checkpoint: " + path_text(path.filename()) + " \u2026");
  const io::ArchiveValue loaded =
      io::trusted_load_checkpoint(path, {options_.project_root}, device, /*allow_complete_load=*/true);
  const io::ArchiveDict& payload = loaded.as_dict();
  restore_model_state(*model, payload.at("model_state"));
  try {
    restore_optimizer_state(optimizer, *model, payload.at("optimizer_state"));
  } catch (const std::exception& error) {
    status(std::string("[resume] Optimizer state not restored (") + error.what() + "); starting fresh optimizer.");
  }
  if (const io::ArchiveValue* state = payload.find("scheduler_state"); state && !state->is_none()) {
    try {
      schedule.restore(*state);
    } catch (const std::exception& error) {
      status(std::string("[resume] Scheduler state not restored (") + error.what() + "); starting fresh schedule.");
    }
  }
  const io::ArchiveValue* epoch_value = payload.find("epoch");
  const std::int64_t epoch = epoch_value && !epoch_value->is_none() ? epoch_value->as_int() : 0;
  start_epoch_ = epoch + 1;
  completed_epoch_ = epoch;
  // A manual checkpoint's loss may come from mid-epoch weights; only an epoch's end counts.
  const io::ArchiveValue* training = payload.find("training");
  const io::ArchiveValue* kind =
      training && training->is_dict() ? training->as_dict().find("checkpoint_kind") : nullptr;
  const io::ArchiveValue* val_loss = payload.find("val_loss");
  if (kind && kind->is_string() && kind->as_string() == "epoch" && val_loss && val_loss->is_number()) {
    resumed_val_loss_ = val_loss->as_double();
  }
  if (training && training->is_dict()) {
    const io::ArchiveValue* best_epoch = training->as_dict().find("best_epoch");
    const io::ArchiveValue* best_loss = training->as_dict().find("best_val_loss");
    if (best_epoch && best_epoch->is_int() && best_epoch->as_int() != epoch && best_loss && best_loss->is_number()) {
      earlier_best_ = BestEpoch{best_epoch->as_int(), best_loss->as_double()};
    }
  }
  if (start_epoch_ > configured_epochs) {
    throw ValueError("Checkpoint epoch " + std::to_string(epoch) + " >= configured epochs " +
                     std::to_string(configured_epochs) + ". Increase the epoch count to continue training.");
  }
  status("Resumed from epoch " + std::to_string(epoch) + ". Will train epochs " + std::to_string(start_epoch_) +
         "\u2013" + std::to_string(configured_epochs) + ".");
}

TrainingSessionResult Session::save_manual_checkpoint(TransformerPolicyModel& model, torch::optim::AdamW& optimizer,
                                                      CosineSchedule& schedule, const fs::path& checkpoint_dir,
                                                      const Json& config) {
  const std::int64_t current = std::max<std::int64_t>(0, current_epoch_);
  const std::int64_t step = std::max<std::int64_t>(0, current_step_);
  // Mid-epoch, the weights are past the last completed epoch but not through the current one.
  std::int64_t epoch = completed_epoch_;
  if (current > completed_epoch_ && step > 0) epoch = std::max<std::int64_t>(0, current - 1);

  const std::string finished_at = utc_timestamp();
  const fs::path path = checkpoint_dir / ("manual_" + compact_stamp(finished_at) + "_epoch_" + padded(epoch, 3) +
                                          "_step_" + padded(step, 5) + ".pt");
  status("[checkpoint] Saving requested model now at epoch " + std::to_string(current) + ", step " +
         std::to_string(step) + ".");
  save_checkpoint(path, *model, optimizer, epoch, last_train_loss_, config, &schedule, last_val_loss_, "manual",
                  current, step, std::max<std::int64_t>(0, steps_in_epoch_), callbacks_.status, best_.best());
  status("[checkpoint] Manual save complete \u2192 " + shown(path));
  if (callbacks_.checkpoint_saved) callbacks_.checkpoint_saved(path, epoch, last_train_loss_);

  Json summary = Json::object();
  summary["model_version"] = options_.model_version;
  summary["epochs"] = epoch;
  summary["current_epoch"] = current;
  summary["step"] = step;
  summary["train_loss"] = last_train_loss_;
  summary["val_loss"] = optional_number(last_val_loss_);
  summary["finished_at"] = finished_at;
  summary["checkpoint_kind"] = "manual";
  if (best_.best()) add_best_epoch(summary, *best_.best());
  progress(100);
  return {"Current model saved. Training stopped.", path, std::move(summary)};
}

TrainingSessionResult Session::run() {
  // 1-2. Model version and configuration, and the form of it every checkpoint carries.
  const ModelVersion version = get_model_version(options_.model_version);
  raise_if_stop_requested();
  status("Loading training config: " + shown(options_.config_path));
  const TrainingConfig config = load_config(options_.config_path, version);
  Json checkpoint_config =
      normalize_checkpoint_config(config, read_json_file(config.config_path), resolve_model_config(config).to_json());
  checkpoint_config["keybinds"] = recorder::serialize_keybinds(config.keybinds);
  checkpoint_config["model_version"] = version.version;

  // 3-4. Tier, seed and devices.
  status(config.model_tier ? "[model] tier: " + *config.model_tier + " (Zelvik)" : std::string("[model] Zelvik"));
  set_seed(static_cast<std::uint64_t>(config.training.seed));
  const c10::Device feature_device = resolve_device(config.data.feature_device, "feature precompute");
  const c10::Device device = resolve_device(config.training.device, "training");
  status("[devices] feature precompute=" + c10::DeviceTypeName(feature_device.type(), true) +
         ", training=" + c10::DeviceTypeName(device.type(), true));
  progress(0);

  // 5-6. Captures and their feature shards.
  check_capture_metadata(config);
  prepare_shards(config);

  // 7. Dataset timing, network, optimizer and schedule.
  checkpoint_config = inject_dataset_timing_metadata(checkpoint_config, config);
  progress(35);
  raise_if_stop_requested();
  status("Building model.");
  BuiltModel built = build_model(config);
  TransformerPolicyModel model = built.model;
  model->to(device);
  status("Building optimizer and scheduler.");
  const std::unique_ptr<torch::optim::AdamW> optimizer = build_optimizer(config, *model);
  CosineSchedule schedule(*optimizer, config.training.epochs);

  // 8. Resume.
  const std::int64_t epochs = config.training.epochs;
  if (options_.resume_checkpoint) resume(model, *optimizer, schedule, device, epochs);

  // 9-10. Parameter count and loaders.
  status("[model] using precomputed frozen visual features");
  log_trainable_param_breakdown(model, callbacks_.status);
  status("Building training and validation dataloaders.");
  TrainValLoaders loaders = build_train_val_loaders(config);
  const auto batches = static_cast<std::int64_t>(loaders.train->num_batches());
  if (batches == 0) throw ValueError("No training batches were produced from the selected captures.");
  status("[data] train samples=" + with_thousands(static_cast<long long>(loaders.train->num_items())) +
         ", batches=" + with_thousands(batches) + ".");
  if (loaders.val) {
    status("[data] val samples=" + with_thousands(static_cast<long long>(loaders.val->num_items())) +
           ", batches=" + with_thousands(static_cast<long long>(loaders.val->num_batches())) + ".");
  } else {
    status("[data] validation disabled (validation_fraction=0)");
  }

  // 11. Step budget and the checkpoint directory (cleared of a killed run's half-written files).
  const std::int64_t total_steps = std::max<std::int64_t>(1, batches * std::max<std::int64_t>(1, epochs - start_epoch_ + 1));
  const fs::path checkpoint_dir = config.training.checkpoint_dir;
  fs::create_directories(checkpoint_dir);
  remove_dead_checkpoint_leftovers(checkpoint_dir, callbacks_.status);

  const auto& data = config.data;
  const auto& training = config.training;
  const ControlCallback safe_control = [this](std::optional<bool>) { raise_if_control_requested(true); };
  try {
    // 12. Class weights.
    raise_if_control_requested(true);
    const LossWeights weights = build_loss_weights(config, callbacks_.status, safe_control);
    raise_if_control_requested(true);

    // 13. Where the untrained (or resumed) network stands.
    if (loaders.val && earlier_best_) offer_earlier_best(*model, checkpoint_dir);
    if (loaders.val) best_.observe(completed_epoch_, resumed_val_loss_, *model);
    if (loaders.val) {
      status("[initial validation] Running before the first training step.");
      EvaluateOptions initial;
      initial.loss_mode = data.loss_mode;
      initial.huber_beta = training.mouse_huber_beta;
      initial.label = "initial validation";
      initial.status = callbacks_.status;
      initial.control = safe_control;
      if (const auto value = evaluate_loss(model, loaders.val.get(), device, weights, initial)) {
        last_val_loss_ = value;
        if (callbacks_.val_loss_point) callbacks_.val_loss_point(0, total_steps, *value);
        status("[initial validation] val_loss=" + format_fixed(*value, 4));
      }
    } else {
      status("[initial validation] skipped: validation disabled.");
    }
    raise_if_control_requested(true);

    // 14. Epochs.
    EpochOptions epoch_options;
    epoch_options.grad_clip = training.grad_clip;
    epoch_options.log_interval = training.log_interval;
    epoch_options.loss_mode = data.loss_mode;
    epoch_options.huber_beta = training.mouse_huber_beta;
    epoch_options.next_feature_loss_weight = training.next_feature_loss_weight;
    epoch_options.inverse_dynamics_loss_weight = training.inverse_dynamics_loss_weight;
    epoch_options.accumulation_steps =
        training.gradient_accumulation_enabled ? training.gradient_accumulation_steps : 1;
    epoch_options.status = callbacks_.status;
    epoch_options.validation_loader = loaders.val.get();
    epoch_options.validation_interval = training.validation_interval_steps;
    epoch_options.control = [this](std::optional<bool> safe) { raise_if_control_requested(safe.value_or(false)); };
    const std::int64_t save_every = std::max<std::int64_t>(1, training.save_every_epochs);
    for (std::int64_t epoch = start_epoch_; epoch <= epochs; ++epoch) {
      raise_if_control_requested(true);
      current_epoch_ = epoch;
      current_step_ = 0;
      steps_in_epoch_ = batches;
      status("[epoch " + std::to_string(epoch) + "] starting (" + with_thousands(batches) + " batches).");
      const std::int64_t steps_before = (epoch - start_epoch_) * batches;
      epoch_options.epoch = epoch;
      epoch_options.progress = [&, epoch, steps_before](std::int64_t step, std::int64_t steps, double loss,
                                                        const LogMap& log) {
        current_epoch_ = epoch;
        current_step_ = step;
        steps_in_epoch_ = steps;
        last_train_loss_ = loss;
        const std::int64_t completed = steps_before + step;
        progress(35 + static_cast<int>(std::min<std::int64_t>(60, (60 * completed) / total_steps)));
        if (callbacks_.loss_point) callbacks_.loss_point(completed, total_steps, loss);
        status("Epoch " + std::to_string(epoch) + "/" + std::to_string(epochs) + ", step " + std::to_string(step) +
               "/" + std::to_string(steps) + ", loss=" + format_fixed(loss, 4) + " " + section_parts(log));
      };
      std::optional<double> epoch_val_loss;
      epoch_options.on_validation = [&, steps_before](std::int64_t step, std::int64_t steps, double loss) {
        last_val_loss_ = loss;
        if (step == steps) epoch_val_loss = loss;
        if (callbacks_.val_loss_point) callbacks_.val_loss_point(steps_before + step, total_steps, loss);
        raise_if_control_requested(true);
      };
      const double epoch_loss = train_one_epoch(model, *loaders.train, *optimizer, device, weights, epoch_options);
      last_train_loss_ = epoch_loss;
      schedule.step();
      completed_epoch_ = epoch;
      if (loaders.val) best_.observe(epoch, epoch_val_loss, *model);
      status("[epoch " + std::to_string(epoch) + "] scheduler stepped; epoch complete.");
      raise_if_control_requested(true);

      if (epoch % save_every == 0) {
        const fs::path path = checkpoint_dir / epoch_checkpoint_name(epoch);
        status("[checkpoint] Saving epoch " + std::to_string(epoch) + " checkpoint to " + shown(path) + ".");
        save_checkpoint(path, *model, *optimizer, epoch, epoch_loss, checkpoint_config, &schedule, last_val_loss_,
                        "epoch", epoch, batches, batches, callbacks_.status, best_.best());
        status("[checkpoint] Epoch " + std::to_string(epoch) + " saved \u2192 " + shown(path));
        if (callbacks_.checkpoint_saved) callbacks_.checkpoint_saved(path, epoch, epoch_loss);
      }
    }

    // The model that plays is the one that did best on held-out data; thresholds are then
    // calibrated for those weights.
    raise_if_control_requested(true);
    if (best_.best() && best_.best()->epoch != completed_epoch_) {
      best_.restore(*model);
      status("[model] Keeping the weights of epoch " + std::to_string(best_.best()->epoch) +
             ", which had the lowest validation loss.");
    }

    // 15. Decision thresholds for live play.
    raise_if_control_requested(true);
    if (training.calibrate_binary_thresholds) {
      status("Calibrating per-action inference thresholds.");
      const CountProgressCallback calibration_progress = [this](std::int64_t done, std::int64_t total) {
        raise_if_control_requested(true);
        if (total > 0) {
          progress(95 + static_cast<int>(std::min<std::int64_t>(3, (3 * done) / total)));
          status("Calibrating thresholds: " + std::to_string(done) + "/" + std::to_string(total) + " batches...");
        }
      };
      checkpoint_config = maybe_apply_binary_threshold_calibration(checkpoint_config, model, config, device,
                                                                   callbacks_.status, calibration_progress);
    }
  } catch (const SaveAndStopRequested&) {
    return save_manual_checkpoint(model, *optimizer, schedule, checkpoint_dir, checkpoint_config);
  }

  // 17. The model bundle.
  const fs::path bundle_dir = options_.project_root / "checkpoints" / "current_run";
  fs::create_directories(bundle_dir);
  const fs::path bundle = bundle_dir / "final_model.pt";
  Json summary = Json::object();
  summary["model_version"] = options_.model_version;
  summary["epochs"] = epochs;
  summary["train_loss"] = last_train_loss_;
  summary["val_loss"] = optional_number(last_val_loss_);
  summary["finished_at"] = utc_timestamp();
  if (best_.best()) add_best_epoch(summary, *best_.best());
  status("[model] Saving final model bundle to " + shown(bundle) + ".");
  save_model_artifact(bundle, *model, checkpoint_config, summary, callbacks_.status);
  progress(100);
  status("Final trained model bundle is ready at " + shown(bundle) + ".");
  if (best_.best()) status(best_epoch_text(*best_.best()));
  return {"Training finished.", bundle, std::move(summary)};
}

}  // namespace

TrainingSessionResult run_training_session(const TrainingSessionOptions& options, TrainingControl& control,
                                           const TrainingSessionCallbacks& callbacks) {
  Session session(options, control, callbacks);
  return session.run();
}

}  // namespace ldv::models::v1
